#include "AdapterText.h"

#include <array>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace {

constexpr char16_t kReplacement = u'\uFFFD';

// What each of the 256 bytes means in the code page, asked of the system
// once: the conversions are then one look-up per character.
using ByteTable = std::array<char16_t, 256>;

#ifdef _WIN32
ByteTable BuildByteTable() {
  ByteTable table{};
  for (int byte = 0; byte < 256; ++byte) {
    const char in = static_cast<char>(byte);
    wchar_t out = 0;
    table[byte] = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, &in, 1, &out, 1) == 1
                      ? static_cast<char16_t>(out)
                      : kReplacement;
  }
  return table;
}
#else
class Iconv {
public:
  Iconv(const char *to, const char *from) : m_cd(iconv_open(to, from)) {}
  ~Iconv() {
    if (valid())
      iconv_close(m_cd);
  }
  Iconv(const Iconv &) = delete;
  Iconv &operator=(const Iconv &) = delete;
  bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return m_cd; }

private:
  iconv_t m_cd;
};

ByteTable BuildByteTable() {
  ByteTable table;
  table.fill(kReplacement);
  Iconv cd("UTF-16LE", "WINDOWS-1251");
  if (!cd.valid()) { // no code page tables: ASCII at least stays readable
    for (int byte = 0; byte < 0x80; ++byte)
      table[byte] = static_cast<char16_t>(byte);
    return table;
  }
  for (int byte = 0; byte < 256; ++byte) {
    char in = static_cast<char>(byte);
    unsigned char out[4] = {};
    char *inPointer = &in, *outPointer = reinterpret_cast<char *>(out);
    size_t inLeft = 1, outLeft = sizeof out;
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr); // a fresh state for each byte
    if (iconv(cd.get(), &inPointer, &inLeft, &outPointer, &outLeft) != static_cast<size_t>(-1) &&
        sizeof out - outLeft == 2)
      table[byte] = static_cast<char16_t>(out[0] | out[1] << 8);
  }
  return table;
}
#endif

const ByteTable &Bytes() {
  static const ByteTable table = BuildByteTable();
  return table;
}

} // namespace

std::u16string FromAdapterText(std::string_view bytes) {
  const ByteTable &table = Bytes();
  std::u16string text(bytes.size(), u'\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    text[i] = table[static_cast<unsigned char>(bytes[i])];
  return text;
}

#ifdef _WIN32
// The system's own conversion, with its own choice of replacement for what
// the code page cannot hold.
std::string ToAdapterText(std::u16string_view text) {
  if (text.empty())
    return {};
  const auto *wide = reinterpret_cast<const wchar_t *>(text.data());
  const int length = static_cast<int>(text.size());
  const int size = WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_ACP, 0, wide, length, bytes.data(), size, nullptr, nullptr);
  return bytes;
}
#else
std::string ToAdapterText(std::u16string_view text) {
  const ByteTable &table = Bytes();
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    char byte = '?';
    if (c < 0x80) {
      byte = static_cast<char>(c);
    } else if (c != kReplacement) {
      for (int b = 0x80; b < 256; ++b)
        if (table[b] == c) {
          byte = static_cast<char>(b);
          break;
        }
    }
    // A pair of surrogates is one character, and one "?".
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
      ++i;
    bytes.push_back(byte);
  }
  return bytes;
}
#endif

std::string Utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    else if (c >= 0xD800 && c < 0xE000)
      c = 0xFFFD; // a lone surrogate
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}
