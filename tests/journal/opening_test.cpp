// Where the journal lives and what it refuses: the default file, "off", a
// planted or foreign file, a PostgreSQL server that cannot be reached or
// never answers (its password never shown), what cannot be recorded, and
// times as text. None of these needs a PostgreSQL server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>

#include "Journal.h"
#include "silent_server.h"
#include "store_fixture.h"

namespace zemo::journal::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const Program kProgram{"journal_test", "1.0"};

// Sets an environment variable for the length of a test.
class ScopedEnv {
public:
  ScopedEnv(const char *name, const char *value) : m_name(name) {
    if (const char *old = std::getenv(name))
      m_old = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { m_old ? setenv(m_name, m_old->c_str(), 1) : unsetenv(m_name); }

private:
  const char *m_name;
  std::optional<std::string> m_old;
};

TEST(JournalOpening, DefaultsToSqliteInTheUsersDataFolder) {
  TempFolder home;
  const std::string data = home.path() + "/data";
  ScopedEnv journalVariable("ZEMO_JOURNAL", nullptr);
  ScopedEnv dataVariable("XDG_DATA_HOME", data.c_str());
  const Opening opening = Journal::Open(kProgram);
  ASSERT_TRUE(opening.journal) << opening.error;
  const std::string file = data + "/zemo/journal.sqlite3";
  EXPECT_EQ(opening.journal->Where(), "SQLite journal " + file);
  struct stat folder {};
  ASSERT_EQ(stat((data + "/zemo").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_TRUE(opening.journal->RecordRead({std::nullopt, "zemo-sim-1", 1, "", {{"SPEEDRS485", 9600}}}));
  struct stat journal {};
  EXPECT_EQ(stat(file.c_str(), &journal), 0);
}

TEST(JournalOpening, OffMeansNoJournalAndNoFault) {
  ScopedEnv journalVariable("ZEMO_JOURNAL", "off");
  const Opening opening = Journal::Open(kProgram);
  EXPECT_TRUE(opening.off);
  EXPECT_FALSE(opening.journal);
  EXPECT_EQ(opening.error, "");
}

// Which store a ZEMO_JOURNAL value names. The PostgreSQL ones lead to a
// socket folder where no server listens.
TEST(JournalOpening, TellsAStoreByItsLocation) {
  TempFolder folder;
  const std::string nowhere = folder.path() + "/no-server";
  ASSERT_EQ(mkdir(nowhere.c_str(), 0700), 0);
  ASSERT_EQ(chdir(folder.path().c_str()), 0);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"postgresql://zemo@/journal?host=" + nowhere, "PostgreSQL journal journal on " + nowhere},
      {"postgres:///journal?host=" + nowhere, "PostgreSQL journal journal on " + nowhere},
      {"host=" + nowhere + " dbname=journal", "PostgreSQL journal journal on " + nowhere},
      {"dbname = journal host=" + nowhere, "PostgreSQL journal journal on " + nowhere},
      {"relative.sqlite3", "SQLite journal " + folder.path() + "/relative.sqlite3"},
      {folder.path() + "/sub/../with=sign.sqlite3", "SQLite journal " + folder.path() + "/with=sign.sqlite3"},
  };
  for (const auto &[location, where] : cases) {
    const Opening opening = Journal::OpenAt(location, kProgram);
    const std::string said = opening.journal ? opening.journal->Where() : opening.error;
    EXPECT_EQ(said.substr(0, where.size()), where) << location << ": " << said;
  }
  ASSERT_EQ(chdir("/"), 0);
}

struct Planted {
  const char *name;
  std::function<void(const std::string &folder)> plant; // makes what is at folder/journal.sqlite3
  std::string reason;
  bool needsRoot = false;
};

class JournalRefusal : public ::testing::TestWithParam<Planted> {};

TEST_P(JournalRefusal, RefusesAFileThatIsNotPlainlyTheUsers) {
  const Planted &planted = GetParam();
  if (planted.needsRoot && geteuid() != 0)
    GTEST_SKIP() << "only root can give a file to another user";
  TempFolder folder;
  const std::string target = folder.path() + "/target.sqlite3";
  std::ofstream(target).close();
  planted.plant(folder.path());
  const Opening opening = Journal::OpenAt(folder.path() + "/in/journal.sqlite3", kProgram);
  EXPECT_FALSE(opening.journal);
  EXPECT_NE(opening.error.find(" refused: "), std::string::npos) << opening.error;
  EXPECT_NE(opening.error.find(planted.reason), std::string::npos) << opening.error;
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the link's target was written";
}

const Planted kPlanted[] = {
    {"FileIsALink",
     [](const std::string &f) {
       mkdir((f + "/in").c_str(), 0700);
       symlink((f + "/target.sqlite3").c_str(), (f + "/in/journal.sqlite3").c_str());
     },
     "/in/journal.sqlite3 is a symbolic link"},
    {"FolderIsALink",
     [](const std::string &f) {
       mkdir((f + "/real").c_str(), 0700);
       symlink((f + "/real").c_str(), (f + "/in").c_str());
     },
     "/in is a symbolic link"},
    {"WriteAheadLogIsALink",
     [](const std::string &f) {
       mkdir((f + "/in").c_str(), 0700);
       symlink((f + "/target.sqlite3").c_str(), (f + "/in/journal.sqlite3-wal").c_str());
     },
     "/in/journal.sqlite3-wal is a symbolic link"},
    {"FileIsAFolder",
     [](const std::string &f) {
       mkdir((f + "/in").c_str(), 0700);
       mkdir((f + "/in/journal.sqlite3").c_str(), 0700);
     },
     "/in/journal.sqlite3 is not a regular file"},
    {"FolderOthersCanWrite",
     [](const std::string &f) {
       mkdir((f + "/in").c_str(), 0700);
       chmod((f + "/in").c_str(), 0777);
     },
     "/in can be written by others (mode 0777)"},
    {"FileOfAnotherUser",
     [](const std::string &f) {
       mkdir((f + "/in").c_str(), 0700);
       std::ofstream(f + "/in/journal.sqlite3").close();
       if (chown((f + "/in/journal.sqlite3").c_str(), 65534, 65534) != 0)
         std::perror("chown");
     },
     "/in/journal.sqlite3 belongs to user 65534, not to you", true},
    {"FolderOfAnotherUser",
     [](const std::string &f) {
       mkdir((f + "/in").c_str(), 0700);
       if (chown((f + "/in").c_str(), 65534, 65534) != 0)
         std::perror("chown");
     },
     "/in belongs to user 65534", true},
};
INSTANTIATE_TEST_SUITE_P(, JournalRefusal, ::testing::ValuesIn(kPlanted), [](const auto &info) { return info.param.name; });

TEST(JournalOpening, AnUnreachablePostgresIsSaidWithinItsBoundWithoutThePassword) {
  const SilentServer silent;
  TempFolder folder;
  const std::string port = std::to_string(silent.port());
  const std::vector<std::pair<std::string, std::string>> cases{
      {"host=" + folder.path() + " port=5432 user=zemo password=s3cr3t-pw dbname=zemo", "cannot be reached"},
      {"postgresql://zemo:s3cr3t-pw@127.0.0.1:" + port + "/zemo", "did not answer within 2 s"},
      {"host=127.0.0.1 port=" + port + " password='s3cr3t-pw' dbname=zemo", "did not answer within 2 s"},
      {"postgresql://zemo:s3cr3t-pw@127.0.0.1:" + port + "/zemo?connect_timeout=600", "did not answer within 2 s"},
  };
  for (const auto &[location, reason] : cases) {
    auto pending = std::async(std::launch::async, [&] { return Journal::OpenAt(location, kProgram); });
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << location << ": hung";
    const Opening opening = pending.get();
    EXPECT_FALSE(opening.journal) << location;
    EXPECT_EQ(opening.error.find("PostgreSQL journal zemo"), 0u) << opening.error;
    EXPECT_NE(opening.error.find(reason), std::string::npos) << opening.error;
    EXPECT_EQ(opening.error.find("s3cr3t-pw"), std::string::npos) << opening.error;
  }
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
