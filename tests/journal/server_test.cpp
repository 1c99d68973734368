// The journal's cases of a PostgreSQL server alone.
#include <libpq-fe.h>

#include <unistd.h>

#include <fstream>
#include <future>

#include "Schema.h"
#include "Store.h"
#include "secret_pieces.h"
#include "store_test.h"

namespace zemo::journal::test {
namespace {

// PostgreSQL only: the connection's settings, the user and the password
// too, from libpq's service file, named by PGSERVICEFILE.
class JournalServer : public JournalStore {};

TEST_P(JournalServer, ReachesTheServerThroughAServiceFile) {
  TempFolder folder;
  const std::string services = folder.path() + "/services.conf";
  {
    // The fresh store's settings, one a line.
    std::ofstream file(services);
    file << "[zemo-journal]\npassword=s3cr3t-pw\n";
    PQconninfoOption *settings = PQconninfoParse(m_store.location().c_str(), nullptr);
    ASSERT_TRUE(settings);
    for (const PQconninfoOption *setting = settings; setting->keyword; ++setting)
      if (setting->val)
        file << setting->keyword << '=' << setting->val << '\n';
    PQconninfoFree(settings);
  }
  setenv("PGSERVICEFILE", services.c_str(), 1);
  Opening opening = Journal::OpenAt("service=zemo-journal", kProgram);
  unsetenv("PGSERVICEFILE");
  ASSERT_TRUE(opening.journal) << opening.error;
  EXPECT_EQ(opening.journal->Where(), "PostgreSQL journal of service zemo-journal");
  const Result<std::int64_t> id = opening.journal->RecordRead(Read("zemo-a", 1, Config(9600, 1)));
  ASSERT_TRUE(id) << id.error;
  auto direct = Open();
  ASSERT_TRUE(direct);
  const auto found = direct->Find(*id.value);
  ASSERT_TRUE(found && found.value->has_value()) << found.error;
}

// A server frozen (a machine that stops, SIGSTOP) past the bound, then going
// on: each record said to wait is not in the store meanwhile, even once the
// server has taken in what was sent to it; once it answers again, each is
// written once.
TEST_P(JournalServer, RecordsSaidToWaitWhileTheServerIsFrozenAreNotWrittenUntilThenAndOnceAfter) {
  auto journal = Open();
  ASSERT_TRUE(journal);
  const std::int64_t first = Append(*journal, Read("zemo-a", 1, Config(9600, 1))); // connected
  std::vector<std::string> waiting;
  {
    postgres::FrozenServer frozen;
    for (const char *adapter : {"zemo-b", "zemo-c", "zemo-d"}) {
      auto pending = std::async(std::launch::async, [&] { return journal->RecordRead(Read(adapter, 2, Config(9600, 2))); });
      ASSERT_EQ(pending.wait_for(kHang), std::future_status::ready) << "the record hung";
      const Result<std::int64_t> held = pending.get();
      EXPECT_NE(held.error.find("the record waits in memory"), std::string::npos) << held.error;
    }
    for (const NotWritten &record : journal->NotWrittenYet()) {
      waiting.push_back(record.adapter);
      EXPECT_FALSE(record.inDoubt) << record.adapter;
    }
  }
  EXPECT_EQ(waiting, (std::vector<std::string>{"zemo-b", "zemo-c", "zemo-d"}));
  // The session that was sent the record goes on, finds its client gone and ends.
  ASSERT_TRUE(postgres::NoOtherSession(kHang));
  const auto meanwhile = Open()->History("", 10);
  ASSERT_TRUE(meanwhile) << meanwhile.error;
  EXPECT_EQ(Ids(*meanwhile.value), std::vector<std::int64_t>{first});

  EXPECT_EQ(journal->Flush(std::chrono::steady_clock::now() + kHang), 0u);
  const auto after = Open()->History("", 10);
  ASSERT_TRUE(after) << after.error;
  std::vector<std::string> adapters;
  for (const Record &record : *after.value)
    adapters.push_back(record.adapter);
  EXPECT_EQ(adapters, (std::vector<std::string>{"zemo-d", "zemo-c", "zemo-b", "zemo-a"}));
}

// The server ends the journal's session under it (a restart does so to
// every session): the next record is still appended, on a session made
// anew, and none is said lost.
TEST_P(JournalServer, AppendsOnASessionMadeAnewAfterTheServerEndedItsOwn) {
  const std::string name = "journal_test_ended_" + std::to_string(getpid());
  Opening opening = Journal::OpenAt(m_store.location() + " application_name=" + name, kProgram);
  ASSERT_TRUE(opening.journal) << opening.error;
  Journal &journal = *opening.journal;
  const std::int64_t first = Append(journal, Read("zemo-a", 1, Config(9600, 1)));
  // Waits (up to its bound) until the session has ended.
  ASSERT_EQ(postgres::AdminValue("SELECT pg_terminate_backend(pid, 20000) FROM pg_stat_activity"
                                 " WHERE application_name = '" + name + "'"),
            "t");
  // Said to wait, when the session is found lost at its first statement;
  // written when flushed at the latest.
  const Result<std::int64_t> second = journal.RecordRead(Read("zemo-b", 2, Config(9600, 2)));
  if (!second) {
    EXPECT_NE(second.error.find("the record waits in memory"), std::string::npos) << second.error;
  }
  EXPECT_EQ(journal.Flush(std::chrono::steady_clock::now() + kHang), 0u);
  EXPECT_EQ(journal.NotWrittenSaid(), "");
  const auto records = Open()->History("", 10);
  ASSERT_TRUE(records) << records.error;
  ASSERT_EQ(records.value->size(), 2u);
  EXPECT_EQ(records.value->back().id, first);
  EXPECT_EQ(records.value->front().adapter, "zemo-b");
}

// The server stops answering within a transaction: before its first
// statement (which goes out with BEGIN and the write lock) nothing was
// committed, and the failure is not in doubt; after its last, the COMMIT
// went out unanswered, and it is.
TEST_P(JournalServer, OnlyACommitLeftUnansweredIsInDoubt) {
  ASSERT_TRUE(Open()); // made
  for (const bool afterTheLast : {false, true}) {
    std::string where;
    const std::unique_ptr<Store> store =
        OpenPostgresStore(m_store.location(), std::chrono::steady_clock::now() + kHang, where);
    std::optional<postgres::FrozenServer> frozen;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    try {
      store->Transaction(
          [&] {
            if (!afterTheLast)
              frozen.emplace();
            store->Run(schema::kHead, {}, deadline);
            if (afterTheLast)
              frozen.emplace();
          },
          deadline);
      ADD_FAILURE() << "committed, frozen " << (afterTheLast ? "after" : "before");
    } catch (const StoreError &error) {
      EXPECT_TRUE(error.unanswered()) << error.what();
      EXPECT_EQ(error.inDoubt(), afterTheLast) << error.what();
    }
  }
}

// The journal's texts go as UTF-8 whatever the client encoding the
// environment asks for: kept once encoded in a database of either encoding,
// and read back so by the journal and by a client of UTF-8.
TEST_P(JournalServer, SpeaksUtf8WhateverTheEnvironmentAsks) {
  const std::string database = "journal_test_win1251_" + std::to_string(getpid());
  postgres::AdminExec("CREATE DATABASE " + database + " ENCODING 'WIN1251' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  for (const std::string &location : {m_store.location(), postgres::TestServer() + " dbname=" + database}) {
    std::int64_t id = 0;
    {
      const ScopedEnv encoding("PGCLIENTENCODING", "WIN1251");
      Opening opening = Journal::OpenAt(location, kProgram);
      ASSERT_TRUE(opening.journal) << opening.error;
      ReadEntry read = Read("zemo-a", 1, Config(9600, 1));
      read.firmware = "ИЗМ-2.14";
      const Result<std::int64_t> recorded = opening.journal->RecordRead(read);
      ASSERT_TRUE(recorded) << location << ": " << recorded.error;
      id = *recorded.value;
      const auto found = opening.journal->Find(id);
      ASSERT_TRUE(found && found.value->has_value()) << found.error;
      EXPECT_EQ((*found.value)->firmware, "ИЗМ-2.14") << location;
    }
    PGconn *conn = PQconnectdb((location + " client_encoding=UTF8").c_str());
    const std::string sql = "SELECT firmware, length(firmware) FROM records WHERE id = " + std::to_string(id);
    PGresult *result = PQexec(conn, sql.c_str());
    ASSERT_EQ(PQntuples(result), 1) << PQerrorMessage(conn);
    EXPECT_STREQ(PQgetvalue(result, 0, 0), "ИЗМ-2.14") << location;
    EXPECT_STREQ(PQgetvalue(result, 0, 1), "8") << location;
    PQclear(result);
    PQfinish(conn);
  }
  postgres::AdminExec("DROP DATABASE " + database);
}

// The server's own text quotes the database it has not: a password like its
// name is not shown there either, nor where the journal, whose records
// wait, names itself and what it could not write.
TEST_P(JournalServer, SaysNoPieceOfAPasswordTheServerQuotes) {
  const Opening opening = Journal::OpenAt(postgres::TestServer() + " dbname=Qz9xW7v password=Qz9xW7v", kProgram);
  ASSERT_TRUE(opening.journal);
  EXPECT_NE(opening.error.find("does not exist"), std::string::npos) << opening.error;
  const std::string record = opening.journal->RecordRead(Read("zemo-a", 1, Config(9600, 1))).error;
  EXPECT_EQ(opening.journal->Flush(std::chrono::steady_clock::now() + kHang), 1u);
  for (const std::string &said :
       {opening.error, opening.journal->Where(), record, opening.journal->NotWrittenSaid()}) {
    EXPECT_EQ(PieceIn(said, "Qz9xW7v"), "") << said;
    EXPECT_EQ(said.find("***"), std::string::npos) << said;
  }
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(JournalServer);
INSTANTIATE_TEST_SUITE_P(, JournalServer, ::testing::ValuesIn(Servers()),
                         [](const auto &info) { return StoreName(info.param); });

} // namespace
} // namespace zemo::journal::test
