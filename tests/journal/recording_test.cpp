// The journal on every system: "off", what cannot be recorded, and times as
// text.
#include <gtest/gtest.h>

#include "Journal.h"
#include "store_fixture.h"

namespace zemo::journal::test {
namespace {

using namespace std::string_literals;

const Program kProgram{"journal_test", "1.0"};

TEST(JournalOpening, OffMeansNoJournalAndNoFault) {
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
  WriteEntry write;
  write.adapter = "zemo-a";
  write.differing = {"NOSUCHKEY"};
  EXPECT_FALSE(journal.RecordWrite(write));
  const auto history = journal.History("", 10);
  ASSERT_TRUE(history) << history.error;
  EXPECT_TRUE(history.value->empty());
}

// What the exchange reads (by Parameters row) and sends, as a record's values.
TEST(JournalRecording, TakesTheExchangesReadingsAndSettings) {
  const auto row = [](std::string_view key) { return static_cast<std::size_t>(FindParameter(key) - Parameters.data()); };
  std::array<std::optional<std::uint32_t>, Parameters.size()> answers{};
  answers[row("SNUMBER")] = 2140117;
  answers[row("SPEEDRS485")] = 19200;
  answers[row("ADRRS485QZ")] = 234;
  const Values read = FromAnswers(answers, ReadOrder);
  ASSERT_EQ(read.size(), ReadOrder.size() - 2) << "all but the serial number and firmware";
  EXPECT_EQ(read.front(), (Value{"SPEEDRS485", 19200}));
  EXPECT_EQ(read[1], (Value{"SPEEDRS485QZ", std::nullopt}));
  EXPECT_EQ(read[row("ADRRS485QZ") - 2], (Value{"ADRRS485QZ", 234}));
  EXPECT_EQ(read.back(), (Value{"PROTOCOL485", std::nullopt}));

  const Values sent = FromSettings({{FindParameter("ADRRS485QZ"), 77}, {FindParameter("SAVECFG"), 1}});
  EXPECT_EQ(sent, (Values{{"ADRRS485QZ", 77}, {"SAVECFG", 1}}));
}

// A firmware text that is not UTF-8 (the adapter's bytes, as they came) is
// kept, each broken byte as U+FFFD: a PostgreSQL text column refuses it whole.
TEST(JournalRecording, KeepsATextThatIsNotUtf8) {
  TempFolder folder;
  Opening opening = Journal::OpenAt(folder.path() + "/journal.sqlite3", kProgram);
  ASSERT_TRUE(opening.journal) << opening.error;
  const auto id = opening.journal->RecordRead({std::nullopt, "zemo-a", 1, "FW\xC7\xC5M\0x"s.substr(0, 6), {}});
  ASSERT_TRUE(id) << id.error;
  const auto found = opening.journal->Find(*id.value);
  ASSERT_TRUE(found && found.value->has_value()) << found.error;
  EXPECT_EQ((*found.value)->firmware, "FW\xEF\xBF\xBD\xEF\xBF\xBDM\xEF\xBF\xBD");
}

TEST(JournalTime, ReadsAndWritesUtc) {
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
