// The journal on every system: "off", what cannot be recorded, the texts it
// keeps, and times as text.
#include <gtest/gtest.h>

#include "Journal.h"
#include "store_test.h"

namespace zemo::journal::test {
namespace {

using namespace std::string_literals;

TEST(JournalOpening, OffMeansNoJournalAndNoFault) {
  // Set before the journal is opened, and put back when the test's scope ends.
  ScopedEnv journalVariable("ZEMO_JOURNAL", "off");
  const Opening opening = Journal::Open(kProgram);
  EXPECT_TRUE(opening.off);
  EXPECT_FALSE(opening.journal);
  EXPECT_EQ(opening.error, "");
}

TEST(JournalRecording, RefusesWhatIsNotTheAdaptersAndRecordsNothing) {
  TempFolder folder;
  Opening opening = Journal::OpenAt(folder.path() + "/journal.sqlite3", kProgram);
  ASSERT_TRUE(opening.journal) << opening.error;
  Journal &journal = *opening.journal;
  // Each entry breaks one rule, named by the text beside it. The long name is kMaxText + 1 = 257
  // bytes and the last list kMaxValues + 1 = 65 pairs. That list also repeats one key, yet the
  // refusal must still give the count.
  const std::vector<std::pair<ReadEntry, std::string>> reads{
      {{std::nullopt, "zemo-a", 1, "", {{"SPEED", 9600}}}, "'SPEED' is not a key of the adapter's"},
      {{std::nullopt, "zemo-a", 1, "", {{"SPEEDRS485", 9600}, {"SPEEDRS485", 4800}}}, "SPEEDRS485 is given twice"},
      {{std::nullopt, "", 1, "", {}}, "no adapter name"},
      {{std::nullopt, std::string(kMaxText + 1, 'a'), 1, "", {}}, "an adapter name of 257 bytes"},
      {{std::nullopt, "zemo-a", 1, "", Values(kMaxValues + 1, Value{"SPEEDRS485", 1})}, "65 keys"},
  };
  for (const auto &[entry, reason] : reads) {
    const auto id = journal.RecordRead(entry);
    EXPECT_FALSE(id);
    EXPECT_NE(id.error.find("not recorded: "), std::string::npos) << id.error;
    EXPECT_NE(id.error.find(reason), std::string::npos) << id.error;
  }
  // A write is refused for an unknown key in `differing` alone, though it holds no values.
  WriteEntry write;
  write.adapter = "zemo-a";
  write.differing = {"NOSUCHKEY"};
  EXPECT_FALSE(journal.RecordWrite(write));
  // An empty name selects the records of every adapter, so an empty history shows that none of the
  // refused entries left a record behind.
  const auto history = journal.History("", 10);
  ASSERT_TRUE(history) << history.error;
  EXPECT_TRUE(history.value->empty());
}

// What the exchange reads (by Parameters row) and sends, as a record's values.
TEST(JournalRecording, TakesTheExchangesReadingsAndSettings) {
  // A parameter's row is its distance from the start of the table, so the key must be one the
  // table holds.
  const auto row = [](std::string_view key) { return static_cast<std::size_t>(FindParameter(key) - Parameters.data()); };
  // Every row starts as not answered; only the three set below hold a value.
  std::array<std::optional<std::uint32_t>, Parameters.size()> answers{};
  answers[row("SNUMBER")] = 2140117;
  answers[row("SPEEDRS485")] = 19200;
  answers[row("ADRRS485QZ")] = 234;
  const Values read = FromAnswers(answers, ReadOrder);
  ASSERT_EQ(read.size(), ReadOrder.size() - 2) << "all but the serial number and firmware";
  EXPECT_EQ(read.front(), (Value{"SPEEDRS485", 19200}));
  // A key without an answer keeps its place with no value instead of being dropped.
  EXPECT_EQ(read[1], (Value{"SPEEDRS485QZ", std::nullopt}));
  // The two left-out keys come before this one, so its place in the list is its row less 2.
  EXPECT_EQ(read[row("ADRRS485QZ") - 2], (Value{"ADRRS485QZ", 234}));
  EXPECT_EQ(read.back(), (Value{"PROTOCOL485", std::nullopt}));

  const Values sent = FromSettings({{FindParameter("ADRRS485QZ"), 77}, {FindParameter("SAVECFG"), 1}});
  EXPECT_EQ(sent, (Values{{"ADRRS485QZ", 77}, {"SAVECFG", 1}}));
}

// Texts from outside (the adapter's firmware text, its name, a profile's
// path) as the journal keeps them in either store: valid UTF-8, each byte
// of what is not a character as U+FFFD, and found again by that name.
class JournalText : public JournalStore {};

TEST_P(JournalText, KeepsEveryTextAsValidUtf8) {
  auto journal = Open();
  ASSERT_TRUE(journal);
  // U+FFFD as UTF-8.
  const std::string bad = "\xEF\xBF\xBD";
  // Each rejected byte gives one mark: ED A0 80 would decode to U+D800, so its three bytes become
  // three marks. The `s` suffix keeps the NUL and what follows it in the string. The last case
  // holds U+D7FF, U+E000, U+10000, U+10FFFF and U+0080, the nearest valid neighbours of the
  // refused ranges.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"ИЗМ-2.14", "ИЗМ-2.14"},
      {"FW\xC7\xC5M\0x"s, "FW" + bad + bad + "M" + bad + "x"}, // broken bytes, NUL
      {"a\xED\xA0\x80z", "a" + bad + bad + bad + "z"},          // a surrogate
      {"a\xC0\x80z", "a" + bad + bad + "z"},                     // an overlong NUL
      {"\xE0\x80\xAF", bad + bad + bad},                         // overlong forms
      {"\xF0\x80\x80\xAF", bad + bad + bad + bad},
      {"\xF4\x90\x80\x80", bad + bad + bad + bad}, // above U+10FFFF
      {"\xF5\x80\x80\x80\xFF", bad + bad + bad + bad + bad},
      {"\xE2\x82", bad + bad}, // cut short
      // The characters at the edges of those ranges stay.
      {"\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\xC2\x80",
       "\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\xC2\x80"},
  };
  for (const auto &[text, kept] : cases) {
    // The serial number is the same in every case, so only the name tells the records apart.
    WriteEntry write = Write("zemo-" + text, 7, Config(9600, 1), Config(9600, 2));
    write.firmware = text;
    write.origin = "profile " + text;
    const std::int64_t id = Append(*journal, write);
    // The search uses the raw text, not the kept form, so it succeeds only if the name sought is
    // converted just as the stored one was.
    const auto found = journal->History("zemo-" + text, 1);
    ASSERT_TRUE(found) << found.error;
    // Stops here on an empty result, since front() below needs a record.
    ASSERT_EQ(Ids(*found.value), std::vector<std::int64_t>{id}) << kept;
    const Record &record = found.value->front();
    EXPECT_EQ(record.firmware, kept);
    EXPECT_EQ(record.adapter, "zemo-" + kept);
    EXPECT_EQ(record.origin, "profile " + kept);
  }
}

INSTANTIATE_TEST_SUITE_P(, JournalText, ::testing::ValuesIn(StoresToTest()),
                         [](const auto &info) { return StoreName(info.param); });

TEST(JournalTime, ReadsAndWritesUtc) {
  // An empty second text means that the time is refused. A missing time of day is midnight, a
  // missing zone is UTC, and a fraction is written with six digits, so .5 becomes .500000. Refused
  // are 29 February outside a leap year, hour 24, a seventh fraction digit, an hour without
  // minutes, single-digit months and days, and trailing text.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2024-05-01 12:34", "2024-05-01T12:34:00Z"},
      {"2024-05-01", "2024-05-01T00:00:00Z"},
      {"2024-05-01T12:34:56.5", "2024-05-01T12:34:56.500000Z"},
      {"1999-12-31T23:59:59.000001Z", "1999-12-31T23:59:59.000001Z"},
      {"2023-02-29", ""},
      {"2024-05-01T24:00", ""},
      {"2024-05-01T12:34:56.1234567", ""},
      {"2024-05-01T12", ""},
      {"2024-5-1", ""},
      {"2024-05-01Z ", ""},
  };
  for (const auto &[text, formatted] : cases) {
    const auto time = ParseTime(text);
    EXPECT_EQ(time ? FormatTime(*time) : "", formatted) << text;
  }
}

} // namespace
} // namespace zemo::journal::test
