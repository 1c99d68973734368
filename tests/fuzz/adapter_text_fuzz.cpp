// The text conversion between window and adapter (Windows-1251), both ways.
// The input is read once as adapter bytes and once as UTF-16 text.
#include <string>
#include <string_view>
#include <vector>

#include "AdapterText.h"
#include "fuzz_check.h"

namespace {

constexpr char16_t kReplacement = u'\uFFFD';

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c < 0xDC00; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c < 0xE000; }

// Bytes to text and back: every byte the code page defines comes back as it
// was; an undefined one became U+FFFD and goes back as "?".
void CheckBytesRoundTrip(std::string_view bytes) {
  const std::u16string text = FromAdapterText(bytes);
  FUZZ_CHECK(text.size() == bytes.size());
  const std::string back = ToAdapterText(text);
  FUZZ_CHECK(back.size() == bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    FUZZ_CHECK(!IsHighSurrogate(text[i]) && !IsLowSurrogate(text[i]));
    FUZZ_CHECK(back[i] == (text[i] == kReplacement ? '?' : bytes[i]));
  }
}

// Text to bytes and back: a character the code page holds comes back; any
// other, a surrogate pair included, goes out as one "?".
void CheckTextRoundTrip(std::u16string_view text) {
  // What the code page holds, from the bytes' side.
  static const std::u16string held = [] {
    std::string every_byte(256, '\0');
    for (int byte = 0; byte < 256; ++byte) every_byte[byte] = static_cast<char>(byte);
    return FromAdapterText(every_byte);
  }();
  const std::string bytes = ToAdapterText(text);
  const std::u16string back = FromAdapterText(bytes);
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size(); ++i, ++at) {
    FUZZ_CHECK(at < bytes.size());
    const bool pair = IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]);
    if (pair) ++i;
    if (!pair && text[i] != kReplacement && held.find(text[i]) != std::u16string::npos) {
      FUZZ_CHECK(back[at] == text[i]);
    } else {
      FUZZ_CHECK(bytes[at] == '?');
    }
  }
  FUZZ_CHECK(at == bytes.size());
}

// UTF-8 for messages: well formed whatever the text, and the text's own
// characters.
void CheckUtf8(std::u16string_view text) {
  // The characters expected: pairs joined, lone surrogates replaced.
  std::vector<uint32_t> expected;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      expected.push_back(0x10000 + ((text[i] - 0xD800u) << 10) + (text[i + 1] - 0xDC00u));
      ++i;
    } else {
      expected.push_back(IsHighSurrogate(text[i]) || IsLowSurrogate(text[i]) ? kReplacement : text[i]);
    }
  }
  const std::string utf8 = Utf8(text);
  std::vector<uint32_t> decoded;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    FUZZ_CHECK(length > 0 && i + length <= utf8.size());
    uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      FUZZ_CHECK((next & 0xC0) == 0x80);
      c = c << 6 | (next & 0x3F);
    }
    // Shortest form, and no surrogate written as a character.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    FUZZ_CHECK(c >= least[length] && c <= 0x10FFFF && !(c >= 0xD800 && c < 0xE000));
    decoded.push_back(c);
    i += length;
  }
  FUZZ_CHECK(decoded == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  CheckBytesRoundTrip(std::string_view(reinterpret_cast<const char*>(data), size));
  std::u16string text(size / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  CheckTextRoundTrip(text);
  CheckUtf8(text);
  return 0;
}
