/*
 * Converts text between the adapter's 8-bit code page and UTF-16, and between UTF-16 and UTF-8.
 * The code page side rests on one 256-entry table, built on first use by asking Windows or iconv
 * about each byte. FromAdapterText indexes that table by byte; ToAdapterText searches it from
 * character to byte, except on Windows, where the system converts. The UTF-8 functions do their
 * own bit arithmetic without the table: Utf8 replaces a lone surrogate and carries on, while
 * FromUtf8 refuses the whole text at the first malformed sequence.
 */
#include "AdapterText.h"

#include <array>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace {

// Doubles as the table's mark for an undefined byte, so ToAdapterText must not search for it: it
// would match such a byte instead of giving "?".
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
    // The system's tables give a byte that the code page leaves undefined the
    // C1 control of the same number (0x98 in 1251 becomes U+0098), not an error.
    const bool defined = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, &in, 1, &out, 1) == 1 &&
                         !(out >= 0x80 && out < 0xA0);
    // wchar_t is 16 bits wide on Windows, so the cast loses nothing.
    table[byte] = defined ? static_cast<char16_t>(out) : kReplacement;
  }
  return table;
}
#else
// Owns one conversion descriptor from construction to destruction. Copying is deleted because two
// owners would close the same descriptor twice.
class Iconv {
public:
  Iconv(const char *to, const char *from) : m_cd(iconv_open(to, from)) {}
  ~Iconv() {
    if (valid())
      iconv_close(m_cd);
  }
  Iconv(const Iconv &) = delete;
  Iconv &operator=(const Iconv &) = delete;
  // iconv_open reports failure as -1, not as null; check this before using get().
  bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return m_cd; }

private:
  iconv_t m_cd;
};

ByteTable BuildByteTable() {
  ByteTable table;
  table.fill(kReplacement);
  // The byte order is named because plain "UTF-16" may put a byte order mark in front of the
  // character, and because the output bytes are joined low byte first on every host.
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
    // Only a result of exactly one UTF-16 unit is taken; otherwise the entry keeps U+FFFD. Byte
    // 0xC0 gives the bytes 10 04, joined as 0x10 | 0x04 << 8 = U+0410.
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
  // The index goes through unsigned char because plain char may be signed: 0xC0 would then be -64,
  // outside the table.
  for (size_t i = 0; i < bytes.size(); ++i)
    text[i] = table[static_cast<unsigned char>(bytes[i])];
  return text;
}

#ifdef _WIN32
// The system's own conversion, with its own choice of replacement for what
// the code page cannot hold.
std::string ToAdapterText(std::u16string_view text) {
  // WideCharToMultiByte treats a length of 0 as an error, so empty text never reaches it.
  if (text.empty())
    return {};
  const auto *wide = reinterpret_cast<const wchar_t *>(text.data());
  const int length = static_cast<int>(text.size());
  // Without a buffer this call only measures. The explicit length means no terminator is counted
  // or written; a failed measurement gives an empty result.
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
      // ASCII is settled above, so only the upper half is searched, and the lowest matching byte
      // wins.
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
    // The pair D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = U+1F600; the ++i inside the
    // expression consumes the second half.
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

std::optional<std::u16string> FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0; // 0: a byte that cannot begin a character
    // C0 and C1 could begin only overlong forms, and F5 upwards only numbers beyond U+10FFFF, so
    // they keep length 0.
    if (lead < 0x80)
      length = 1;
    else if (lead >= 0xC2 && lead < 0xE0)
      length = 2;
    else if (lead >= 0xE0 && lead < 0xF0)
      length = 3;
    else if (lead >= 0xF0 && lead < 0xF5)
      length = 4;
    // Checked before the loop below reads the following bytes, so a sequence cut off at the end is
    // refused.
    if (length == 0 || i + length > text.size())
      return std::nullopt;
    // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return std::nullopt;
      c = c << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates and numbers beyond Unicode are not UTF-8.
    constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[length] || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF)
      return std::nullopt;
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // The inverse of the pairing in Utf8: U+1F600 less 0x10000 is 0xF600, which splits into 0x3D
      // and 0x200, giving D83D DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
    i += length;
  }
  return out;
}
