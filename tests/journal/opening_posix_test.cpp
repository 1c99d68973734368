// Where the journal lives on POSIX and what it refuses: the default file, a
// planted or foreign file, a PostgreSQL server that cannot be reached or
// never answers (its password never shown). None of these needs a
// PostgreSQL server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>

#include "Journal.h"
#include "secret_pieces.h"
#include "silent_server.h"
#include "store_fixture.h"

namespace zemo::journal::test {
namespace {

using namespace std::chrono_literals;

const Program kProgram{"journal_test", "1.0"};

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

// A home folder reached through a link, as /home -> /srv/home: a link above
// the journal's folder that is the user's (or root's) is followed, one of
// another user's is not.
TEST(JournalOpening, FollowsTheUsersLinksAboveItsFolder) {
  TempFolder tree;
  ASSERT_EQ(mkdir((tree.path() + "/srv").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tree.path() + "/srv/home").c_str(), 0700), 0);
  ASSERT_EQ(symlink("srv/home", (tree.path() + "/home").c_str()), 0);
  const std::string home = tree.path() + "/home/u";
  ScopedEnv journalVariable("ZEMO_JOURNAL", nullptr);
  ScopedEnv dataVariable("XDG_DATA_HOME", nullptr);
  ScopedEnv homeVariable("HOME", home.c_str());
  const std::string file = home + "/.local/share/zemo/journal.sqlite3";
  std::int64_t id = 0;
  {
    const Opening opening = Journal::Open(kProgram);
    ASSERT_TRUE(opening.journal) << opening.error;
    EXPECT_EQ(opening.journal->Where(), "SQLite journal " + file);
    const auto recorded = opening.journal->RecordRead({std::nullopt, "zemo-sim-1", 1, "", {{"SPEEDRS485", 9600}}});
    ASSERT_TRUE(recorded) << recorded.error;
    id = *recorded.value;
  }
  const Opening again = Journal::Open(kProgram);
  ASSERT_TRUE(again.journal) << again.error;
  const auto found = again.journal->Find(id);
  ASSERT_TRUE(found && found.value->has_value()) << found.error;
  struct stat kept {};
  ASSERT_EQ(lstat((tree.path() + "/srv/home/u/.local/share/zemo/journal.sqlite3").c_str(), &kept), 0);
  EXPECT_TRUE(S_ISREG(kept.st_mode));

  if (geteuid() != 0)
    return; // only root can give a link to another user
  ASSERT_EQ(lchown((tree.path() + "/home").c_str(), 65534, 65534), 0);
  const Opening refused = Journal::Open(kProgram);
  EXPECT_FALSE(refused.journal);
  EXPECT_NE(refused.error.find(tree.path() + "/home is a symbolic link that belongs to user 65534"), std::string::npos)
      << refused.error;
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
    EXPECT_TRUE(opening.journal) << location; // opened all the same: its records wait in memory
    EXPECT_EQ(opening.error.find("PostgreSQL journal zemo"), 0u) << opening.error;
    EXPECT_NE(opening.error.find(reason), std::string::npos) << opening.error;
    EXPECT_EQ(opening.error.find("s3cr3t-pw"), std::string::npos) << opening.error;
  }
}

// No piece of a password in what is said of a journal that cannot be had:
// a URI libpq would read otherwise than meant, a string it cannot read, a
// password like a name that libpq's text quotes, given in the string, by
// PGPASSWORD or by a service file. No server listens in the socket folder:
// a string that can be read gives a journal whose records wait, and its
// name, a later attempt's failure, a record's and what is named as not
// written hold no piece of it either.
TEST(JournalOpening, SaysNoPieceOfAPassword) {
  TempFolder folder;
  const std::string name = "Qz9xW7v";                   // a password...
  const std::string socket = folder.path() + "/" + name; // ...in the socket path that libpq quotes
  ASSERT_EQ(mkdir(socket.c_str(), 0700), 0);
  const std::string services = folder.path() + "/services.conf";
  std::ofstream(services) << "[journal]\nhost=" << socket << "\nuser=zemo\npassword=" << name << "\n";
  const std::string unread = "a connection string that cannot be read";
  struct Case {
    std::string location, secret, said;
    const char *variable = nullptr, *value = nullptr;
  };
  const std::vector<Case> cases{
      {"postgresql://zemo:Pa55/w0rdTail@db.example/zemo", "Pa55/w0rdTail", unread},
      {"postgresql://zemo:Pa55@w0rdTail@db.example/zemo", "Pa55@w0rdTail", unread},
      {"postgresql://zemo:Pa55%zzw0rdTail@db.example/zemo", "Pa55%zzw0rdTail", unread},
      {"host=" + socket + " password=Pa55 w0rdTail dbname=zemo", "Pa55 w0rdTail", unread},
      {"host=" + socket + " port=Pa55w0rd password=Pa55w0rd", "Pa55w0rd", unread},
      {"host=" + socket + " user=Pa55w0rd password=Pa55w0rd dbname=zemo", "Pa55w0rd", "cannot be reached"},
      {"postgresql://zemo:" + name + "@/zemo?host=" + socket, name, "cannot be reached"},
      {"host=" + socket + " user=Pa55w0rd dbname=zemo", "Pa55w0rd", "cannot be reached", "PGPASSWORD", "Pa55w0rd"},
      {"service=journal", name, "cannot be reached", "PGSERVICEFILE", services.c_str()},
      // The host given, the password only in the file: named once libpq has read it.
      {"host=" + socket + " service=journal", name, "cannot be reached", "PGSERVICEFILE", services.c_str()},
      // As it should be written: the names shown, for they hold no piece of it.
      {"postgresql://zemo:Pa55%2Fw0rd%40Tail@/zemo?host=" + socket, "Pa55/w0rd@Tail",
       "PostgreSQL journal zemo on " + socket + " as zemo cannot be reached: connection to server on socket \"" +
           socket + "/.s.PGSQL.5432\" failed"},
  };
  for (const Case &c : cases) {
    const ScopedEnv variable(c.variable ? c.variable : "ZEMO_TEST_UNUSED", c.value);
    const Opening opening = Journal::OpenAt(c.location, kProgram);
    EXPECT_EQ(opening.journal != nullptr, c.said != unread) << c.location;
    EXPECT_NE(opening.error.find(c.said), std::string::npos) << opening.error;
    std::vector<std::string> said{opening.error};
    if (opening.journal) {
      said.push_back(opening.journal->Where());
      said.push_back(opening.journal->RecordRead({std::nullopt, "zemo-a", 1, "", {{"SPEEDRS485", 9600}}}).error);
      // Tried again at once: a store made anew, and failing anew.
      EXPECT_EQ(opening.journal->Flush(std::chrono::steady_clock::now() + kBound), 1u);
      said.push_back(opening.journal->NotWrittenSaid());
      EXPECT_NE(said.back().find("zemo-a 1 read"), std::string::npos) << said.back();
    }
    for (const std::string &message : said) {
      EXPECT_EQ(PieceIn(message, c.secret), "") << message;
      EXPECT_EQ(message.find("***"), std::string::npos) << message;
    }
  }
}

} // namespace
} // namespace zemo::journal::test
