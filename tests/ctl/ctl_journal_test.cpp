// zemo-ctl and the journal: what read, write and restore record, and history,
// restore and report, against zemo-sim with a journal of the test's own.
#include <map>
#include <regex>

#include "Journal.h"
#include "ctl_support.h"
#include "secret_pieces.h"

namespace {

namespace journal = zemo::journal;
using namespace std::chrono_literals;

class CtlJournal : public ZemoCtl {
protected:
  // The journal's records as history --json gives them, newest first.
  std::vector<json> Records(const std::string &of = "") const {
    std::vector<std::string> arguments{"history", "--json", "--limit", "10000"};
    if (!of.empty())
      arguments.push_back(of);
    const Outcome history = Ctl(arguments);
    EXPECT_EQ(history.exit, 0) << history.err;
    std::vector<json> records;
    for (const std::string &line : SplitLines(history.out))
      records.push_back(json::parse(line));
    return records;
  }

  json ReadJson(const std::string &adapter) const { return json::parse(Ctl({"read", adapter, "--json"}).out); }

  // The test's journal through the journal's own API, as another machine or
  // program records into it.
  std::unique_ptr<journal::Journal> OpenJournal(const journal::Program &program = {"zemo-ctl", "0.9"}) const {
    journal::Opening opening = journal::Journal::OpenAt(m_journalPath, program);
    EXPECT_TRUE(opening.journal) << opening.error;
    return std::move(opening.journal);
  }

  // The settable keys of what read --json gave, as the journal keeps them,
  // with `key` set to `value`.
  static journal::Values Configuration(const json &read, const std::string &key = "", std::uint32_t value = 0) {
    journal::Values values;
    for (const auto &[name, held] : read.items())
      if (const Parameter *parameter = FindParameter(name); parameter && Settable(*parameter))
        values.push_back({name, name == key ? value : held.get<std::uint32_t>()});
    return values;
  }

  static journal::TimePoint Now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
};

// Each record says what was read or written, by whom, with what verdict.
TEST_F(CtlJournal, ReadsAndWritesAreRecordedWithTheirFields) {
  const auto sim = StartSim("sim", {"--refuse", "ADRRS232"});
  const auto mute = StartSim("mute", {"--silent"});
  ASSERT_EQ(Ctl({"read", "sim-1"}).exit, 0);
  const std::string profile = Profile(R"({"ADRRS485QZ": 234, "SPEEDRS485": 19200})");
  ASSERT_EQ(Ctl({"write", profile, "sim-1"}).exit, 0);
  EXPECT_EQ(Ctl({"write", Profile(R"({"ADRRS232": 200})", "refused.json"), "sim-1"}).exit, 3);
  EXPECT_EQ(Ctl({"write", profile, "mute-1"}).exit, 3);

  const std::vector<json> records = Records();
  ASSERT_EQ(records.size(), 4u);
  const json &read = records[3], &write = records[2];
  EXPECT_EQ(read["kind"], "read");
  EXPECT_EQ(read["adapter"], "sim-1");
  EXPECT_EQ(read["serial"], 2140117);
  EXPECT_EQ(read["firmware"], ReadJson("sim-1")["firmware"]);
  EXPECT_EQ(read["program"], "zemo-ctl");
  EXPECT_EQ(read["version"], ZEMO_VERSION_TEXT);
  EXPECT_FALSE(read["user"].get<std::string>().empty());
  EXPECT_FALSE(read["host"].get<std::string>().empty());
  EXPECT_EQ(read["values"].size(), 18u) << read["values"];
  EXPECT_EQ(read["values"]["ADRRS485QZ"], 10);
  EXPECT_TRUE(read["verdict"].is_null());

  EXPECT_EQ(write["kind"], "write");
  EXPECT_EQ(write["verdict"], "verified");
  EXPECT_EQ(write["before"]["ADRRS485QZ"], 10);
  EXPECT_EQ(write["sent"], json::parse(R"({"SPEEDRS485": 19200, "ADRRS485QZ": 234})"));
  EXPECT_EQ(write["saveAnswer"], 1);
  EXPECT_EQ(write["values"]["ADRRS485QZ"], 234);
  EXPECT_EQ(write["origin"], "profile " + profile);
  EXPECT_TRUE(write["restores"].is_null());

  EXPECT_EQ(records[1]["verdict"], "differs");
  EXPECT_EQ(records[1]["differing"], json::parse(R"(["ADRRS232"])"));
  EXPECT_EQ(records[0]["adapter"], "mute-1");
  EXPECT_EQ(records[0]["verdict"], "no answer");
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
  EXPECT_NE(undo.out.find("2140117    verified, back to record #"), std::string::npos) << undo.out;
  EXPECT_EQ(ReadJson("sim-1"), held);
}

// A record that lacks a key, or has no value of it, cannot bring it back:
// each is named with why, the rest is written, and the exit code is 3; a
// second restore, with nothing left to write, is still no success.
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
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z +)", who = R"( +\S+@\S+ \(zemo-ctl \S+\))";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("#3 +" + time + "write +sim-1 +2140117" + who +
                                                    "  verified, changed ADRRS485QZ")))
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
      EXPECT_EQ(keys, "id time kind adapter serial firmware user host program version verdict values before "
                            "sent saveAnswer differing origin restores");
    }
    EXPECT_EQ(ids, c.ids) << c.arguments[0];
  }
  for (const char *limit : {"0", "10001", "many"})
    EXPECT_EQ(Ctl({"history", "--limit", limit}).exit, 2) << limit;
}

// Each serial number's last known configuration, and against a profile
// whether it differs.
TEST_F(CtlJournal, ReportGivesEachSerialsLastKnownConfigurationAndWhetherItDiffers) {
  const std::string profile = Profile(R"({"ADRRS485QZ": 99})");
  {
    const auto sim = StartSim("sim", {}, 2);
    ASSERT_EQ(Ctl({"write", profile, "sim-1"}).exit, 0);
    ASSERT_EQ(Ctl({"read", "sim-2"}).exit, 0);
  }
  const Outcome plain = Ctl({"report"});
  EXPECT_EQ(plain.exit, 0) << plain.err;
  const Lines lines = SplitLines(plain.out);
  ASSERT_EQ(lines.size(), 4u) << plain.out;
  EXPECT_TRUE(lines[0].starts_with("sim-1                 2140117    ")) << lines[0];
  EXPECT_NE(lines[1].find(" ADRRS485QZ=99 "), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("sim-2                 2140118    ")) << lines[2];
  EXPECT_NE(lines[3].find(" ADRRS485QZ=10 "), std::string::npos) << lines[3];

  const Outcome against = Ctl({"report", profile, "--json"});
  EXPECT_EQ(against.exit, 3) << against.err;
  const Lines objects = SplitLines(against.out);
  ASSERT_EQ(objects.size(), 2u) << against.out;
  EXPECT_EQ(json::parse(objects[0])["differs"], json::array());
  EXPECT_EQ(json::parse(objects[1])["differs"], json::parse(R"(["ADRRS485QZ"])"));
  EXPECT_EQ(json::parse(objects[1])["values"]["ADRRS485QZ"], 10);

  const Outcome csv = Ctl({"report", profile, "--csv"});
  const Lines rows = SplitLines(csv.out);
  ASSERT_EQ(rows.size(), 3u) << csv.out;
  EXPECT_TRUE(rows[0].starts_with("serial,adapter,time,timeAhead,user,host,program,version,record,SPEEDRS485,"))
      << rows[0];
  EXPECT_TRUE(rows[2].starts_with("2140118,\"sim-2\",")) << rows[2];
  EXPECT_TRUE(rows[2].ends_with(",\"differs: ADRRS485QZ\"")) << rows[2];
}

// More serial numbers than one query of the journal gives: every one, in
// order of serial number.
TEST_F(CtlJournal, ReportGivesEverySerialNumberHoweverMany) {
  constexpr std::uint32_t kSerials = journal::kMaxHistory + 5;
  {
    const auto journal = OpenJournal();
    ASSERT_TRUE(journal);
    for (std::uint32_t serial = 1; serial <= kSerials; ++serial)
      ASSERT_TRUE(journal->RecordRead({std::nullopt, "box", serial, "ZEMO-2.14", {{"ADRRS485QZ", serial % 256}}}));
  }
  const Outcome report = Ctl({"report", "--json"});
  EXPECT_EQ(report.exit, 0) << report.err;
  const Lines lines = SplitLines(report.out);
  ASSERT_EQ(lines.size(), kSerials);
  for (std::uint32_t serial = 1; serial <= kSerials; ++serial)
    ASSERT_EQ(json::parse(lines[serial - 1])["serial"], serial);
}

// A machine whose clock is a day ahead recorded an adapter; another wrote it
// afterwards: the later record is the last known. A time ahead of the
// journal's clock is marked as such.
TEST_F(CtlJournal, ReportTakesTheLatestRecordWhateverAClockSaidAndMarksATimeAhead) {
  const auto sim = StartSim("sim");
  {
    const auto ahead = OpenJournal();
    ASSERT_TRUE(ahead);
    const journal::TimePoint tomorrow = Now() + 24h;
    ASSERT_TRUE(ahead->RecordRead({tomorrow, "sim-1", 2140117, "ZEMO-2.14", {{"ADRRS485QZ", 55}}}));
    ASSERT_TRUE(ahead->RecordRead({tomorrow, "far-1", 77, "ZEMO-2.14", {{"ADRRS485QZ", 56}}}));
  }
  ASSERT_EQ(Ctl({"write", Profile(R"({"ADRRS485QZ": 99})"), "sim-1"}).exit, 0);

  const Outcome report = Ctl({"report", "--json"});
  EXPECT_EQ(report.exit, 0) << report.err;
  const Lines objects = SplitLines(report.out);
  ASSERT_EQ(objects.size(), 2u) << report.out;
  const json far = json::parse(objects[0]), written = json::parse(objects[1]);
  EXPECT_EQ(far["values"]["ADRRS485QZ"], 56);
  EXPECT_EQ(far["timeAhead"], true);
  EXPECT_EQ(written["values"]["ADRRS485QZ"], 99);
  EXPECT_EQ(written["timeAhead"], false);
  EXPECT_EQ(written["record"], Records("sim-1").front()["id"]);

  const Lines plain = SplitLines(Ctl({"report"}).out);
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_NE(plain[0].find("Z (ahead of the journal's clock) "), std::string::npos) << plain[0];
  EXPECT_EQ(plain[2].find("ahead"), std::string::npos) << plain[2];
}

// Text that a spreadsheet would take for a formula is given as text, with a
// quote first; the rest as it is.
TEST_F(CtlJournal, ReportCsvCellsASpreadsheetWouldRunBeginWithAQuote) {
  const struct {
    const char *adapter, *cell;
  } cases[] = {{"=1+2", "'=1+2"}, {"+1", "'+1"}, {"-1", "'-1"},   {"@A1", "'@A1"},
               {"\tx", "'\tx"},  {"\rx", "'\rx"},  {"box-1", "box-1"}};
  {
    const auto journal = OpenJournal({"=cmd|' /C calc'!A0", "@SUM(1)"});
    ASSERT_TRUE(journal);
    for (std::uint32_t i = 0; i < std::size(cases); ++i)
      ASSERT_TRUE(journal->RecordRead({std::nullopt, cases[i].adapter, i + 1, "ZEMO-2.14", {{"ADRRS485QZ", 1}}}));
  }
  const Outcome csv = Ctl({"report", "--csv"});
  EXPECT_EQ(csv.exit, 0) << csv.err;
  const Lines rows = SplitLines(csv.out);
  ASSERT_EQ(rows.size(), std::size(cases) + 1) << csv.out;
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(rows[i + 1].starts_with(std::to_string(i + 1) + ",\"" + cases[i].cell + "\",")) << rows[i + 1];
    EXPECT_NE(rows[i + 1].find(",\"'=cmd|' /C calc'!A0\",\"'@SUM(1)\","), std::string::npos) << rows[i + 1];
  }
}

// A journal that cannot be written changes nothing of the adapter work: the
// same lines, the same exit code, one line said per run; off, not a word.
TEST_F(CtlJournal, AJournalThatCannotBeWrittenIsSaidOnceAndChangesNothingElse) {
  const auto sim = StartSim("sim", {}, 2);
  const std::string refused = m_data / "a-folder";
  ASSERT_EQ(mkdir(refused.c_str(), 0700), 0);
  const std::string profile = Profile(R"({"ADRRS485QZ": 99})");
  const std::string written = "sim-1                 2140117    verified\nsim-2                 2140118    verified\n";
  {
    const ScopedEnv journal("ZEMO_JOURNAL", refused.c_str());
    const Outcome write = Ctl({"write", profile, "--all"});
    EXPECT_EQ(write.exit, 0);
    EXPECT_EQ(write.out, written);
    const Lines said = SplitLines(write.err);
    ASSERT_EQ(said.size(), 1u) << write.err;
    EXPECT_TRUE(said[0].starts_with("zemo-ctl: the journal could not be written: SQLite journal " + refused)) << said[0];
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
// folder named.
TEST_F(CtlJournal, NoPieceOfAPasswordIsSaid) {
  const auto sim = StartSim("sim");
  const std::string nowhere = m_data / "no-server";
  ASSERT_EQ(mkdir(nowhere.c_str(), 0700), 0);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"postgresql://zemo:Pa55/w0rdTail@db.example/zemo", "Pa55/w0rdTail"},
      {"postgresql://zemo:Pa55@w0rdTail@db.example/zemo", "Pa55@w0rdTail"},
      {"host=" + nowhere + " password=Pa55 w0rdTail", "Pa55 w0rdTail"},
      {"host=" + nowhere + " user=Pa55w0rd password=Pa55w0rd dbname=zemo", "Pa55w0rd"},
  };
  for (const auto &[location, secret] : cases) {
    const ScopedEnv journal("ZEMO_JOURNAL", location.c_str());
    const Outcome read = Ctl({"read", "sim-1"});
    EXPECT_EQ(read.exit, 0) << location;
    EXPECT_NE(read.out.find("SNUMBER          2140117\n"), std::string::npos) << read.out;
    const Lines said = SplitLines(read.err);
    ASSERT_EQ(said.size(), 1u) << read.err;
    EXPECT_TRUE(said[0].starts_with("zemo-ctl: the journal could not be written: PostgreSQL journal")) << said[0];
    EXPECT_EQ(zemo::journal::test::PieceIn(said[0], secret), "") << said[0];
    EXPECT_EQ(said[0].find("***"), std::string::npos) << said[0];
  }
}

// A journal named by a host name whose name server never answers: the run
// says so within the journal's bound, and the write goes on as ever. Before,
// the resolver held each run before it touched the adapter.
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
                       "not answer within 2 s\n");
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
  EXPECT_EQ(records.front()["id"], 8 * kRounds);
}

} // namespace
