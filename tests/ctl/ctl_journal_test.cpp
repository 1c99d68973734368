// zemo-ctl and the journal: what read, write and restore record, and history,
// restore and report, against zemo-sim with a journal of the test's own.
#include <sqlite3.h>

#include <map>
#include <regex>

#include "ctl_journal_support.h"
#include "secret_pieces.h"
#include "silent_server.h"

namespace {

// Each record says what was read or written, by whom, with what verdict.
TEST_F(CtlJournal, ReadsAndWritesAreRecordedWithTheirFields) {
  const auto sim = StartSim("sim", {"--refuse", "ADRRS232"});
  const auto mute = StartSim("mute", {"--silent"});
  ASSERT_EQ(Ctl({"read", "sim-1"}).exit, 0);
  const std::string profile = Profile(R"({"ADRRS485QZ": 234, "SPEEDRS485": 19200})");
  ASSERT_EQ(Ctl({"write", profile, "sim-1"}).exit, 0);
  // The refused profile gets a file name of its own, since the next line sends the first profile
  // again and the origin check below names that file.
  EXPECT_EQ(Ctl({"write", Profile(R"({"ADRRS232": 200})", "refused.json"), "sim-1"}).exit, 3);
  EXPECT_EQ(Ctl({"write", profile, "mute-1"}).exit, 3);

  // Four commands ran, so index 3 is the read, 2 the verified write, 1 the refused write and 0 the
  // write to the silent adapter.
  const std::vector<json> records = Records();
  ASSERT_EQ(records.size(), 4u);
  const json &read = records[3], &write = records[2];
  EXPECT_EQ(read["kind"], "read");
  EXPECT_EQ(read["adapter"], "sim-1");
  EXPECT_EQ(read["serial"], 2140117);
  // This read happens after the records were fetched, so its own entry is not among the four being
  // checked.
  EXPECT_EQ(read["firmware"], ReadJson("sim-1")["firmware"]);
  EXPECT_EQ(read["program"], "zemo-ctl");
  EXPECT_EQ(read["version"], ZEMO_VERSION_TEXT);
  EXPECT_FALSE(read["user"].get<std::string>().empty());
  EXPECT_FALSE(read["host"].get<std::string>().empty());
  EXPECT_EQ(read["values"].size(), 18u) << read["values"];
  EXPECT_EQ(read["values"]["ADRRS485QZ"], 10);
  // A read has no verdict, but the field must still be there as null: the record is const, and
  // looking up a missing key in a const JSON object does not create one.
  EXPECT_TRUE(read["verdict"].is_null());

  EXPECT_EQ(write["kind"], "write");
  EXPECT_EQ(write["verdict"], "verified");
  EXPECT_EQ(write["before"]["ADRRS485QZ"], 10);
  // Compared as JSON objects, so the order of the keys does not matter, only which settings were
  // sent and their values.
  EXPECT_EQ(write["sent"], json::parse(R"({"SPEEDRS485": 19200, "ADRRS485QZ": 234})"));
  EXPECT_EQ(write["saveAnswer"], 1);
  EXPECT_EQ(write["values"]["ADRRS485QZ"], 234);
  EXPECT_EQ(write["origin"], "profile " + profile);
  EXPECT_TRUE(write["restores"].is_null());

  EXPECT_EQ(records[1]["verdict"], "differs");
  EXPECT_EQ(records[1]["differing"], json::parse(R"(["ADRRS232"])"));
  EXPECT_EQ(records[0]["adapter"], "mute-1");
  EXPECT_EQ(records[0]["verdict"], "no answer");
  // The adapter never answered, so its serial number is unknown and only the name given on the
  // command line identifies it.
  EXPECT_TRUE(records[0]["serial"].is_null());
}

// A wrong profile written, then undone; then the configuration at a time,
// and that of a record. Each is judged by reading the adapter.
TEST_F(CtlJournal, RestoreWritesBackARecordedConfigurationAndRecordsARestore) {
  const auto sim = StartSim("sim", {"--set", "ADRRS485QZ=33", "--set", "POLLPERIODRS485=4000", "--set", "PROTOCOL485=8"});
  const json good = ReadJson("sim-1");
  ASSERT_EQ(Ctl({"write", Profile(kFullProfile), "sim-1"}).exit, 0);
  const json wrong = ReadJson("sim-1");
  ASSERT_NE(wrong, good);

  const Outcome undo = Ctl({"restore", "sim-1", "--before-last-write", "--json"});
  EXPECT_EQ(undo.exit, 0) << undo.err;
  EXPECT_EQ(ReadJson("sim-1"), good);
  std::vector<json> records = Records("sim-1");
  ASSERT_GE(records.size(), 5u); // read, write, read, restore, read
  const json &restore = records[1], &wrongWrite = records[3];
  EXPECT_EQ(restore["kind"], "restore");
  EXPECT_EQ(restore["restores"], wrongWrite["id"]);
  EXPECT_EQ(restore["verdict"], "verified");
  EXPECT_EQ(json::parse(undo.out)["restores"], wrongWrite["id"]);
  EXPECT_EQ(json::parse(undo.out)["restoresBefore"], true);
  EXPECT_EQ(restore["restoresBefore"], true);

  // At the wrong write's own time, its read-back was in force.
  const Outcome at = Ctl({"restore", "sim-1", "--at", wrongWrite["time"].get<std::string>()});
  EXPECT_EQ(at.exit, 0) << at.err;
  EXPECT_EQ(ReadJson("sim-1"), wrong);

  const Outcome record = Ctl({"restore", "sim-1", "--record", std::to_string(records.back()["id"].get<int>())});
  EXPECT_EQ(record.exit, 0) << record.err;
  EXPECT_NE(record.out.find("back to record #" + std::to_string(records.back()["id"].get<int>())), std::string::npos)
      << record.out;
  EXPECT_EQ(ReadJson("sim-1"), good);
  EXPECT_EQ(Records("sim-1")[1]["kind"], "restore");
  EXPECT_EQ(Records("sim-1")[1]["restoresBefore"], false);

  // Each restore's line in history says which configuration it went back to.
  Lines backTo;
  for (const std::string &line : SplitLines(Ctl({"history", "sim-1"}).out))
    if (line.find(" restore ") != std::string::npos)
      backTo.push_back(line.substr(line.rfind(", back to ")));
  const auto id = [](const json &record) { return std::to_string(record["id"].get<int>()); };
  EXPECT_EQ(backTo, (Lines{", back to record #" + id(records.back()), ", back to record #" + id(wrongWrite),
                           ", back to before write #" + id(wrongWrite)}));
}

// An undo after a write that changed nothing (an unchanged write is recorded
// too) undoes the last write that changed the adapter, and says which.
TEST_F(CtlJournal, RestoreBeforeLastWriteUndoesTheLastWriteThatChangedTheAdapter) {
  const auto sim = StartSim("sim");
  const json good = ReadJson("sim-1");
  const std::string profile = Profile(R"({"ADRRS485QZ": 99})");
  ASSERT_EQ(Ctl({"write", profile, "sim-1"}).exit, 0);
  const int changing = Records().front()["id"];
  ASSERT_EQ(Ctl({"write", profile, "sim-1"}).out, "sim-1                 2140117    unchanged\n");

  const Outcome undo = Ctl({"restore", "sim-1", "--before-last-write"});
  EXPECT_EQ(undo.exit, 0) << undo.err;
  EXPECT_TRUE(std::regex_match(undo.out, std::regex("sim-1 +2140117 +verified, back to before write #" +
                                                    std::to_string(changing) + " of \\S+Z, the last write that "
                                                    "changed it \\(1 later write changed nothing\\)\n")))
      << undo.out;
  EXPECT_EQ(ReadJson("sim-1"), good);

  const auto other = StartSim("other", {"--serial", "2140200"});
  ASSERT_EQ(Ctl({"write", Profile(R"({"ADRRS485QZ": 10})", "same.json"), "other-1"}).exit, 0);
  const Outcome nothing = Ctl({"restore", "other-1", "--before-last-write"});
  EXPECT_EQ(nothing.exit, 2);
  EXPECT_NE(nothing.err.find("the one write to serial number 2140200 in the journal changed nothing: nothing to "
                             "restore"),
            std::string::npos)
      << nothing.err;
}

// history says what a write changed from its values before and after, for
// every program's records: the window's Save sends all nineteen keys, and
// only what it changed is said; the keys sent stay in --json.
TEST_F(CtlJournal, HistorySaysWhatChangedFromTheValuesBeforeAndAfterNotTheKeysSent) {
  const auto sim = StartSim("sim");
  const json read = ReadJson("sim-1");
  const journal::Values before = Configuration(read);
  {
    const auto window = OpenJournal({"zemo-conf", "1.0.0.0"});
    ASSERT_TRUE(window);
    journal::Values shown = before; // the window's read has no PROTOCOL232
    std::erase_if(shown, [](const journal::Value &value) { return value.key == "PROTOCOL232"; });
    journal::WriteEntry save;
    save.adapter = "sim-1";
    save.serial = 2140117;
    save.before = shown;
    save.sent = Configuration(read, "ADRRS485QZ", 77);
    save.saveAnswer = 1;
    save.readBack = shown;
    std::ranges::find(save.readBack, "ADRRS485QZ", &journal::Value::key)->value = 77;
    ASSERT_TRUE(window->RecordWrite(save));
    save.sent = Configuration(read, "ADRRS485QZ", 78); // killed before its outcome
    ASSERT_TRUE(window->BeginWrite(save).record);
  }
  Lines said;
  for (const std::string &line : SplitLines(Ctl({"history", "sim-1", "--limit", "2"}).out))
    said.push_back(line.substr(line.find("zemo-conf 1.0.0.0)  ") + 20));
  EXPECT_EQ(said, (Lines{"interrupted, outcome unknown, was to change ADRRS485QZ 10 -> 78",
                         "verified, changed ADRRS485QZ 10 -> 77"}));
  const json save = Records("sim-1")[1];
  EXPECT_EQ(save["sent"].size(), before.size());
  EXPECT_EQ(save["changed"], json::parse(R"([{"key": "ADRRS485QZ", "from": 10, "to": 77}])"));
  EXPECT_EQ(save["wasToChange"], json::array());
}

// Values an adapter held of its own that no profile may give (a poll period
// under a second, a flag of 7) are no mistake of a profile: they are written
// back as they were.
TEST_F(CtlJournal, RestoreWritesBackWhatTheAdapterHeldEvenOutsideAProfilesRanges) {
  const auto sim =
      StartSim("sim", {"--set", "POLLPERIODRS485=500", "--set", "POLLPERIODRS232=0", "--set", "FIXWEIGHTIB=7"});
  const json held = ReadJson("sim-1");
  const std::string profile = Profile(R"({"POLLPERIODRS485": 5000, "POLLPERIODRS232": 5000, "FIXWEIGHTIB": 1})");
  ASSERT_EQ(Ctl({"write", profile, "sim-1"}).exit, 0);
  ASSERT_NE(ReadJson("sim-1"), held);

  const Outcome undo = Ctl({"restore", "sim-1", "--before-last-write"});
  EXPECT_EQ(undo.exit, 0) << undo.err;
  EXPECT_NE(undo.out.find("2140117    verified, back to before write #"), std::string::npos) << undo.out;
  EXPECT_EQ(ReadJson("sim-1"), held);
}

// A record that lacks a key, or has no value of it, cannot bring it back:
// each is named with why, the rest is written, and the exit code is 3; a
// second restore, with nothing left to write, is still no success. The
// journal calls neither verified: each names the keys it did not restore.
TEST_F(CtlJournal, RestoreNamesEachKeyItCannotRestoreAndExitsThree) {
  const auto sim = StartSim("sim");
  journal::Values recorded = Configuration(ReadJson("sim-1"), "ADRRS485QZ", 77);
  std::erase_if(recorded, [](const journal::Value &value) { return value.key == "PROTOCOL232"; });
  std::ranges::find(recorded, "PARITYRS232", &journal::Value::key)->value = std::nullopt;
  std::int64_t id = 0;
  {
    const auto journal = OpenJournal();
    ASSERT_TRUE(journal);
    id = journal->RecordRead({std::nullopt, "sim-1", 2140117, "ZEMO-2.14", recorded}).value.value_or(0);
  }
  const std::string record = "record #" + std::to_string(id);
  const Outcome restore = Ctl({"restore", "sim-1", "--record", std::to_string(id)});
  EXPECT_EQ(restore.exit, 3) << restore.err;
  EXPECT_TRUE(restore.out.starts_with("sim-1                 2140117    not restored: PARITYRS232 PROTOCOL232 (the rest "
                                      "verified), back to " + record + " of "))
      << restore.out;
  EXPECT_EQ(SplitLines(restore.err),
            (Lines{"zemo-ctl: sim-1: PARITYRS232 not restored: no answer to its query in " + record,
                   "zemo-ctl: sim-1: PROTOCOL232 not restored: not known in " + record}));
  EXPECT_EQ(ReadJson("sim-1")["ADRRS485QZ"], 77);

  const Outcome again = Ctl({"restore", "sim-1", "--record", std::to_string(id), "--json"});
  EXPECT_EQ(again.exit, 3) << again.err;
  const json object = json::parse(again.out);
  EXPECT_EQ(object["verified"], false);
  EXPECT_EQ(object["unchanged"], false);
  const json notRestored{{{"key", "PARITYRS232"}, {"why", "no answer to its query in " + record}},
                         {{"key", "PROTOCOL232"}, {"why", "not known in " + record}}};
  EXPECT_EQ(object["notRestored"], notRestored);
  EXPECT_EQ(object["restores"], id);

  Lines restores;
  for (const std::string &line : SplitLines(Ctl({"history", "sim-1"}).out))
    if (line.find(" restore ") != std::string::npos)
      restores.push_back(line.substr(line.find(")  ") + 1)); // after who recorded it
  const std::string back = ", back to record #" + std::to_string(id);
  EXPECT_EQ(restores, (Lines{"  not all restored (PARITYRS232 PROTOCOL232), nothing changed" + back,
                             "  not all restored (PARITYRS232 PROTOCOL232), changed ADRRS485QZ 10 -> 77" + back}));
  for (const json &write : Records("sim-1"))
    if (write["kind"] == "restore") {
      EXPECT_EQ(write["verdict"], "not all restored") << write;
      EXPECT_EQ(write["notRestored"], json({"PARITYRS232", "PROTOCOL232"})) << write;
    }
}

// The time history shows for a record, given to --at, means that record,
// though another was recorded earlier in the same second.
TEST_F(CtlJournal, RestoreAtTheTimeHistoryShowsBringsBackThatRecord) {
  const auto sim = StartSim("sim");
  const json held = ReadJson("sim-1");
  const journal::TimePoint second = std::chrono::floor<std::chrono::seconds>(Now() - 1h);
  std::int64_t first = 0;
  {
    const auto journal = OpenJournal();
    ASSERT_TRUE(journal);
    for (const std::uint32_t address : {41u, 42u}) {
      const journal::TimePoint at = second + (address == 41 ? 200ms : 700ms);
      const auto id = journal->RecordRead({at, "sim-1", 2140117, "ZEMO-2.14", Configuration(held, "ADRRS485QZ", address)});
      ASSERT_TRUE(id) << id.error;
      first = first ? first : *id.value;
    }
  }
  std::string shown;
  for (const std::string &line : SplitLines(Ctl({"history"}).out))
    if (line.starts_with("#" + std::to_string(first) + " "))
      std::istringstream(line) >> shown >> shown; // the id, then the time
  ASSERT_FALSE(shown.empty());

  const Outcome at = Ctl({"restore", "sim-1", "--at", shown});
  EXPECT_EQ(at.exit, 0) << at.err;
  EXPECT_NE(at.out.find("back to record #" + std::to_string(first) + " of " + shown), std::string::npos) << at.out;
  EXPECT_EQ(ReadJson("sim-1")["ADRRS485QZ"], 41);
}

// Nothing to restore, or no journal to restore from: exit 2, nothing sent.
TEST_F(CtlJournal, RestoreRefusesWhatItCannotLookUpAndSendsNothing) {
  const auto sim = StartSim("sim", {}, 2);
  // Only the second adapter is read. The first, 2140117, thus has neither a write nor a
  // configuration to go back to, while record #1 exists but belongs to another serial number.
  ASSERT_EQ(Ctl({"read", "sim-2"}).exit, 0); // record #1, of 2140118
  struct Case {
    std::vector<std::string> options;
    const char *journal; // ZEMO_JOURNAL, or none: the test's
    std::string error;
  } cases[] = {
      {{"--before-last-write"}, nullptr, "no write to serial number 2140117 is in the journal"},
      {{"--at", "2000-01-01"}, nullptr, "no configuration of serial number 2140117 at or before 2000-01-01T00:00:00Z"},
      {{"--at", "yesterday"}, nullptr, "--at yesterday: not a time"},
      {{"--record", "999"}, nullptr, "no record #999 in the journal"},
      {{"--record", "1"}, nullptr, "record #1 is of serial number 2140118, not of adapter sim-1"},
      {{}, nullptr, "restore needs one of --before-last-write, --at TIME or --record N"},
      {{"--record", "1"}, "off", "the journal is off"},
  };
  for (const Case &c : cases) {
    const ScopedEnv journal("ZEMO_JOURNAL", c.journal ? c.journal : m_journalPath.c_str());
    std::vector<std::string> arguments{"restore", "sim-1"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Outcome run = Ctl(arguments);
    EXPECT_EQ(run.exit, 2) << c.error;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    // An exit code of 2 alone would not show that the refusal came before anything was set on the
    // adapter.
    EXPECT_EQ(Sets("sim"), Lines{}) << c.error;
  }
}

// Newest first, one line a record, filtered by name or serial number,
// bounded; it needs no adapter.
TEST_F(CtlJournal, HistoryListsNewestFirstFilteredAndBounded) {
  {
    const auto sim = StartSim("sim", {}, 2);
    ASSERT_EQ(Ctl({"read", "sim-1"}).exit, 0);
    ASSERT_EQ(Ctl({"read", "sim-2"}).exit, 0);
    ASSERT_EQ(Ctl({"write", Profile(R"({"ADRRS485QZ": 99})"), "sim-1"}).exit, 0);
  }
  const Outcome all = Ctl({"history"});
  EXPECT_EQ(all.exit, 0) << all.err;
  const Lines lines = SplitLines(all.out);
  ASSERT_EQ(lines.size(), 3u) << all.out;
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z +)", who = R"( +\S+@\S+ \(as claimed; zemo-ctl \S+\))";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("#3 +" + time + "write +sim-1 +2140117" + who +
                                                    "  verified, changed ADRRS485QZ 10 -> 99")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("#2 +" + time + "read +sim-2 +2140118" + who))) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("#1 ")) << lines[2];

  struct Case {
    std::vector<std::string> arguments;
    std::vector<int> ids;
  } cases[] = {{{"sim-2"}, {2}}, {{"2140117"}, {3, 1}}, {{"--limit", "1"}, {3}}, {{"sim-9"}, {}}};
  for (const Case &c : cases) {
    std::vector<std::string> arguments{"history", "--json"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Outcome run = Ctl(arguments);
    EXPECT_EQ(run.exit, 0) << run.err;
    std::vector<int> ids;
    for (const std::string &line : SplitLines(run.out)) {
      const ordered_json record = ordered_json::parse(line); // in the order given
      ids.push_back(record["id"]);
      std::string keys;
      for (const auto &item : record.items())
        keys += (keys.empty() ? "" : " ") + item.key();
      EXPECT_EQ(keys, "id time kind adapter serial firmware user userClaimed host program version verdict values "
                            "before sent changed wasToChange saveAnswer differing notRestored origin restores "
                            "restoresBefore");
    }
    EXPECT_EQ(ids, c.ids) << c.arguments[0];
  }
  for (const char *limit : {"0", "10001", "many"})
    EXPECT_EQ(Ctl({"history", "--limit", limit}).exit, 2) << limit;
}

// A journal that cannot be written changes nothing of the adapter work: the
// same lines, the same exit code, one line said per run; off, not a word.
TEST_F(CtlJournal, AJournalThatCannotBeWrittenIsSaidOnceAndChangesNothingElse) {
  const auto sim = StartSim("sim", {}, 2);
  const std::string refused = m_data / "a-folder";
  // A folder stands where the journal file should be, so SQLite cannot open it as a database.
  ASSERT_EQ(mkdir(refused.c_str(), 0700), 0);
  const std::string profile = Profile(R"({"ADRRS485QZ": 99})");
  const std::string written = "sim-1                 2140117    verified\nsim-2                 2140118    verified\n";
  {
    const ScopedEnv journal("ZEMO_JOURNAL", refused.c_str());
    // With two adapters there are two records to lose, so a single line on the error output shows
    // that the complaint is made per run and not per record.
    const Outcome write = Ctl({"write", profile, "--all"});
    EXPECT_EQ(write.exit, 0);
    EXPECT_EQ(write.out, written);
    const Lines said = SplitLines(write.err);
    ASSERT_EQ(said.size(), 1u) << write.err;
    EXPECT_TRUE(said[0].starts_with("zemo-ctl: the journal could not be written: SQLite journal " + refused)) << said[0];
    // History has nothing to show without the journal, so here the same fault is an error, unlike
    // for the write.
    EXPECT_EQ(Ctl({"history"}).exit, 2);
  }
  const ScopedEnv off("ZEMO_JOURNAL", "off");
  const Outcome write = Ctl({"write", Profile(R"({"ADRRS485QZ": 98})"), "--all"});
  EXPECT_EQ(write.exit, 0);
  EXPECT_EQ(write.err, "");
  EXPECT_EQ(Ctl({"read", "--all"}).err, "");
}

// No piece of a password on standard error, whatever the journal's string,
// and the adapter is read all the same. No server listens in the socket
// folder named: a string that can be read gives a journal whose record
// waits, named at the run's end without a piece of it either.
TEST_F(CtlJournal, NoPieceOfAPasswordIsSaid) {
  const auto sim = StartSim("sim");
  const std::string nowhere = m_data / "no-server";
  ASSERT_EQ(mkdir(nowhere.c_str(), 0700), 0);
  struct Case {
    std::string location, secret;
    bool opened; // read as meant: a journal whose record waits
  };
  const std::vector<Case> cases{
      {"postgresql://zemo:Pa55/w0rdTail@db.example/zemo", "Pa55/w0rdTail", false},
      {"postgresql://zemo:Pa55@w0rdTail@db.example/zemo", "Pa55@w0rdTail", false},
      {"host=" + nowhere + " password=Pa55 w0rdTail", "Pa55 w0rdTail", false},
      {"host=" + nowhere + " user=Pa55w0rd password=Pa55w0rd dbname=zemo", "Pa55w0rd", true},
  };
  for (const Case &c : cases) {
    const ScopedEnv journal("ZEMO_JOURNAL", c.location.c_str());
    const Outcome read = Ctl({"read", "sim-1"});
    EXPECT_EQ(read.exit, 0) << c.location;
    EXPECT_NE(read.out.find("SNUMBER          2140117\n"), std::string::npos) << read.out;
    const Lines said = SplitLines(read.err);
    ASSERT_EQ(said.size(), c.opened ? 2u : 1u) << read.err;
    EXPECT_TRUE(said[0].starts_with("zemo-ctl: the journal could not be written: PostgreSQL journal")) << said[0];
    if (c.opened) {
      EXPECT_TRUE(said[1].starts_with("zemo-ctl: not recorded in PostgreSQL journal")) << said[1];
    }
    for (const std::string &line : said) {
      EXPECT_EQ(zemo::journal::test::PieceIn(line, c.secret), "") << line;
      EXPECT_EQ(line.find("***"), std::string::npos) << line;
    }
  }
}

// A journal named by a host name whose name server never answers: the run
// says so within the journal's bound, and the write goes on as ever; its
// records, tried again at the run's end, are named. Before, the resolver
// held each run before it touched the adapter.
TEST_F(CtlJournal, ANameServerThatNeverAnswersHoldsNoRun) {
  const auto sim = StartSim("sim");
  const ScopedEnv journal("ZEMO_JOURNAL", "postgresql://zemo@db.example/zemo");
  m_prefix = {IN_SILENT_DNS_PATH};
  const Outcome write = Ctl({"write", Profile(R"({"ADRRS485QZ": 99})"), "sim-1"});
  if (write.exit == 77)
    GTEST_SKIP() << write.err;
  EXPECT_EQ(write.exit, 0) << write.err;
  EXPECT_EQ(write.out, "sim-1                 2140117    verified\n");
  EXPECT_EQ(write.err, "zemo-ctl: the journal could not be written: PostgreSQL journal zemo on db.example as zemo did "
                       "not answer within 2 s; the records wait in memory and are written when it answers\n"
                       "zemo-ctl: not recorded in PostgreSQL journal zemo on db.example as zemo: sim-1 2140117 write, "
                       "sim-1 2140117 outcome of its write\n");
}

// The journal is opened while the adapter is opened and read: the whole read
// reaches the adapter while the journal's first connection still waits for
// its server's answer (before, the adapter was touched only once the journal
// had given up, after its bound). Its failure is said once, and the record
// waiting is named.
TEST_F(CtlJournal, TheAdapterIsReadWhileTheJournalIsBeingOpened) {
  const auto sim = StartSim("sim");
  zemo::journal::test::SilentServer silent;
  const std::string location = "host=127.0.0.1 port=" + std::to_string(silent.port()) + " dbname=zemo user=tech";
  const ScopedEnv journal("ZEMO_JOURNAL", location.c_str());
  Running running = Launch({"read", "sim-1"});
  EXPECT_TRUE(WaitUntil([&] { return !Log("sim").empty() && Log("sim").back() == "PROTOCOL232=?;"; })); // its last query
  EXPECT_TRUE(silent.FirstClientWaits()); // the journal's first try
  const Outcome read = Finish(running);
  EXPECT_EQ(read.exit, 0) << read.err;
  EXPECT_NE(read.out.find("SNUMBER          2140117\n"), std::string::npos) << read.out;
  const Lines said = SplitLines(read.err);
  ASSERT_EQ(said.size(), 2u) << read.err;
  EXPECT_TRUE(said[0].starts_with("zemo-ctl: the journal could not be written: PostgreSQL journal")) << said[0];
  EXPECT_EQ(said[1], "zemo-ctl: not recorded in PostgreSQL journal zemo on 127.0.0.1:" + std::to_string(silent.port()) +
                         " as tech: sim-1 2140117 read");
}

// Ctrl-C while the journal is still being opened is the run's stop, as at
// any other moment: the write that waits for its record is not started, and
// zemo-ctl ends as stopped (before, the signal reached the thread opening
// the journal and ended the process there).
TEST_F(CtlJournal, ACtrlCWhileTheJournalIsBeingOpenedStopsTheRun) {
  const auto sim = StartSim("sim");
  zemo::journal::test::SilentServer silent;
  const std::string location = "host=127.0.0.1 port=" + std::to_string(silent.port()) + " dbname=zemo user=tech";
  const ScopedEnv journal("ZEMO_JOURNAL", location.c_str());
  Running running = Launch({"write", Profile(R"({"ADRRS485QZ": 99})"), "sim-1"});
  EXPECT_TRUE(WaitUntil([&] { return !Log("sim").empty(); })); // the adapter is read: the run watches for Ctrl-C
  EXPECT_TRUE(silent.FirstClientWaits());
  kill(running.pid, SIGINT);
  const Outcome write = Finish(running);
  EXPECT_EQ(write.exit, 130) << write.err;
  EXPECT_EQ(write.out, "sim-1                 -          not started\n");
  EXPECT_TRUE(write.err.starts_with("zemo-ctl: stopping: ")) << write.err;
  EXPECT_EQ(std::ranges::count_if(Log("sim"), IsSetCommand), 0);
}

// PostgreSQL's client library is loaded only for a journal that names a
// database: not for an SQLite journal, nor for none (the dynamic linker's
// own account of what it loads, LD_DEBUG=files).
TEST_F(CtlJournal, LibpqIsLoadedOnlyForAPostgresqlJournal) {
  const auto sim = StartSim("sim");
  const std::string nowhere = m_data / "no-server";
  ASSERT_EQ(mkdir(nowhere.c_str(), 0700), 0);
  const struct {
    std::string location;
    bool libpq;
  } cases[] = {{m_journalPath, false}, {"off", false}, {"host=" + nowhere + " dbname=zemo", true}};
  for (const auto &c : cases) {
    const ScopedEnv journal("ZEMO_JOURNAL", c.location.c_str());
    const ScopedEnv debug("LD_DEBUG", "files");
    const Outcome read = Ctl({"read", "sim-1"});
    EXPECT_EQ(read.exit, 0) << c.location << read.err;
    EXPECT_EQ(read.err.find("file=libpq.so") != std::string::npos, c.libpq) << c.location;
  }
}

// zemo-ctl takes the PostgreSQL store only from beside itself, and only its
// own: where it is missing (a build without libpq), a link, or a file
// others may change, a journal that names a database is refused saying why,
// never taken for a file; an SQLite journal works all the same.
TEST_F(CtlJournal, APostgresqlJournalWhoseStoreIsNotBesideTheProgramIsRefusedSayingWhy) {
  const std::filesystem::path built = ZEMO_CTL_PATH, alone = m_data / "alone";
  ASSERT_EQ(mkdir(alone.c_str(), 0700), 0);
  std::filesystem::copy_file(built, alone / "zemo-ctl");
  m_ctl = alone / "zemo-ctl";
  const std::filesystem::path module = alone / "libzemo-journal-pg.so",
                              builtModule = built.parent_path() / "libzemo-journal-pg.so";
  const std::string nowhere = m_data / "no-server";
  ASSERT_EQ(mkdir(nowhere.c_str(), 0700), 0);
  const std::string database = "host=" + nowhere + " dbname=zemo";
  const auto copy = [&](mode_t mode) {
    std::filesystem::copy_file(builtModule, module);
    chmod(module.c_str(), mode);
  };
  const struct {
    const char *name;
    std::function<void()> place;
    std::string why; // empty: loaded
  } cases[] = {
      {"missing", [] {}, module.string() + ": No such file or directory"},
      {"a link", [&] { std::filesystem::create_symlink(builtModule, module); }, module.string() + " is a symbolic link"},
      {"changeable by others", [&] { copy(0666); }, module.string() + " can be changed by others (mode 0666)"},
      {"the tool's own", [&] { copy(0755); }, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(module);
    c.place();
    const ScopedEnv journal("ZEMO_JOURNAL", database.c_str());
    const Outcome history = Ctl({"history"});
    EXPECT_EQ(history.exit, 2);
    if (c.why.empty()) {
      EXPECT_TRUE(history.err.starts_with("zemo-ctl: PostgreSQL journal zemo on " + nowhere + " cannot be reached"))
          << history.err;
    } else {
      EXPECT_EQ(history.err, "zemo-ctl: the journal cannot be opened: PostgreSQL journal refused: its store cannot be "
                             "loaded (" + c.why + "); unset ZEMO_JOURNAL for the default file, or set it to the path "
                             "of an SQLite file\n");
    }
  }
  EXPECT_EQ(Ctl({"history"}).err, "zemo-ctl: no record in SQLite journal " + m_journalPath + "\n");
}

// Eight zemo-ctl at once, four writing and four reading, three rounds, into
// one SQLite journal: every record is there.
TEST_F(CtlJournal, EightProgramsAtOnceLoseNoRecord) {
  const auto box = StartSim("box", {}, 8);
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    const std::string profile = Profile("{\"ADRRS485QZ\": " + std::to_string(40 + round) + "}");
    std::vector<Running> running;
    for (int i = 1; i <= 8; ++i) {
      const std::string adapter = "box-" + std::to_string(i);
      running.push_back(i <= 4 ? Launch({"write", profile, adapter}, false, adapter)
                               : Launch({"read", adapter}, false, adapter));
    }
    for (Running &run : running) {
      const Outcome outcome = Finish(run);
      EXPECT_EQ(outcome.exit, 0) << outcome.err;
      EXPECT_EQ(outcome.err, "");
    }
  }
  const std::vector<json> records = Records();
  ASSERT_EQ(records.size(), 8u * kRounds);
  std::map<std::string, int> kinds;
  for (const json &record : records)
    ++kinds[record["kind"].get<std::string>() + " " + record["adapter"].get<std::string>()];
  for (int i = 1; i <= 8; ++i)
    EXPECT_EQ(kinds[(i <= 4 ? "write box-" : "read box-") + std::to_string(i)], kRounds) << i;
  for (const json &record : records) // each write with its outcome
    EXPECT_EQ(record["verdict"], record["kind"] == "write" ? json("verified") : json(nullptr)) << record;
  // In one chain: a write's outcome is a record of its own.
  const Outcome verified = Ctl({"journal", "verify", "--json"});
  EXPECT_EQ(verified.exit, 0) << verified.out << verified.err;
  const json found = json::parse(verified.out);
  EXPECT_EQ(found["holds"], true) << found;
  EXPECT_EQ(found["records"], 8 * kRounds + 4 * kRounds);
}

// journal verify proves every record, and names the first that an edit past
// the journal changed, or left unreadable; status says where the
// journal is and how many records it holds. The journal's own file is the
// user's: the user could rewrite it, and verify says so.
TEST_F(CtlJournal, JournalVerifyNamesTheFirstRecordEditedPastTheJournal) {
  const auto sim = StartSim("sim");
  ASSERT_EQ(Ctl({"read", "sim-1"}).exit, 0);
  ASSERT_EQ(Ctl({"write", Profile(R"({"ADRRS485QZ": 77})"), "sim-1"}).exit, 0);
  ASSERT_EQ(Ctl({"read", "sim-1"}).exit, 0);
  const Outcome holds = Ctl({"journal", "verify"});
  EXPECT_EQ(holds.exit, 0) << holds.err;
  const std::regex whole("^SQLite journal .*: all 4 records #1 to #4 hold\nthe chain's head: #4 ([0-9a-f]{64})\n$");
  std::smatch head;
  EXPECT_TRUE(std::regex_match(holds.out, head, whole)) << holds.out;
  EXPECT_NE(holds.err.find("warning: "), std::string::npos) << holds.err;
  const Outcome status = Ctl({"journal", "status"});
  EXPECT_EQ(status.exit, 0) << status.err;
  EXPECT_NE(status.out.find("schema:   version 5\nrecords:  4, the last #4 " + head[1].str()), std::string::npos)
      << status.out;

  struct Case {
    std::string sql, said;
  };
  for (const Case &c : {Case{"UPDATE records SET sent_values = replace(sent_values, '77', '78') WHERE id = 2",
                             "record #2 was changed after it was appended: its columns do not give its hash; before "
                             "it, record #1 holds"},
                        Case{"UPDATE records SET hash = 'x' WHERE id = 1",
                             "record #1 cannot be read: its hash, or the one before it, is not 64 hexadecimal "
                             "digits"}}) {
    sqlite3 *editor = nullptr; // as the sqlite3 tool would (the journal's tests use the tool)
    ASSERT_EQ(sqlite3_open(m_journalPath.c_str(), &editor), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(editor, c.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(editor);
    sqlite3_close(editor);
    const Outcome found = Ctl({"journal", "verify"});
    EXPECT_EQ(found.exit, 3) << found.err;
    EXPECT_NE(found.out.find(c.said), std::string::npos) << found.out;
  }
  const json found = json::parse(Ctl({"journal", "verify", "--json"}).out);
  EXPECT_EQ(found["holds"], false);
  EXPECT_EQ(found["fault"], json({{"kind", "unreadable"}, {"record", 1}, {"said", found["fault"]["said"]}}));
  EXPECT_EQ(found["records"], 0);
}

// What a run's journal holds of each adapter: the newest write records
// after `after`, by adapter, as "verdict".
std::map<std::string, std::vector<std::string>> WritesAfter(const std::vector<json> &records, int after) {
  std::map<std::string, std::vector<std::string>> writes;
  for (const json &record : records)
    if (record["id"].get<int>() > after && record["kind"] != "read")
      writes[record["adapter"]].push_back(record["verdict"]);
  return writes;
}

int NewestId(const std::vector<json> &records) { return records.empty() ? 0 : records.front()["id"].get<int>(); }

// A hang-up and a reader of the output gone stop a write as the first Ctrl-C
// does: every adapter started is finished, saved, read back and recorded,
// what can be said is said (on standard error when standard output is
// gone), and the exit code says it was stopped. A reader gone before any
// adapter was changed leaves each one untouched.
TEST_F(CtlJournal, AHangUpOrAClosedOutputStopsAWriteAsCtrlCDoes) {
  const auto box = StartSim("box", {"--delay", "100"}, 4);
  int address = 100;
  const Lines all{"box-1", "box-2", "box-3", "box-4"};
  const std::string stopping =
      "stopping: no further adapter is started; each one being written is finished, saved and read back first";
  const struct {
    const char *name;
    int signal;         // else the pipe is closed
    bool closedAtStart; // the pipe closed before zemo-ctl runs (| head -c 0)
    std::string said;
  } runs[] = {
      {"SIGHUP", SIGHUP, false, "zemo-ctl: the terminal hung up: " + stopping + "\n"},
      {"closed pipe", 0, false, "zemo-ctl: standard output was closed: " + stopping + "; the results follow here\n"},
      {"pipe closed at once", 0, true, "zemo-ctl: standard output was closed: " + stopping + "; the results follow here\n"},
  };
  for (const auto &r : runs) {
    SCOPED_TRACE(r.name);
    const std::string path = FullProfile(++address);
    const int recorded = NewestId(Records());
    const std::size_t before = Log("box").size();
    const auto sent = [&](const std::string &name) { return SentSince(before, name); };
    Running running = Launch({"write", path, "--all"}, false, "", r.signal == 0);
    if (!r.closedAtStart) {
      EXPECT_TRUE(WaitUntil([&] {
        return std::ranges::all_of(all, [&](const std::string &name) { return std::ranges::any_of(sent(name), IsSetCommand); });
      }));
    }
    if (r.signal)
      kill(running.pid, r.signal);
    else
      running.pipe = qzusb::UniqueFd(-1); // the reader goes
    const Outcome run = Finish(running);
    EXPECT_EQ(run.exit, 130);

    Lines lines;
    for (const std::string &name : all) {
      const Lines commands = sent(name);
      if (r.closedAtStart) {
        EXPECT_EQ(std::ranges::count_if(commands, IsSetCommand), 0) << name;
        lines.push_back(name + "                 -          not started");
        continue;
      }
      EXPECT_EQ(std::ranges::count(commands, "SAVECFG=1;"), 1) << name;
      EXPECT_EQ(commands.back(), "PROTOCOL232=?;") << name << " was not read back to its last key";
      lines.push_back(name + "                 " + std::to_string(2140117 + (name.back() - '1')) + "    verified");
    }
    std::string results;
    for (const std::string &line : lines)
      results += line + "\n";
    const std::string end = r.closedAtStart ? "zemo-ctl: interrupted: box-1, box-2, box-3, box-4 not started; every "
                                              "adapter started was finished\n"
                                            : "zemo-ctl: interrupted: every adapter had started, and each was finished\n";
    if (r.signal) {
      EXPECT_EQ(run.out, results);
      EXPECT_EQ(run.err, r.said + end);
    } else {
      EXPECT_EQ(run.err, r.said + results + end);
    }
    std::map<std::string, std::vector<std::string>> expected;
    for (const std::string &name : all)
      expected[name] = {"verified"};
    if (r.closedAtStart) { // an adapter read before the stop came is recorded so, nothing sent
      for (const auto &[name, verdicts] : WritesAfter(Records(), recorded))
        EXPECT_EQ(verdicts, std::vector<std::string>{"interrupted"}) << name;
    } else {
      EXPECT_EQ(WritesAfter(Records(), recorded), expected);
    }
  }
}

// kill -9 (or a power cut) at any moment of a write: every adapter that was
// sent a set command has its write in the journal, with what it held before;
// one cut short is "interrupted, outcome unknown" in history and report, and
// restore --before-last-write undoes it.
TEST_F(CtlJournal, AKillAtAnyMomentOfAWriteLeavesARecordOfEveryWriteThatSentAnything) {
  const auto box = StartSim("box", {"--delay", "20"}, 2);
  int address = 100;
  // The moment of the kill: after box-1 got so many set commands (some are
  // not sent again, the run before having left them), or its save.
  for (const std::size_t commands : {std::size_t{1}, std::size_t{10}, std::size_t{0}}) {
    SCOPED_TRACE(commands ? std::to_string(commands) + " commands" : "the save");
    const std::string path = FullProfile(++address);
    const int recorded = NewestId(Records());
    const std::size_t before = Log("box").size();
    const auto since = [&](const std::string &name) { return SentSince(before, name); };
    const auto sent = [&](const std::string &name) {
      return static_cast<std::size_t>(std::ranges::count_if(since(name), IsSetCommand));
    };
    Running running = Launch({"write", path, "--all"});
    EXPECT_TRUE(WaitUntil([&] {
      return commands ? sent("box-1") >= commands : std::ranges::count(since("box-1"), "SAVECFG=1;") > 0;
    }));
    kill(running.pid, SIGKILL);
    Finish(running);

    const std::map<std::string, std::vector<std::string>> writes = WritesAfter(Records(), recorded);
    for (const std::string name : {"box-1", "box-2"})
      if (sent(name) > 0) {
        EXPECT_EQ(writes.count(name), 1u) << name << " was sent " << sent(name) << " commands and has no record";
      }
    ASSERT_EQ(writes.count("box-1"), 1u);
    EXPECT_EQ(writes.at("box-1"), std::vector<std::string>{"interrupted, outcome unknown"});
  }
  // The last write of box-1 was killed after its save, before its read-back.
  const Outcome history = Ctl({"history", "box-1", "--limit", "1"});
  EXPECT_TRUE(std::regex_search(history.out, std::regex("write +box-1 +2140117 .*  interrupted, outcome unknown, "
                                                        "was to change .*ADRRS485QZ")))
      << history.out;
  const Lines report = SplitLines(Ctl({"report"}).out);
  ASSERT_GE(report.size(), 2u);
  EXPECT_TRUE(report[0].starts_with("box-1 ") && report[0].ends_with("  interrupted, outcome unknown")) << report[0];
  EXPECT_TRUE(report[1].starts_with(" before it: SPEEDRS485=")) << report[1];
  const json killed = Records("box-1").front();
  ASSERT_EQ(killed["before"].size(), 18u) << killed;
  const Outcome restore = Ctl({"restore", "box-1", "--before-last-write"});
  EXPECT_EQ(restore.exit, 0) << restore.err;
  const json restored = json::parse(Ctl({"read", "box-1", "--json"}).out);
  for (const auto &[key, value] : killed["before"].items())
    EXPECT_EQ(restored[key], value) << key;
}

// A second Ctrl-C after the saves stops at once, before the read-back: each
// adapter, "stopped: saved, not read back", has its write in the journal.
TEST_F(CtlJournal, ASecondCtrlCAfterTheSavesLeavesEachWriteRecorded) {
  const auto box = StartSim("box", {"--delay", "100"}, 3);
  const Lines all{"box-1", "box-2", "box-3"};
  Running running = Launch({"write", Profile(kFullProfile), "--all"});
  // Each save answered: the read-back has begun.
  EXPECT_TRUE(WaitUntil([&] {
    const Lines log = Log("box");
    return std::ranges::all_of(all, [&](const std::string &name) {
      const Lines commands = CommandsOf(log, name);
      const auto save = std::ranges::find(commands, "SAVECFG=1;");
      return save != commands.end() && save + 1 != commands.end();
    });
  }));
  kill(running.pid, SIGINT);
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(ErrPath()).find("stopping") != std::string::npos; }));
  kill(running.pid, SIGINT);
  const Outcome run = Finish(running);
  EXPECT_EQ(run.exit, 130);
  for (const std::string &line : SplitLines(run.out))
    EXPECT_TRUE(line.ends_with("stopped: saved, not read back")) << line;
  std::map<std::string, std::vector<std::string>> expected;
  for (const std::string &name : all)
    expected[name] = {"interrupted, outcome unknown"};
  EXPECT_EQ(WritesAfter(Records(), 0), expected);
}

// The journal held by another writer past its bound during write --all: the
// records wait in memory and are written once it answers, within the run;
// held to the end, each one not written is named. Neither changes a line
// nor the exit code.
TEST_F(CtlJournal, ARecordTheJournalDidNotTakeIsWrittenWhenItAnswersOrNamed) {
  const auto box = StartSim("box", {"--delay", "20"}, 2);
  ASSERT_EQ(Ctl({"read", "box-1"}).exit, 0); // the journal made: #1
  const std::string where = "SQLite journal " + m_journalPath;
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released" : "held");
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(m_journalPath.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const int recorded = NewestId(Records());
    Running running = Launch({"write", FullProfile(released ? 50 : 51), "--all"});
    if (released) {
      EXPECT_TRUE(WaitUntil([&] { return ReadFile(ErrPath()).find("could not be written") != std::string::npos; }));
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    const Outcome run = Finish(running);
    sqlite3_close(other);
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.out, "box-1                 2140117    verified\nbox-2                 2140118    verified\n");
    const Lines said = SplitLines(run.err);
    ASSERT_EQ(said.size(), 2u) << run.err;
    EXPECT_TRUE(said[0].starts_with("zemo-ctl: the journal could not be written: " + where + " did not answer within 2 s") ||
                said[0].starts_with("zemo-ctl: the journal could not be written: " + where +
                                    " could not be written or read within 2 s: database is locked"))
        << said[0];
    EXPECT_TRUE(said[0].ends_with("; the record waits in memory and is written when the journal answers")) << said[0];
    if (released) {
      EXPECT_EQ(said[1], "zemo-ctl: the journal answered again: every record of this run is in " + where);
    } else { // in the order given, which the two adapters' threads make
      const std::string named = "zemo-ctl: not recorded in " + where + ": ";
      ASSERT_TRUE(said[1].starts_with(named)) << said[1];
      Lines items;
      for (std::size_t at = named.size(), end; at < said[1].size(); at = end + 2) {
        end = std::min(said[1].find(", ", at), said[1].size());
        items.push_back(said[1].substr(at, end - at));
      }
      std::ranges::sort(items);
      EXPECT_EQ(items, (Lines{"box-1 2140117 outcome of its write", "box-1 2140117 write",
                              "box-2 2140118 outcome of its write", "box-2 2140118 write"}));
    }
    std::map<std::string, std::vector<std::string>> expected;
    if (released)
      expected = {{"box-1", {"verified"}}, {"box-2", {"verified"}}};
    EXPECT_EQ(WritesAfter(Records(), recorded), expected);
  }
}

} // namespace
