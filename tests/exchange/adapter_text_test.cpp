// Text between the window and the adapter: Windows-1251 on the wire.
#include <gtest/gtest.h>

#include "AdapterText.h"

namespace {

struct TextCase {
  const char *name;
  std::string bytes;    // on the wire
  std::u16string text;  // in the window
};

// Both directions hold for these.
const TextCase kRoundTrips[] = {
    {"ascii", "SNUMBER=?;", u"SNUMBER=?;"},
    {"cyrillic", "\xc7\xe0\xef\xe8\xf1\xfc \xa8\xb8", u"Запись Ёё"},
    {"euro and numero", "\x88\xb9", u"€№"},
    {"control bytes", std::string("\x01\x1f\x7f", 3), u"\x01\x1f\x7f"},
    {"empty", "", u""},
};

TEST(AdapterText, RoundTripsThroughWindows1251) {
  for (const TextCase &c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromAdapterText(c.bytes), c.text);
    EXPECT_EQ(ToAdapterText(c.text), c.bytes);
  }
}

TEST(AdapterText, EveryByteBecomesOneCharacter) {
  // 0x98 is the one byte Windows-1251 leaves undefined; a zero byte is a
  // character like any other here (callers cut at it where they must).
  EXPECT_EQ(FromAdapterText(std::string("A\x98" "B\0C", 5)), std::u16string(u"A\uFFFDB\0C", 5));
  for (int byte = 0; byte < 256; ++byte)
    EXPECT_EQ(FromAdapterText(std::string(1, static_cast<char>(byte))).size(), 1u) << byte;
}

TEST(AdapterText, CharactersOutsideTheCodePageGoOutAsQuestionMarks) {
  EXPECT_EQ(ToAdapterText(u"A中B"), "A?B");
  EXPECT_EQ(ToAdapterText(u"\uFFFD"), "?");
}

TEST(AdapterText, Utf8OfWindowText) {
  EXPECT_EQ(Utf8(u"abc"), "abc");
  EXPECT_EQ(Utf8(u"Ё€"), "\xd0\x81\xe2\x82\xac");
  EXPECT_EQ(Utf8(u"\U0001F600"), "\xf0\x9f\x98\x80");
}

} // namespace
