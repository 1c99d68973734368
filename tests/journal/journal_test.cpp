// The journal's cases, the same table against each store: SQLite always,
// PostgreSQL when a test server is given (with_postgres.sh; ctest runs them
// as journal.postgresql). Those with child processes are in
// processes_test.cpp, those of the server alone in server_test.cpp.
#include <future>
#include <thread>

#include "Schema.h"
#include "Store.h"
#include "store_test.h"

namespace zemo::journal::test {
namespace {

// The test's store made at the schema's version `steps`, as a program of
// that version made it.
void MadeAtVersion(const FreshStore &fresh, StoreKind kind, std::size_t steps) {
  const Deadline deadline = std::chrono::steady_clock::now() + kHang;
  std::string where;
  std::unique_ptr<Store> store = kind == StoreKind::Sqlite ? OpenSqliteStore(fresh.location(), deadline)
                                                           : OpenPostgresStore(fresh.location(), deadline, where);
  store->Migrate(schema::Migrations().first(steps), deadline, deadline);
}

TEST_P(JournalStore, KeepsEachRecordAsItWasAppended) {
  auto journal = Open();
  ASSERT_TRUE(journal);
  const ReadEntry read{At("2024-05-01T10:00:00.250001Z"), "zemo-sim-1", 2140117, "ЗЕМО-2.14", Config(19200, 234)};
  const std::int64_t readId = Append(*journal, read);
  WriteEntry write = Write("zemo-sim-1", 2140117, Config(19200, 234), Config(9600, 10), At("2024-05-01T10:05:00Z"));
  write.sent = {{"SPEEDRS485", 9600}, {"ADRRS485QZ", 77}, {"SAVECFG", 1}};
  write.verdict = Verdict::Differs;
  write.differing = {"ADRRS485QZ"};
  write.notRestored = {"PROTOCOL232", "PARITYRS232"};
  write.origin = "restore of record " + std::to_string(readId);
  write.restores = readId;
  write.restored = Restored::BeforeIt;
  const std::int64_t writeId = Append(*journal, write);
  ASSERT_GT(writeId, readId);
  // Verified but for keys it could not write back: not all restored.
  WriteEntry partly = write;
  partly.verdict = Verdict::Verified;
  partly.differing.clear();
  const std::int64_t partlyId = Append(*journal, partly);

  const auto gotRead = journal->Find(readId);
  ASSERT_TRUE(gotRead && gotRead.value->has_value()) << gotRead.error;
  const Record &r = **gotRead.value;
  EXPECT_EQ(r.kind, Kind::Read);
  EXPECT_EQ(r.time, *read.time);
  EXPECT_EQ(r.adapter, "zemo-sim-1");
  EXPECT_EQ(r.serial, 2140117u);
  EXPECT_EQ(r.firmware, "ЗЕМО-2.14");
  EXPECT_EQ(r.configuration, read.configuration);
  EXPECT_EQ(r.program, "journal_test");
  EXPECT_EQ(r.version, "9.8.7.6");
  EXPECT_FALSE(r.host.empty());
  EXPECT_FALSE(r.user.empty());

  const auto gotWrite = journal->Find(writeId);
  ASSERT_TRUE(gotWrite && gotWrite.value->has_value()) << gotWrite.error;
  const Record &w = **gotWrite.value;
  EXPECT_EQ(w.kind, Kind::Write);
  EXPECT_EQ(w.time, *write.time);
  EXPECT_EQ(w.before, write.before);
  EXPECT_EQ(w.sent, write.sent);
  EXPECT_EQ(w.configuration, write.readBack);
  EXPECT_EQ(w.saveAnswer, 1u);
  EXPECT_EQ(w.verdict, Verdict::Differs);
  EXPECT_EQ(w.differing, write.differing);
  EXPECT_EQ(w.notRestored, write.notRestored);
  EXPECT_EQ(w.origin, write.origin);
  EXPECT_EQ(w.restores, readId);
  EXPECT_EQ(w.restored, Restored::BeforeIt);
  const auto gotPartly = journal->Find(partlyId);
  ASSERT_TRUE(gotPartly && gotPartly.value->has_value()) << gotPartly.error;
  EXPECT_EQ((*gotPartly.value)->verdict, Verdict::NotAllRestored);
  EXPECT_EQ(VerdictName((*gotPartly.value)->verdict), "not all restored");
  EXPECT_EQ((*gotPartly.value)->notRestored, write.notRestored);

  const auto none = journal->Find(partlyId + 100);
  ASSERT_TRUE(none) << none.error;
  EXPECT_FALSE(none.value->has_value());
}

TEST_P(JournalStore, HistoryIsNewestFirstAndBounded) {
  auto journal = Open();
  ASSERT_TRUE(journal);
  const std::int64_t a1 = Append(*journal, Read("zemo-a", 100, Config(9600, 1)));
  const std::int64_t b1 = Append(*journal, Read("zemo-b", 200, Config(9600, 2)));
  // An adapter whose name is another one's serial number.
  const std::int64_t named = Append(*journal, Read("200", 999, Config(9600, 3)));
  const std::int64_t a2 = Append(*journal, Write("zemo-a", 100, Config(9600, 1), Config(19200, 1)));
  const std::int64_t b2 = Append(*journal, Read("zemo-b-renamed", 200, Config(9600, 2)));

  struct Case {
    std::string who;
    std::size_t limit;
    std::vector<std::int64_t> ids;
  };
  for (const Case &c : std::vector<Case>{{"", 10, {b2, a2, named, b1, a1}},
                                         {"", 2, {b2, a2}},
                                         {"zemo-a", 10, {a2, a1}},
                                         {"100", 10, {a2, a1}},
                                         {"200", 10, {b2, named, b1}},
                                         {"200", 2, {b2, named}},
                                         {"zemo-c", 10, {}}}) {
    const auto history = journal->History(c.who, c.limit);
    ASSERT_TRUE(history) << history.error;
    EXPECT_EQ(Ids(*history.value), c.ids) << "'" << c.who << "', " << c.limit;
  }
  for (const std::size_t limit : {std::size_t{0}, kMaxHistory + 1}) {
    const auto refused = journal->History("", limit);
    EXPECT_FALSE(refused);
    EXPECT_NE(refused.error.find("not 1 to"), std::string::npos) << refused.error;
  }
}

// The last write that changed the adapter, with the configuration before
// it; the later writes that changed nothing are passed over and counted.
TEST_P(JournalStore, LastChangeIsTheLastWriteThatChangedTheAdapter) {
  auto journal = Open();
  ASSERT_TRUE(journal);
  Append(*journal, Read("zemo-a", 7, Config(9600, 1)));
  Append(*journal, Write("zemo-a", 7, Config(9600, 1), Config(19200, 2)));
  const std::int64_t last = Append(*journal, Write("zemo-a", 7, Config(19200, 2), Config(38400, 3)));
  Append(*journal, Read("zemo-a", 7, Config(38400, 3)));
  for (int i = 0; i < 2; ++i) // unchanged, twice
    Append(*journal, Write("zemo-a", 7, Config(38400, 3), Config(38400, 3)));
  Append(*journal, Write("zemo-b", 8, Config(4800, 9), Config(4800, 10)));
  Append(*journal, Write("zemo-c", 9, Config(4800, 9), Config(4800, 9)));

  const auto found = journal->LastChange(7);
  ASSERT_TRUE(found && found.value->write) << found.error;
  EXPECT_EQ(found.value->write->id, last);
  EXPECT_EQ(found.value->write->before, Config(19200, 2));
  EXPECT_EQ(found.value->since, 2u);

  const auto unchanged = journal->LastChange(9);
  ASSERT_TRUE(unchanged) << unchanged.error;
  EXPECT_FALSE(unchanged.value->write);
  EXPECT_EQ(unchanged.value->since, 1u);
  const auto never = journal->LastChange(10);
  ASSERT_TRUE(never) << never.error;
  EXPECT_FALSE(never.value->write);
  EXPECT_EQ(never.value->since, 0u);
}

// Every write of every serial, oldest first, page by page; no read.
TEST_P(JournalStore, WritesArePagedOldestFirst) {
  auto journal = Open();
  ASSERT_TRUE(journal);
  const std::int64_t a = Append(*journal, Write("zemo-a", 7, Config(9600, 1), Config(19200, 2)));
  Append(*journal, Read("zemo-a", 7, Config(19200, 2)));
  const std::int64_t b = Append(*journal, Write("zemo-b", 8, Config(9600, 1), Config(19200, 2)));
  const Began open = journal->BeginWrite(Write("zemo-a", 7, Config(19200, 2), Config(9600, 3)));
  ASSERT_TRUE(open.record) << open.record.error;
  const auto first = journal->Writes(0, 2);
  ASSERT_TRUE(first) << first.error;
  EXPECT_EQ(Ids(*first.value), (std::vector<std::int64_t>{a, b}));
  const auto rest = journal->Writes(b, 2);
  ASSERT_TRUE(rest) << rest.error;
  ASSERT_EQ(Ids(*rest.value), std::vector<std::int64_t>{*open.record.value});
  EXPECT_EQ(rest.value->front().verdict, Verdict::OutcomeUnknown);
}

TEST_P(JournalStore, InForceAtTakesTheLatestAnsweredRecordAtOrBeforeTheTime) {
  auto journal = Open();
  ASSERT_TRUE(journal);
  const std::int64_t first = Append(*journal, Read("zemo-a", 5, Config(9600, 1), At("2024-05-01T10:00:00Z")));
  Append(*journal, Read("zemo-b", 6, Config(4800, 6), At("2024-05-01T10:30:00Z")));
  // Nothing came back: it says nothing of what was in force.
  WriteEntry interrupted = Write("zemo-a", 5, Config(9600, 1), {}, At("2024-05-01T11:00:00Z"));
  interrupted.verdict = Verdict::Interrupted;
  Append(*journal, interrupted);
  Append(*journal, Read("zemo-a", 5, {{"SPEEDRS485", std::nullopt}}, At("2024-05-01T11:30:00Z")));
  const std::int64_t noon = Append(*journal, Read("zemo-a", 5, Config(19200, 2), At("2024-05-01T12:00:00Z")));
  // Recorded later, by a machine whose clock is behind, for the same moment.
  const std::int64_t sameMoment = Append(*journal, Read("zemo-a", 5, Config(38400, 3), At("2024-05-01T12:00:00Z")));
  const std::int64_t late = Append(*journal, Read("zemo-a", 5, Config(57600, 4), At("2024-05-01T13:00:00Z")));

  const std::vector<std::pair<std::string, std::int64_t>> cases{
      {"2024-05-01T09:59:59.999999Z", 0},     {"2024-05-01T10:00:00Z", first}, {"2024-05-01T11:45:00Z", first},
      {"2024-05-01T12:00:00Z", sameMoment},   {"2024-05-01T12:59:59Z", sameMoment},
      {"2030-01-01T00:00:00Z", late}};
  for (const auto &[time, id] : cases) {
    const auto found = journal->InForceAt(5, At(time));
    ASSERT_TRUE(found) << found.error;
    EXPECT_EQ(found.value->has_value() ? (*found.value)->id : 0, id) << time;
  }
  EXPECT_NE(noon, sameMoment);
}

// Each serial's newest record that holds a value, in the journal's order
// (ids) whatever the clock of the machine that recorded it said, page by
// page in order of serial number; and the store's clock that times are
// held against.
TEST_P(JournalStore, LastKnownGivesEachSerialsNewestConfigurationPageByPage) {
  auto journal = Open();
  ASSERT_TRUE(journal);
  const auto clock = journal->Clock();
  ASSERT_TRUE(clock) << clock.error;
  const TimePoint now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  EXPECT_LT(std::chrono::abs(*clock.value - now), 1min); // the test server runs on this machine

  Append(*journal, Read("zemo-c", 300, Config(9600, 1)));
  // A machine whose clock is a day ahead, then one whose clock is right.
  Append(*journal, Read("zemo-c", 300, Config(4800, 9), now + 24h));
  const std::int64_t c = Append(*journal, Read("zemo-c", 300, Config(19200, 2), now));
  Append(*journal, Read("zemo-c", 300, {{"SPEEDRS485", std::nullopt}})); // a read that got no answer
  const std::int64_t a = Append(*journal, Read("zemo-a", 100, Config(4800, 3)));
  Append(*journal, Read("zemo-b", 200, {{"SPEEDRS485", std::nullopt}})); // nothing ever known of it
  const std::int64_t d = Append(*journal, Read("zemo-d", 400, Config(9600, 4)));
  Append(*journal, Read("zemo-silent", std::nullopt, Config(9600, 4)));

  struct Case {
    std::optional<std::uint32_t> after;
    std::size_t limit;
    std::vector<std::int64_t> ids;
  };
  for (const Case &page : std::vector<Case>{
           {std::nullopt, 10, {a, c, d}}, {std::nullopt, 1, {a}}, {100, 1, {c}}, {300, 10, {d}}, {400, 10, {}}}) {
    const auto known = journal->LastKnown(page.after, page.limit);
    ASSERT_TRUE(known) << known.error;
    EXPECT_EQ(Ids(*known.value), page.ids) << page.after.value_or(0) << ", " << page.limit;
  }
}

TEST_P(JournalStore, RefusesANewerSchema) {
  ASSERT_TRUE(Open());
  m_store.SetSchemaVersion(99);
  const Opening opening = Journal::OpenAt(m_store.location(), kProgram);
  EXPECT_FALSE(opening.journal);
  EXPECT_NE(opening.error.find("newer version of the tool (schema 99"), std::string::npos) << opening.error;
}

// Another writer holds the store past the bound: the record waits in memory,
// and so do those after it, at once; when the store answers again they are
// written, each once, in the order given.
TEST_P(JournalStore, RecordsWaitWhileTheStoreIsHeldAndAreWrittenOnceItAnswers) {
  auto journal = Open();
  ASSERT_TRUE(journal);
  m_store.HoldWriteLock();
  auto pending = std::async(std::launch::async, [&] { return journal->RecordRead(Read("zemo-a", 1, Config(9600, 1))); });
  ASSERT_EQ(pending.wait_for(kHang), std::future_status::ready) << "the record hung";
  const Result<std::int64_t> held = pending.get();
  EXPECT_FALSE(held);
  EXPECT_NE(held.error.find("within 2 s"), std::string::npos) << held.error;
  EXPECT_NE(held.error.find("the record waits in memory"), std::string::npos) << held.error;
  EXPECT_FALSE(journal->RecordRead(Read("zemo-b", 2, Config(9600, 2))));
  const WriteEntry write = Write("zemo-c", 3, Config(9600, 3), Config(19200, 3));
  const Began began = journal->BeginWrite(write);
  EXPECT_FALSE(began.record);
  ASSERT_FALSE(began.key.empty()) << began.record.error;
  EXPECT_FALSE(journal->EndWrite(began, write));
  std::vector<std::string> waiting;
  for (const NotWritten &record : journal->NotWrittenYet())
    waiting.push_back(record.adapter + " " + std::to_string(record.serial.value_or(0)) + " " +
                      std::to_string(static_cast<int>(record.kind)) + (record.inDoubt ? " in doubt" : ""));
  EXPECT_EQ(waiting, (std::vector<std::string>{"zemo-a 1 0", "zemo-b 2 0", "zemo-c 3 1", "zemo-c 3 2"}));

  m_store.Release();
  EXPECT_EQ(journal->Flush(std::chrono::steady_clock::now() + kHang), 0u);
  EXPECT_TRUE(journal->NotWrittenYet().empty());
  const auto history = journal->History("", 10);
  ASSERT_TRUE(history) << history.error;
  std::vector<std::string> written;
  for (const Record &record : *history.value)
    written.push_back(record.adapter + " " + std::string(VerdictName(record.verdict)));
  EXPECT_EQ(written, (std::vector<std::string>{"zemo-c verified", "zemo-b verified", "zemo-a verified"}));
}

// A write is in the journal before its outcome: as a killed program leaves
// it, it is interrupted with its outcome unknown, its configuration before
// known, and the last known of its adapter; its outcome, once given, makes
// it one record with the write's id.
TEST_P(JournalStore, AWriteIsRecordedAheadAndItsOutcomeCompletesIt) {
  auto journal = Open();
  ASSERT_TRUE(journal);
  const std::int64_t read = Append(*journal, Read("zemo-a", 7, Config(9600, 1)));
  WriteEntry write = Write("zemo-a", 7, Config(9600, 1), Config(19200, 2));
  write.origin = "profile box.json";
  const Began began = journal->BeginWrite(write);
  ASSERT_TRUE(began.record) << began.record.error;
  const std::int64_t id = *began.record.value;

  const auto ahead = journal->Find(id);
  ASSERT_TRUE(ahead && ahead.value->has_value()) << ahead.error;
  const Record &unknown = **ahead.value;
  EXPECT_EQ(unknown.kind, Kind::Write);
  EXPECT_EQ(unknown.verdict, Verdict::OutcomeUnknown);
  EXPECT_EQ(VerdictName(unknown.verdict), "interrupted, outcome unknown");
  EXPECT_EQ(unknown.before, Config(9600, 1));
  EXPECT_EQ(unknown.sent, write.sent);
  EXPECT_EQ(unknown.origin, "profile box.json");
  EXPECT_TRUE(unknown.configuration.empty());
  EXPECT_EQ(unknown.saveAnswer, std::nullopt);
  const auto last = journal->LastChange(7);
  ASSERT_TRUE(last && last.value->write) << last.error;
  EXPECT_EQ(last.value->write->id, id);
  const auto known = journal->LastKnown(std::nullopt, 10);
  ASSERT_TRUE(known) << known.error;
  EXPECT_EQ(Ids(*known.value), std::vector<std::int64_t>{id});
  const auto inForce = journal->InForceAt(7, At("2100-01-01"));
  ASSERT_TRUE(inForce && inForce.value->has_value()) << inForce.error;
  EXPECT_EQ((*inForce.value)->id, read);

  ASSERT_TRUE(journal->EndWrite(began, write));
  const auto done = journal->Find(id);
  ASSERT_TRUE(done && done.value->has_value()) << done.error;
  EXPECT_EQ((*done.value)->verdict, Verdict::Verified);
  EXPECT_EQ((*done.value)->configuration, Config(19200, 2));
  EXPECT_EQ((*done.value)->saveAnswer, 1u);
  EXPECT_EQ((*done.value)->before, Config(9600, 1));
  const auto history = journal->History("", 10);
  ASSERT_TRUE(history) << history.error;
  EXPECT_EQ(Ids(*history.value), (std::vector<std::int64_t>{id, read}));
}

// A journal of the first version, with a read and a write of its kind (one
// record): brought up to date at its opening, that write reads as before,
// its user as claimed; the records are chained from there, and new records
// follow them in the chain, their user in PostgreSQL the server's login role.
TEST_P(JournalStore, AJournalOfTheFirstVersionIsBroughtUpToDateAndChained) {
  MadeAtVersion(m_store, GetParam(), 1);
  m_store.Exec("INSERT INTO records (kind, at_us, host, user_name, program, version, adapter, serial, firmware,"
               " configuration, answered, origin) VALUES ('read', 1714557000000000, 'pc', 'tech', 'zemo-ctl', '1.0',"
               " 'zemo-a', 7, 'ZEMO', '{\"SPEEDRS485\":9600}', 1, '')");
  m_store.Exec("INSERT INTO records (kind, at_us, host, user_name, program, version, adapter, serial, firmware,"
               " configuration, answered, before_values, sent_values, save_answer, verdict, differing, origin,"
               " restores) VALUES ('write', 1714557600000000, 'pc', 'tech', 'zemo-ctl', '1.0', 'zemo-a', 7, 'ZEMO',"
               " '{\"SPEEDRS485\":19200}', 1, '{\"SPEEDRS485\":9600}', '{\"SPEEDRS485\":19200}', 1, 'differs',"
               " 'ADRRS485QZ', 'profile p.json', NULL)");
  auto journal = Open();
  ASSERT_TRUE(journal);
  const auto old = journal->LastChange(7);
  ASSERT_TRUE(old && old.value->write) << old.error;
  const Record &before = *old.value->write;
  EXPECT_EQ(before.verdict, Verdict::Differs);
  EXPECT_EQ(before.differing, std::vector<std::string>{"ADRRS485QZ"});
  EXPECT_EQ(before.configuration, (Values{{"SPEEDRS485", 19200}}));
  EXPECT_EQ(before.before, (Values{{"SPEEDRS485", 9600}}));
  EXPECT_EQ(before.time, At("2024-05-01T10:00:00Z"));
  EXPECT_EQ(before.user, "tech");
  EXPECT_TRUE(before.userClaimed);
  const std::int64_t next = Append(*journal, Write("zemo-a", 7, Config(19200, 1), Config(9600, 1)));
  EXPECT_GT(next, before.id);
  const auto history = journal->History("7", 10);
  ASSERT_TRUE(history) << history.error;
  ASSERT_EQ(Ids(*history.value), (std::vector<std::int64_t>{next, before.id, before.id - 1}));
  EXPECT_EQ(history.value->front().userClaimed, GetParam() == StoreKind::Sqlite);

  const auto verified = journal->Verify();
  ASSERT_TRUE(verified) << verified.error;
  EXPECT_EQ(verified.value->fault, Verification::Fault::None) << verified.value->said;
  EXPECT_EQ(verified.value->held.records, 4); // the write and its outcome are two
  EXPECT_EQ(verified.value->first, before.id - 1);
  EXPECT_EQ(verified.value->chainedThrough, before.id);
  ASSERT_TRUE(verified.value->chainedAt);
  EXPECT_LT(std::chrono::abs(*verified.value->chainedAt - std::chrono::system_clock::now()), 1min);
}

// A journal of version 4, chained, with a restore that did not say what it
// wrote back: brought up to date, every record keeps its hash (the new
// column is hashed only where it is set), that restore reads as not saying,
// and a new one says, chained after them.
TEST_P(JournalStore, AChainedJournalOfVersion4IsBroughtUpToDateAndItsChainStillHolds) {
  MadeAtVersion(m_store, GetParam(), 2);
  m_store.Exec("INSERT INTO records (kind, at_us, host, user_name, program, version, adapter, serial, firmware,"
               " configuration, answered, origin, record_key) VALUES ('read', 1714557000000000, 'pc', 'tech',"
               " 'zemo-ctl', '1.0', 'zemo-a', 7, 'ZEMO', '{\"SPEEDRS485\":9600}', 1, '', 'read-key')");
  m_store.Exec("INSERT INTO records (kind, at_us, host, user_name, program, version, adapter, serial, firmware,"
               " configuration, answered, before_values, sent_values, origin, restores, record_key)"
               " VALUES ('write', 1714557600000000, 'pc', 'tech', 'zemo-ctl', '1.0', 'zemo-a', 7, 'ZEMO', '{}', 0,"
               " '{\"SPEEDRS485\":9600}', '{\"SPEEDRS485\":19200}', 'restore of record #1', 1, 'old-key')");
  MadeAtVersion(m_store, GetParam(), 4); // chained as version 4 chains them
  auto journal = Open();
  ASSERT_TRUE(journal);
  const auto held = journal->Verify();
  ASSERT_TRUE(held) << held.error;
  EXPECT_EQ(held.value->fault, Verification::Fault::None) << held.value->said;
  EXPECT_EQ(held.value->held.records, 2);

  WriteEntry undo = Write("zemo-a", 7, Config(19200, 1), Config(9600, 1));
  undo.restores = 1;
  undo.restored = Restored::BeforeIt;
  Append(*journal, undo);
  const auto history = journal->History("7", 10);
  ASSERT_TRUE(history) << history.error;
  ASSERT_EQ(history.value->size(), 3u);
  EXPECT_EQ(history.value->at(0).restored, Restored::BeforeIt);
  EXPECT_EQ(history.value->at(1).restored, Restored::Unsaid);
  EXPECT_EQ(history.value->at(1).restores, 1);
  const auto verified = journal->Verify();
  ASSERT_TRUE(verified) << verified.error;
  EXPECT_EQ(verified.value->fault, Verification::Fault::None) << verified.value->said;
  EXPECT_EQ(verified.value->held.records, 4); // the undo and its outcome
  EXPECT_EQ(verified.value->chainedThrough, 2);
}

// The store keeps one record per key: a record sent again, after a commit
// whose answer never came, is found rather than added.
TEST_P(JournalStore, ARecordSentAgainIsKeptOnce) {
  ASSERT_TRUE(Open()); // made
  const Deadline deadline = std::chrono::steady_clock::now() + kHang;
  std::string where;
  std::unique_ptr<Store> store = GetParam() == StoreKind::Sqlite ? OpenSqliteStore(m_store.location(), deadline)
                                                                 : OpenPostgresStore(m_store.location(), deadline, where);
  Record record;
  record.kind = Kind::Read;
  record.adapter = "zemo-a";
  record.key = "0123456789abcdef0123456789abcdef";
  const std::vector<Row> first = schema::AppendChained(*store, record, deadline);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(schema::AppendChained(*store, record, deadline).empty());
  const Param key[] = {record.key};
  const std::vector<Row> found = store->Run(schema::kIdOfKey, key, deadline);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0][0], first[0][0]);
  const auto history = Open()->History("", 10);
  ASSERT_TRUE(history) << history.error;
  EXPECT_EQ(history.value->size(), 1u);
}

// The window and a zemo-ctl started together both make the same new SQLite
// file: the one that comes second waits its turn, where SQLite itself would
// refuse it at once.
TEST(JournalOpening, ANewFileAnotherProcessIsMakingIsWaitedFor) {
  FreshStore store(StoreKind::Sqlite);
  store.HoldWriteLock();
  auto opening = std::async(std::launch::async, [&] { return Journal::OpenAt(store.location(), kProgram); });
  // The other process holds the file a moment, well inside the journal's
  // bound, and lets go.
  std::this_thread::sleep_for(200ms);
  store.Release();
  ASSERT_EQ(opening.wait_for(kHang), std::future_status::ready) << "the opening hung";
  const Opening opened = opening.get();
  ASSERT_TRUE(opened.journal) << opened.error;
  EXPECT_TRUE(opened.journal->RecordRead(Read("zemo-a", 1, Config(9600, 1))));
}

INSTANTIATE_TEST_SUITE_P(, JournalStore, ::testing::ValuesIn(StoresToTest()),
                         [](const auto &info) { return StoreName(info.param); });

} // namespace
} // namespace zemo::journal::test

namespace zemo::journal::test {
namespace {

// What a write changed comes from its values before and after, never from
// the keys it sent; a key only sent counts when its value before is known.
TEST(JournalChanges, AreTheValuesThatDifferBeforeAndAfter) {
  const Values before{{"SPEEDRS485", 9600}, {"ADRRS485QZ", 10}, {"PROTOCOL485", 3}};
  const Values allSent{{"SPEEDRS485", 9600}, {"ADRRS485QZ", 234}, {"PROTOCOL485", 3}, {"PROTOCOL232", 3}};
  struct Case {
    const char *what;
    Values before, sent, after;
    std::vector<Change> changed;
  } cases[] = {
      {"one of every key sent changed", before, allSent, {{"SPEEDRS485", 9600}, {"ADRRS485QZ", 234}, {"PROTOCOL485", 3}},
       {{"ADRRS485QZ", 10, 234, true}}},
      {"every key sent, none changed (the window's Save)", before,
       {{"SPEEDRS485", 9600}, {"ADRRS485QZ", 10}, {"PROTOCOL485", 3}, {"PROTOCOL232", 3}}, before, {}},
      {"refused: read back as before", before, {{"ADRRS485QZ", 234}}, before, {}},
      {"nothing read back: what it was to change", before, allSent, {}, {{"ADRRS485QZ", 10, 234, false}}},
      {"no answer before, an answer after", {{"PROTOCOL232", std::nullopt}}, {{"PROTOCOL232", 3}},
       {{"PROTOCOL232", 3}}, {{"PROTOCOL232", std::nullopt, 3, true}}},
      {"no answer before, none after", {{"PROTOCOL232", std::nullopt}}, {{"PROTOCOL232", 3}},
       {{"PROTOCOL232", std::nullopt}}, {}},
  };
  for (const Case &c : cases) {
    Record write;
    write.kind = Kind::Write;
    write.before = c.before;
    write.sent = c.sent;
    write.configuration = c.after;
    EXPECT_EQ(Changed(write), c.changed) << c.what;
  }
  Record read;
  read.configuration = before;
  EXPECT_EQ(Changed(read), std::vector<Change>{});
}

} // namespace
} // namespace zemo::journal::test
