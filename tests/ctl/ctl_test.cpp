// zemo-ctl as a technician runs it: the real program, the real libQZUSB.so
// beside it, and zemo-sim on real pseudo-terminals. What reached an adapter
// is judged by the simulator's command log.
#include <sys/resource.h>

#include <regex>
#include <set>

#include "ctl_support.h"

namespace {

std::string Join(const Lines &words) {
  std::string text;
  for (const std::string &word : words)
    text += (text.empty() ? "" : " ") + word;
  return text;
}

TEST_F(ZemoCtl, ReadJsonWrittenToAnotherAdapterGivesItTheSameConfiguration) {
  // Cyrillic firmware text in Windows-1251: "Вер 2.1".
  const auto source = StartSim("source", {"--serial", "4000000000", "--firmware", "\xc2\xe5\xf0 2.1", "--set",
                                          "SPEEDRS485=19200", "--set", "SPEEDRS232=4800", "--set", "PARITYRS485QZ=1",
                                          "--set", "POLLPERIODRS485=5000", "--set", "ADRRS232=200", "--set",
                                          "PROTOCOL485=8", "--set", "PROTOCOL232=60", "--set", "FIXWEIGHTIB=1"});
  const auto target = StartSim("target");

  const Outcome list = Ctl({"list"});
  EXPECT_EQ(list.exit, 0);
  EXPECT_EQ(list.out, "source-1\ntarget-1\n");
  const json listed = json::parse(Ctl({"list", "--json"}).out);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (json{{"adapter", "source-1"}, {"device", std::filesystem::canonical(source->links()[0]).string()},
                             {"serial", 4000000000u}, {"inUse", false}}));
  EXPECT_EQ(listed[1]["adapter"], "target-1");
  const Outcome unnamed = Ctl({"read"});
  EXPECT_EQ(unnamed.exit, 2);
  EXPECT_NE(unnamed.err.find("several adapters are attached (source-1, target-1): name one"), std::string::npos)
      << unnamed.err;

  const Outcome human = Ctl({"read", "source-1"});
  EXPECT_EQ(human.exit, 0) << human.err;
  for (const char *line : {"SNUMBER          4000000000", "FWVERSION        Вер 2.1", "ADRRS232         200",
                           "PROTOCOL485      8 (CAS 5010A)", "PROTOCOL232      60 (СЭТ-1М)"})
    EXPECT_NE(human.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << human.out;

  const Outcome read = Ctl({"read", "source-1", "--json"});
  ASSERT_EQ(read.exit, 0) << read.err;
  const json backup = json::parse(read.out);
  EXPECT_EQ(backup["firmware"], "Вер 2.1");
  EXPECT_EQ(backup["protocolName"], "CAS 5010A");
  EXPECT_EQ(backup.size(), 22u); // the adapter, its serial and firmware, the 18 settable keys, the protocol's name
  for (const auto &[key, value] : backup.items())
    EXPECT_FALSE(value.is_null()) << key;

  const Outcome write = Ctl({"write", Profile(read.out), "target-1"});
  EXPECT_EQ(write.exit, 0) << write.err;
  EXPECT_EQ(write.out, "target-1              2140117    verified\n");
  EXPECT_EQ(write.err, "");

  json copy = json::parse(Ctl({"read", "target-1", "--json"}).out);
  EXPECT_EQ(copy["serial"], 2140117); // the adapter's own, not the profile's
  for (const char *own : {"adapter", "serial", "firmware"})
    copy[own] = backup[own];
  EXPECT_EQ(copy, backup);
}

// A protocol is named by its identifier, its menu caption or the name read
// shows; each sends the values of its preset that the adapter does not hold.
TEST_F(ZemoCtl, AProtocolByAnyOfItsNamesSendsThatMenuPicksPreset) {
  const auto sim = StartSim("sim", {"--set", "SPEEDRS485QZ=115200", "--set", "ADRRS485=77"});
  // The preset, with the profile's own key over it.
  const std::string kmazs = Profile(R"({"protocol": "КМАЗС", "ADRRS485QZ": 12})", "kmazs.json");
  const Outcome first = Ctl({"write", kmazs});
  EXPECT_EQ(first.exit, 0) << first.err;
  EXPECT_EQ(Sets("sim"), (Lines{"PARITYRS485=2;", "PARITYRS232=2;", "POLLPERIODRS485=10000;", "POLLPERIODRS232=10000;",
                                "ADRRS485=1;", "ADRRS485QZ=12;", "PROTOCOL485=46;", "PROTOCOL232=46;", "SAVECFG=1;"}));
  for (const char *name : {"3", R"("Тензо М")", R"("Tenzo-M")"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Ctl({"write", kmazs}).exit, 0);
    const std::size_t before = Log("sim").size();
    const Outcome write = Ctl({"write", Profile(std::string(R"({"protocol": )") + name + "}")});
    EXPECT_EQ(write.exit, 0) << write.err;
    EXPECT_EQ(Sets("sim", before), (Lines{"PARITYRS485=0;", "PARITYRS232=0;", "ACTIVEPORT=0;", "ADRRS485QZ=234;",
                                          "PROTOCOL485=3;", "PROTOCOL232=3;", "SAVECFG=1;"}));
  }
  // What no preset touches stays as it was.
  const json now = json::parse(Ctl({"read", "--json"}).out);
  EXPECT_EQ(now["SPEEDRS485QZ"], 115200);
  EXPECT_EQ(now["ADRRS485"], 1); // from the first preset; the second leaves it
  EXPECT_EQ(now["protocolName"], "Tenzo-M");
}

// The adapter is read whole before anything is sent, and only the values it
// does not hold go out; one that holds them all is still saved.
TEST_F(ZemoCtl, AWriteSendsOnlyWhatDiffersAndSavesAnAdapterThatHoldsItAll) {
  const auto sim = StartSim("sim", {"--set", "SPEEDRS485=19200", "--set", "ADRRS485QZ=234", "--set", "PROTOCOL232=8"});
  const std::string profile = Profile(kFullProfile);
  const Outcome first = Ctl({"write", profile});
  EXPECT_EQ(first.exit, 0) << first.err;
  EXPECT_EQ(first.out, "sim-1                 2140117    verified\n");
  const Lines log = Log("sim");
  ASSERT_GE(log.size(), 20u);
  EXPECT_EQ(std::count_if(log.begin(), log.begin() + 20, [](const std::string &line) { return line.ends_with("=?;"); }),
            20);
  EXPECT_EQ(Sets("sim"), (Lines{"SPEEDRS485QZ=115200;", "SPEEDRS232=4800;", "PARITYRS485=2;", "PARITYRS232=1;",
                                "PARITYRS485QZ=1;", "STOPRS485=1;", "STOPRS232=1;", "STOPRS485QZ=1;",
                                "POLLPERIODRS485=5000;", "POLLPERIODRS232=7000;", "ACTIVEPORT=0;", "ADRRS485=12;",
                                "ADRRS232=200;", "PROTOCOL485=8;", "FIXWEIGHTIB=1;", "SAVECFG=1;"}));

  const std::size_t before = Log("sim").size();
  const Outcome again = Ctl({"write", profile, "--json"});
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(json::parse(again.out), json::parse(R"({"adapter": "sim-1", "serial": 2140117, "verified": true,
                                                   "unchanged": true, "differences": []})"));
  EXPECT_EQ(Sets("sim", before), Lines{"SAVECFG=1;"});
  EXPECT_EQ(Ctl({"write", profile}).out, "sim-1                 2140117    unchanged\n");
}

// diff reads and compares: what a write would send, and nothing sent.
TEST_F(ZemoCtl, DiffShowsWhatAWriteWouldChangeAndSendsNothingButQueries) {
  const auto sim = StartSim("sim", {"--set", "ADRRS485QZ=234", "--set", "PROTOCOL485=8"});
  const std::string profile = Profile(R"({"ADRRS485QZ": 234, "PROTOCOL485": 8, "PROTOCOL232": 8, "ADRRS232": 200})");
  const Outcome diff = Ctl({"diff", profile});
  EXPECT_EQ(diff.exit, 3) << diff.err;
  EXPECT_EQ(diff.out, "sim-1                 2140117    would change: ADRRS232 PROTOCOL232\n"
                      "  ADRRS232         1 -> 200\n"
                      "  PROTOCOL232      3 -> 8\n");
  const Outcome asJson = Ctl({"diff", profile, "sim-1", "--json"});
  EXPECT_EQ(asJson.exit, 3);
  EXPECT_EQ(json::parse(asJson.out), json::parse(R"({"adapter": "sim-1", "serial": 2140117, "changes": [
      {"key": "ADRRS232", "current": 1, "profile": 200}, {"key": "PROTOCOL232", "current": 3, "profile": 8}]})"));
  EXPECT_EQ(Sets("sim"), Lines{});
  ASSERT_EQ(Ctl({"write", profile}).exit, 0);
  const Outcome none = Ctl({"diff", profile, "--all"});
  EXPECT_EQ(none.exit, 0) << none.err;
  EXPECT_EQ(none.out, "sim-1                 2140117    nothing to change\n");

  // A key the adapter gives no value for (here every key) would be sent.
  const HandMadeAdapter refusing("#ERROR;");
  qzusb::LinkClaim claim;
  ASSERT_TRUE(claim.Take(m_devices.path(), "raw-1"));
  ASSERT_EQ(symlink(refusing.path().c_str(), (m_devices / "raw-1").c_str()), 0);
  const Outcome unknown = Ctl({"diff", Profile(R"({"PROTOCOL232": 8})", "p232.json"), "raw-1"});
  EXPECT_EQ(unknown.exit, 3) << unknown.err;
  EXPECT_EQ(unknown.out, "raw-1                 -          would change: PROTOCOL232\n"
                         "  PROTOCOL232      no value -> 8\n");
}

// A box of 128 is written all at once, each adapter verified: no adapter is
// saved before every one has been asked its first question. Each answer
// comes 50 ms late, so that one adapter's write (19 queries and 18 settings
// before its save) outlasts the start of all the others many times over.
TEST_F(ZemoCtl, ABoxOf128IsWrittenAllAtOnceEachVerified) {
  constexpr std::size_t kBox = 128;
  const auto box = StartSim("box", {"--delay", "50"}, kBox);
  const Outcome write = Ctl({"write", Profile(kFullProfile), "--all"});
  EXPECT_EQ(write.exit, 0) << write.err;
  Lines lines = SplitLines(write.out), expected;
  for (std::size_t i = 0; i < kBox; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%-21s %-10zu verified", ("box-" + std::to_string(i + 1)).c_str(), 2140117 + i);
    expected.push_back(line);
  }
  std::sort(lines.begin(), lines.end()); // listed by name: box-1, box-10, box-100...
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  const Lines log = Log("box");
  const auto firstSave =
      std::find_if(log.begin(), log.end(), [](const std::string &line) { return line.ends_with(" SAVECFG=1;"); });
  std::set<std::string> started;
  for (auto line = log.begin(); line != firstSave; ++line)
    started.insert(line->substr(0, line->find(' ')));
  EXPECT_EQ(started.size(), kBox) << "adapters asked before the first save";
}

// Beyond the files the process may open, the rest of a box wait their turn,
// each verified; a soft limit below the hard one is first raised as far as
// the box needs.
TEST_F(ZemoCtl, ABoxBeyondTheFilesAllowedWaitsItsTurn) {
  constexpr std::size_t kBox = 16;
  const auto box = StartSim("box", {"--delay", "20"}, kBox);
  const struct {
    const char *limit; // soft:hard
    const char *profile; // each unlike the one before, so that every adapter is sent settings
    bool allAtOnce;
  } cases[] = {{"--nofile=96:96", kFullProfile, false}, {"--nofile=70:1024", zemo::sim::kStartProfile, true}};
  for (const auto &c : cases) {
    const std::size_t before = Log("box").size();
    m_prefix = {"/usr/bin/prlimit", c.limit, "--"};
    const Outcome write = Ctl({"write", Profile(c.profile), "--all"});
    m_prefix.clear();
    EXPECT_EQ(write.exit, 0) << c.limit << "\n" << write.err;
    const Lines lines = SplitLines(write.out);
    EXPECT_EQ(lines.size(), kBox) << write.out;
    EXPECT_TRUE(std::all_of(lines.begin(), lines.end(), [](const std::string &line) { return line.ends_with(" verified"); }))
        << write.out;
    const Lines log = Log("box");
    const auto firstSave = std::find_if(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(),
                                        [](const std::string &line) { return line.ends_with(" SAVECFG=1;"); });
    std::set<std::string> started;
    for (auto line = log.begin() + static_cast<std::ptrdiff_t>(before); line != firstSave; ++line)
      started.insert(line->substr(0, line->find(' ')));
    if (c.allAtOnce)
      EXPECT_EQ(started.size(), kBox) << c.limit;
    else
      EXPECT_LT(started.size(), kBox) << c.limit;
  }
}

// A box's backup is what read --all --json printed; each adapter gets back
// the configuration recorded for its serial number, whatever the order of
// the lines and the names.
TEST_F(ZemoCtl, ABoxsBackupRestoresEachAdapterByItsSerialNumber) {
  const auto box = StartSim("box", {"--serial", "3000001"}, 8);
  for (int i = 1; i <= 8; ++i) // each unlike the others
    ASSERT_EQ(Ctl({"write", Profile("{\"ADRRS485QZ\": " + std::to_string(20 + i) + ", \"POLLPERIODRS485\": " +
                                        std::to_string(1000 * i) + "}"),
                   "box-" + std::to_string(i)})
                  .exit,
              0);
  const Outcome read = Ctl({"read", "--all", "--json"});
  ASSERT_EQ(read.exit, 0) << read.err;
  const Lines backup = SplitLines(read.out);
  ASSERT_EQ(backup.size(), 8u);
  ASSERT_EQ(Ctl({"write", Profile(kFullProfile), "--all"}).exit, 0);

  Lines reversed(backup.rbegin(), backup.rend());
  std::string file;
  for (const std::string &line : reversed)
    file += line + "\n";
  const Outcome restored = Ctl({"write", Profile(file, "box.json"), "--all"});
  EXPECT_EQ(restored.exit, 0) << restored.err;
  EXPECT_EQ(restored.out.find("differs"), std::string::npos) << restored.out;
  EXPECT_EQ(SplitLines(restored.out).size(), 8u) << restored.out;
  EXPECT_EQ(Ctl({"read", "--all", "--json"}).out, read.out);

  // An adapter the backup does not know, a serial number no adapter gives,
  // and the line of an adapter that could not be read when it was made.
  const auto spare = StartSim("spare", {"--serial", "3000100"});
  json absent = json::parse(backup[7]);
  absent["serial"] = 3000099;
  file += absent.dump() + "\n" + R"({"adapter": "gone-1", "error": "adapter gone-1 does not answer"})" + "\n";
  const Outcome partial = Ctl({"write", Profile(file, "box.json"), "--all"});
  EXPECT_EQ(partial.exit, 4) << partial.err;
  const Lines lines = SplitLines(partial.out);
  ASSERT_EQ(lines.size(), 10u) << partial.out;
  EXPECT_EQ(lines[0], "box-1                 3000001    unchanged");
  EXPECT_EQ(lines[8], "spare-1               3000100    not written: adapter spare-1 (serial number 3000100) is "
                      "not in the backup");
  EXPECT_EQ(lines[9], "-                     3000099    not written: in the backup, but no adapter attached "
                      "answered with this serial number");
  EXPECT_EQ(Log("spare"), Lines{"SNUMBER=?;"});

  // One object is a profile, for every adapter alike.
  const Outcome one = Ctl({"write", Profile(backup[0] + "\n", "one.json"), "--all"});
  EXPECT_EQ(one.exit, 0) << one.err;
  EXPECT_EQ(json::parse(Ctl({"read", "spare-1", "--json"}).out)["ADRRS485QZ"], 21);
}

TEST_F(ZemoCtl, AWrongProfileIsRefusedWholeBeforeAnythingIsSent) {
  const auto sim = StartSim("sim");
  const struct {
    const char *profile;
    const char *error; // what standard error must name
  } cases[] = {
      {"{\"SPEEDRS485\": 9600,\n \"PARITYRS485\" 1}", "profile.json: parse error at line 2, column 16"},
      {"{\"SPEEDRS485\": 9600,", "parse error at line 1"},
      {"", "parse error at line 1, column 1"},
      {R"({"SPEEDRS485": 9600, "SPEEDRS458": 9600})", "SPEEDRS458: no such key"},
      {R"({"speedrs485": 9600})", "speedrs485: no such key"},
      {R"({"SPEEDRS485": 9601})", "SPEEDRS485 = 9601: out of range, expected one of 4800, 9600"},
      {R"({"SPEEDRS485": 9600, "PARITYRS485": 3})", "PARITYRS485 = 3: out of range, expected 0 to 2"},
      {R"({"ADRRS485QZ": 256})", "ADRRS485QZ = 256: out of range"},
      {R"({"ADRRS485QZ": -1})", "ADRRS485QZ = -1: out of range, expected 0 to 255"},
      {R"({"ADRRS485QZ": 1.5})", "ADRRS485QZ = 1.5: not a whole number"},
      {R"({"ADRRS485QZ": "12"})", "ADRRS485QZ = \"12\": not a whole number"},
      {R"({"POLLPERIODRS485": 999})", "POLLPERIODRS485 = 999: out of range, expected 1000 to 600000"},
      {R"({"FIXWEIGHTIB": 2})", "FIXWEIGHTIB = 2: out of range"},
      {R"({"protocol": "Тензо"})", "protocol = \"Тензо\": no such preset"},
      {R"({"protocol": 36})", "protocol = 36: no such preset"}, // reported by adapters, not in the menu
      {R"({"ADRRS485": 1, "ADRRS485": 2})", "ADRRS485: given twice"},
      {R"({"SAVECFG": 1})", "SAVECFG: not a setting"},
      {R"({"SNUMBER": "2140117", "ADRRS485": 1})", "SNUMBER = \"2140117\": expected a whole number or null"},
      {R"([{"ADRRS485": 1}])", "expected one JSON object of keys and values, found array"},
      {R"({"ADRRS485": null})", "it sets nothing"},
      // Backups, one object a line.
      {"{\"ADRRS485\": 1}\n{\"SNUMBER\": 5, \"ADRRS485\": 1}", "line 1: no serial number (serial)"},
      {"{\"SNUMBER\": 5, \"ADRRS485\": 1}\n{\"SNUMBER\": 5, \"ADRRS485\": 2}", "line 2: serial number 5 is on line 1 too"},
      {"{\"SNUMBER\": 5, \"ADRRS485\": 1}\n{\"SNUMBER\": 6, \"ADRRS485\": 300}", "line 2: ADRRS485 = 300: out of range"},
      {"{\"SNUMBER\": 5, \"ADRRS485\": 1}\n{\"SNUMBER\": 6,", "line 2: parse error at column 15"},
  };
  for (const auto &c : cases) {
    const Outcome write = Ctl({"write", Profile(c.profile), "sim-1"});
    EXPECT_EQ(write.exit, 2) << c.profile;
    EXPECT_NE(write.err.find(c.error), std::string::npos) << c.profile << "\n" << write.err;
    EXPECT_EQ(write.out, "") << c.profile;
  }
  // Every problem is named, not only the first.
  const Outcome several = Ctl({"write", Profile(R"({"ADRRS485": 300, "NOKEY": 1, "STOPRS485": 5})"), "sim-1"});
  EXPECT_EQ(SplitLines(several.err).size(), 3u) << several.err;

  // Files that are no profile, or that someone else could have changed.
  const std::string shared = Profile(kFullProfile, "shared.json");
  chmod(shared.c_str(), 0620);
  const struct {
    std::string path;
    const char *error;
  } files[] = {{shared, "writable by others than its owner"},
               {m_data / "missing.json", "No such file or directory"},
               {m_data.path(), "not a regular file"},
               {Profile(std::string(70 * 1024, ' ') + "{}", "long.json"), "larger than 64 KiB"}};
  for (const auto &file : files) {
    const Outcome write = Ctl({"write", file.path, "sim-1"});
    EXPECT_EQ(write.exit, 2) << file.path;
    EXPECT_NE(write.err.find(file.error), std::string::npos) << write.err;
  }
  EXPECT_EQ(Log("sim"), Lines{});
}

TEST_F(ZemoCtl, AValueTheAdapterRefusesExitsThreeNamingThatKey) {
  const auto sim = StartSim("sim", {"--refuse", "ADRRS232"});
  const Outcome write = Ctl({"write", Profile(kFullProfile), "sim-1"});
  EXPECT_EQ(write.exit, 3);
  EXPECT_EQ(write.out, "sim-1                 2140117    differs: ADRRS232\n");
  EXPECT_EQ(write.err, "zemo-ctl: sim-1: ADRRS232 wrote 200, read back 1\n");
}

// The adapter keeps 77 and answers the read-back of a 7 written with a pause
// before its last digit, well within the half second it has to answer: the
// answer is read whole, and the piece before the pause ("#ADRRS485QZ=7") is
// never taken for the value written.
TEST_F(ZemoCtl, ARefusedValueWhoseAnswerPausesBeforeItsEndIsSaidToDiffer) {
  for (const std::string pause : {"60", "250"}) {
    const auto sim = StartSim("sim", {"--set", "ADRRS485QZ=77", "--refuse", "ADRRS485QZ", "--late-end", "ADRRS485QZ:" + pause});
    const Outcome write = Ctl({"write", Profile(R"({"ADRRS485QZ": 7})"), "sim-1"});
    EXPECT_EQ(write.exit, 3) << pause;
    EXPECT_EQ(write.out, "sim-1                 2140117    differs: ADRRS485QZ\n") << pause;
    EXPECT_EQ(write.err, "zemo-ctl: sim-1: ADRRS485QZ wrote 7, read back 77\n") << pause;
  }
}

// Nothing after the first command that gets no answer is sent: one line,
// where every key used to be named after every command had timed out.
TEST_F(ZemoCtl, ASilentAdapterIsSaidInOneLineAfterItsFirstCommand) {
  const auto sim = StartSim("sim", {"--silent"});
  const struct {
    Lines command;
    const char *first; // the one command the adapter receives
    std::string out;
  } cases[] = {{{"write", Profile(kFullProfile), "sim-1"}, "SNUMBER=?;", ""},
               {{"read"}, "SNUMBER=?;", ""},
               {{"write", Profile(kFullProfile), "--json"}, "SNUMBER=?;",
                "{\n  \"adapter\": \"sim-1\",\n  \"serial\": null,\n  \"verified\": false,\n  \"error\": \"adapter sim-1 "
                "does not answer\"\n}\n"}};
  for (const auto &c : cases) {
    const std::size_t before = Log("sim").size();
    const Outcome run = Ctl(c.command);
    EXPECT_EQ(run.exit, 3) << c.command[0];
    EXPECT_EQ(run.err, "zemo-ctl: adapter sim-1 does not answer\n") << c.command[0];
    EXPECT_EQ(run.out, c.out) << c.command[0];
    const Lines log = Log("sim");
    ASSERT_GE(log.size(), before);
    EXPECT_EQ(Lines(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), Lines{c.first}) << c.command[0];
  }
  const Outcome send = Ctl({"send", "sim-1", "SNUMBER=?;"});
  EXPECT_EQ(send.exit, 3);
  EXPECT_EQ(send.err, "zemo-ctl: no answer from adapter sim-1\n");
}

TEST_F(ZemoCtl, AllWritesEveryAdapterAtOnceOneLineEachInListingOrderAndExitsWithTheWorst) {
  // Answers 20 ms late, so that adapters worked on one after another could
  // not have their commands interleaved in the log.
  const auto sim = StartSim("box", {"--delay", "20"}, 5);
  const auto mute = StartSim("mute", {"--silent"});
  const std::string profile = Profile(kFullProfile);
  const uint32_t held = Hold("box-3");
  const Outcome first = Ctl({"write", profile, "--all"});
  EXPECT_EQ(first.exit, 4);
  EXPECT_EQ(first.out, "box-1                 2140117    verified\n"
                       "box-2                 2140118    verified\n"
                       "box-3                 -          not written: adapter box-3 is in use by another program\n"
                       "box-4                 2140120    verified\n"
                       "box-5                 2140121    verified\n"
                       "mute-1                -          failed: adapter mute-1 does not answer\n");
  const Lines log = Log("box");
  for (const std::string &line : log)
    EXPECT_NE(line.rfind("box-3 ", 0), 0u) << line;
  const auto firstOf = [&log](const std::string &name) {
    return std::find_if(log.begin(), log.end(), [&](const std::string &line) { return line.rfind(name + " ", 0) == 0; });
  };
  const auto lastOfBox1 = std::find_if(log.rbegin(), log.rend(), [](const std::string &line) {
    return line.rfind("box-1 ", 0) == 0;
  });
  ASSERT_NE(firstOf("box-5"), log.end());
  EXPECT_LT(firstOf("box-5"), lastOfBox1.base()) << "box-5 was written only after box-1 was done";

  // One object a line, in the same order.
  const Outcome asJson = Ctl({"write", profile, "--all", "--json"});
  EXPECT_EQ(asJson.exit, 4);
  const Lines objects = SplitLines(asJson.out);
  ASSERT_EQ(objects.size(), 6u) << asJson.out;
  EXPECT_EQ(json::parse(objects[0]), json::parse(R"({"adapter": "box-1", "serial": 2140117, "verified": true,
                                                    "unchanged": true, "differences": []})"));
  EXPECT_EQ(json::parse(objects[2]),
            json::parse(R"({"adapter": "box-3", "serial": null, "verified": false,
                            "error": "adapter box-3 is in use by another program"})"));
  EXPECT_EQ(json::parse(objects[5]), json::parse(R"({"adapter": "mute-1", "serial": null, "verified": false,
                                                    "error": "adapter mute-1 does not answer"})"));

  Release(held);
  const Outcome read = Ctl({"read", "--all", "--json"});
  EXPECT_EQ(read.exit, 3); // mute-1
  const Lines reads = SplitLines(read.out);
  ASSERT_EQ(reads.size(), 6u) << read.out;
  EXPECT_EQ(json::parse(reads[1])["serial"], 2140118);
  EXPECT_EQ(json::parse(reads[1])["ADRRS485QZ"], 234);

  // On a terminal, a progress line stands in each result line's place first.
  const Outcome progress = Ctl({"write", profile, "--all"}, true);
  EXPECT_EQ(progress.exit, 3);
  EXPECT_EQ(SplitLines(progress.out).front(), "[1/6] writing box-1...\r\033[Kbox-1                 2140117    unchanged");
  EXPECT_EQ(SplitLines(progress.out)[4], "[5/6] writing box-5...\r\033[Kbox-5                 2140121    unchanged");
}

// Ctrl-C or SIGTERM during a write cuts no adapter between its settings and
// its save: those started are finished, no other is started, and each is
// said. Each answer comes 100 ms late, so no adapter is done before the
// signal; with one adapter at a time the others wait for it.
TEST_F(ZemoCtl, AnInterruptedWriteFinishesEachAdapterStartedAndStartsNoOther) {
  const auto box = StartSim("box", {"--delay", "100"}, 4);
  // Each run's profile differs from what the run before left, so that every
  // adapter started is sent set commands.
  int address = 100;
  const auto changedProfile = [&] {
    json profile = json::parse(kFullProfile);
    profile["ADRRS485QZ"] = ++address;
    return Profile(profile.dump(), "profile-" + std::to_string(address) + ".json");
  };
  const Lines all{"box-1", "box-2", "box-3", "box-4"};
  const struct {
    Lines arguments;
    const char *atOnce; // ZEMO_CTL_AT_ONCE, or none
    int signal;
    Lines adapters, started;
  } runs[] = {
      {{"write", changedProfile(), "--all"}, nullptr, SIGINT, all, all},
      {{"write", changedProfile(), "--all", "--json"}, "1", SIGTERM, all, {"box-1"}},
      {{"write", changedProfile(), "box-3"}, nullptr, SIGINT, {"box-3"}, {"box-3"}},
  };
  for (const auto &r : runs) {
    const bool asJson = r.arguments.back() == "--json";
    SCOPED_TRACE(r.arguments.back() + (r.atOnce ? ", one at a time" : ""));
    const std::size_t before = Log("box").size();
    const auto sent = [&](const std::string &name) {
      const Lines log = Log("box");
      return CommandsOf(Lines(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), name);
    };
    const ScopedEnv atOnce("ZEMO_CTL_AT_ONCE", r.atOnce);
    Running running = Launch(r.arguments);
    EXPECT_TRUE(WaitUntil([&] {
      return std::all_of(r.started.begin(), r.started.end(), [&](const std::string &name) {
        const Lines commands = sent(name);
        return std::any_of(commands.begin(), commands.end(), IsSetCommand);
      });
    }));
    kill(running.pid, r.signal);
    const Outcome run = Finish(running);
    EXPECT_EQ(run.exit, 130);

    Lines expected, notStarted;
    for (const std::string &name : r.adapters) {
      const bool started = std::find(r.started.begin(), r.started.end(), name) != r.started.end();
      const int serial = 2140117 + (name.back() - '1');
      if (!started)
        notStarted.push_back(name);
      if (asJson)
        expected.push_back(started ? ordered_json{{"adapter", name}, {"serial", serial}, {"verified", true},
                                                  {"unchanged", false}, {"differences", ordered_json::array()}}.dump()
                                   : ordered_json{{"adapter", name}, {"serial", nullptr}, {"verified", false},
                                                  {"interrupted", "not started"}}
                                         .dump());
      else
        expected.push_back(name + "                 " + (started ? std::to_string(serial) + "    verified"
                                                                 : "-          not started"));
      const Lines commands = sent(name);
      if (!started) {
        EXPECT_EQ(commands, Lines{}) << name;
        continue;
      }
      EXPECT_EQ(std::count(commands.begin(), commands.end(), "SAVECFG=1;"), 1) << name;
      EXPECT_EQ(commands.back(), "PROTOCOL232=?;") << name << " was not read back to its last key";
    }
    EXPECT_EQ(SplitLines(run.out), expected);
    std::string notStartedText;
    for (const std::string &name : notStarted)
      notStartedText += (notStartedText.empty() ? "" : ", ") + name;
    EXPECT_EQ(run.err, "zemo-ctl: stopping: no further adapter is started; each one being written is finished, "
                       "saved and read back first (a second Ctrl-C stops at once)\nzemo-ctl: interrupted: " +
                           (notStarted.empty() ? "every adapter had started, and each was finished"
                                               : notStartedText + " not started; every adapter started was finished") +
                           "\n");
  }
}

// A second signal stops at once: each adapter is said as far as it got,
// and those left with settings that they keep only until their power goes
// are named.
TEST_F(ZemoCtl, ASecondSignalStopsAtOnceNamingTheAdaptersLeftUnsaved) {
  // 18 settings at 200 ms each: the save is seconds away.
  const auto box = StartSim("box", {"--delay", "200"}, 3);
  int address = 100;
  for (const bool asJson : {false, true}) {
    SCOPED_TRACE(asJson ? "--json" : "lines");
    json changed = json::parse(kFullProfile); // unlike what the run before left
    changed["ADRRS485QZ"] = ++address;
    const std::string profile = Profile(changed.dump());
    const std::size_t before = Log("box").size();
    Running running = Launch(asJson ? Lines{"write", profile, "--all", "--json"} : Lines{"write", profile, "--all"});
    // Each adapter has been read and sent its first setting.
    EXPECT_TRUE(WaitUntil([&] {
      const Lines log = Log("box");
      const Lines since(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
      return std::ranges::all_of(Lines{"box-1", "box-2", "box-3"}, [&](const std::string &name) {
        return std::ranges::any_of(CommandsOf(since, name), IsSetCommand);
      });
    }));
    kill(running.pid, SIGINT);
    // The first is taken before the second is sent, which would merge with it.
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(ErrPath()).find("stopping") != std::string::npos; }));
    kill(running.pid, SIGINT);
    const Outcome run = Finish(running);
    EXPECT_EQ(run.exit, 130);
    EXPECT_TRUE(run.err.ends_with("\nzemo-ctl: stopped at once: box-1, box-2, box-3 left with settings sent but not "
                                  "saved, which they lose when their power goes: write them again\n"))
        << run.err;
    const Lines out = SplitLines(run.out);
    ASSERT_EQ(out.size(), 3u) << run.out;
    for (int i = 0; i < 3; ++i) {
      const std::string name = "box-" + std::to_string(i + 1);
      EXPECT_EQ(out[i], asJson ? R"({"adapter":")" + name +
                                     R"(","serial":null,"verified":false,"interrupted":"settings sent, not saved"})"
                               : name + "                 -          stopped: settings sent, not saved");
    }
    const Lines log = Log("box");
    EXPECT_EQ(std::count_if(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(),
                            [](const std::string &line) { return line.ends_with(" SAVECFG=1;"); }),
              0);
  }
}

TEST_F(ZemoCtl, AnAdapterHeldByAnotherProgramIsNeitherReadNorWritten) {
  const auto sim = StartSim("sim");
  const uint32_t held = Hold("sim-1");
  for (const Lines &command : {Lines{"write", Profile(kFullProfile), "sim-1"}, Lines{"read"},
                               Lines{"send", "sim-1", "SNUMBER=?;"}}) {
    const Outcome run = Ctl(command);
    EXPECT_EQ(run.exit, 4) << command[0];
    EXPECT_EQ(run.err, "zemo-ctl: adapter sim-1 is in use by another program\n") << command[0];
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(Log("sim"), Lines{});
  Release(held);
}

TEST_F(ZemoCtl, WithoutAnAdapterEachCommandSaysWhereItLookedAndExitsFour) {
  const std::string where = "zemo-ctl: no adapter attached (looked in " + m_devices.path() + ": nothing usable; ";
  for (const Lines &command : {Lines{"read"}, Lines{"write", Profile(kFullProfile)},
                               Lines{"write", Profile(kFullProfile), "--all"}, Lines{"send", "sim-1", "X=?;"}}) {
    const Outcome run = Ctl(command);
    EXPECT_EQ(run.exit, 4) << command[0];
    EXPECT_EQ(run.err.rfind(where, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("zemo-ctl attach /dev/ttyUSB0\n"), std::string::npos) << run.err;
  }
  // An empty listing is no failure.
  const Outcome list = Ctl({"list", "--json"});
  EXPECT_EQ(list.exit, 0);
  EXPECT_EQ(list.out, "[]\n");
  EXPECT_EQ(list.err.rfind(where, 0), 0u) << list.err;

  const auto sim = StartSim("sim");
  const Outcome other = Ctl({"read", "sim-2"});
  EXPECT_EQ(other.exit, 4);
  EXPECT_NE(other.err.find("no adapter named sim-2 is attached"), std::string::npos);

  // A device directory that others may write to is not used, and that is said.
  chmod(m_devices.path().c_str(), 0777);
  const Outcome refused = Ctl({"read"});
  EXPECT_EQ(refused.exit, 4);
  EXPECT_EQ(refused.err.rfind("zemo-ctl: no adapter attached (looked in " + m_devices.path() + ": refused, " +
                                  m_devices.path() + " can be written by others (mode 0777); ",
                              0),
            0u)
      << refused.err;
  chmod(m_devices.path().c_str(), 0700);
}

TEST_F(ZemoCtl, SendIsOneRawExchangeInTheAdaptersCodePage) {
  const auto sim = StartSim("sim");
  const Outcome serial = Ctl({"send", "sim-1", "SNUMBER=?;"});
  EXPECT_EQ(serial.exit, 0);
  EXPECT_EQ(serial.out, "#SNUMBER=2140117;\n");
  const Outcome cyrillic = Ctl({"send", "sim-1", "ВЕР=?;"});
  EXPECT_EQ(cyrillic.out, "#ERROR;\n");
  EXPECT_EQ(cyrillic.exit, 3); // refused
  for (const char *command : {"中=?;", "\xff=?;", ""}) {
    const Outcome refused = Ctl({"send", "sim-1", command});
    EXPECT_EQ(refused.exit, 2) << command;
  }
  EXPECT_EQ(Log("sim"), (Lines{"SNUMBER=?;", "\\xc2\\xc5\\xd0=?;"}));
}

TEST_F(ZemoCtl, AttachLinksADeviceOnlyOnceItAnswersAndDetachRemovesTheLink) {
  // A virtual adapter whose terminal is nowhere in this test's device directory.
  TempDir elsewhere;
  auto outside = std::make_unique<SimProcess>(ZEMO_SIM_PATH, elsewhere.path(),
                                              std::vector<std::string>{"--name", "far", "--serial", "7000001",
                                                                       "--state", m_data / "state-far"});
  ASSERT_TRUE(outside->ready());
  // A pseudo-terminal is attached by zemo-sim's link, whose claim comes along.
  const std::string simLink = outside->links()[0];
  const std::string device = std::filesystem::canonical(simLink);
  EXPECT_EQ(Ctl({"list"}).out, "");

  const Outcome attached = Ctl({"attach", simLink});
  EXPECT_EQ(attached.exit, 0) << attached.err;
  EXPECT_EQ(attached.out, "zemo-7000001\n");
  EXPECT_EQ(std::filesystem::read_symlink(m_devices / "zemo-7000001"), simLink); // which leads to the terminal
  EXPECT_EQ(std::filesystem::canonical(m_devices / "zemo-7000001"), device);
  EXPECT_EQ(Ctl({"list"}).out, "zemo-7000001\n");
  EXPECT_EQ(Ctl({"send", "SNUMBER=?;"}).out, "#SNUMBER=7000001;\n");
  EXPECT_EQ(Ctl({"attach", simLink}).out, "zemo-7000001\n"); // once only

  // Refused: a terminal that does not answer, a pseudo-terminal that no
  // simulator claims, what is no terminal, what is not there.
  const HandMadeAdapter silent;
  const std::string silentLink = elsewhere / "mute-1";
  qzusb::LinkClaim silentClaim;
  ASSERT_TRUE(silentClaim.Take(elsewhere.path(), "mute-1"));
  ASSERT_EQ(symlink(silent.path().c_str(), silentLink.c_str()), 0);
  const struct {
    std::string device;
    int exit;
    std::string error;
  } refused[] = {
      {silentLink, 3, "zemo-ctl: adapter " + silentLink + " does not answer\n"},
      {device, 2,
       "zemo-ctl: " + device + " is a pseudo-terminal that no running zemo-sim has linked; name the link zemo-sim printed\n"},
      {"/dev/null", 2, "zemo-ctl: /dev/null is not a serial device (a terminal line such as /dev/ttyUSB0)\n"},
      {m_data / "none", 4, "zemo-ctl: " + (m_data / "none") + ": no such device (is the adapter plugged in?)\n"},
  };
  for (const auto &c : refused) {
    const Outcome run = Ctl({"attach", c.device});
    EXPECT_EQ(run.exit, c.exit) << c.device;
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(Ctl({"list"}).out, "zemo-7000001\n");
  // Its simulator gone, the pseudo-terminal may be anyone's: no longer listed.
  outside.reset();
  EXPECT_EQ(Ctl({"list"}).out, "");

  const Outcome detached = Ctl({"detach", "zemo-7000001"});
  EXPECT_EQ(detached.exit, 0) << detached.err;
  EXPECT_FALSE(std::filesystem::is_symlink(m_devices / "zemo-7000001"));
  EXPECT_FALSE(std::filesystem::exists(m_devices / ".zemo-7000001.lock"));
  EXPECT_EQ(Ctl({"detach", "zemo-7000001"}).exit, 4); // no adapter to work on, as for read
  for (const char *name : {"../x", ".hidden"})
    EXPECT_EQ(Ctl({"detach", name}).exit, 2) << name;
}

// A virtual adapter is attached from a simulator's folder on another file
// system than the device directory (a tmpfs): its link leads to zemo-sim's
// link, and counts exactly while that simulator runs.
TEST_F(ZemoCtl, AttachTakesAVirtualAdapterFromAnotherFileSystem) {
  struct stat shm {}, devices {};
  if (stat("/dev/shm", &shm) != 0 || stat(m_devices.path().c_str(), &devices) != 0 || shm.st_dev == devices.st_dev)
    GTEST_SKIP() << "no second file system: /dev/shm is missing, or on the one of " << m_devices.path();
  const TempDir far("/dev/shm");
  auto sim = std::make_unique<SimProcess>(
      ZEMO_SIM_PATH, far.path(),
      std::vector<std::string>{"--name", "far", "--serial", "7000001", "--state", m_data / "state-far"});
  ASSERT_TRUE(sim->ready());
  const Outcome attached = Ctl({"attach", sim->links()[0]});
  EXPECT_EQ(attached.exit, 0) << attached.err;
  EXPECT_EQ(attached.out, "zemo-7000001\n");
  EXPECT_EQ(Ctl({"list"}).out, "zemo-7000001\n");
  EXPECT_EQ(Ctl({"send", "SNUMBER=?;"}).out, "#SNUMBER=7000001;\n");
  EXPECT_EQ(Ctl({"attach", m_devices / "zemo-7000001"}).out, "zemo-7000001\n"); // once only
  sim.reset();
  EXPECT_EQ(Ctl({"list"}).out, "");
}

// A udev rule from the USB ids that the kernel shows above the tty, in a
// sysfs tree of the test's own; installing writes it where the test says and
// runs a stand-in for udevadm.
class UdevRule : public ZemoCtl {
protected:
  // A USB tty ttyUSB7 with the ids 0403:6001 and `serial`, and the serial
  // port ttyS0, which is not on USB.
  UdevRule() {
    namespace fs = std::filesystem;
    const fs::path usb = m_sys / "devices/pci0000:00/usb1/1-2";
    fs::create_directories(usb / "1-2:1.0/ttyUSB7/tty/ttyUSB7");
    fs::create_directories(m_sys / "devices/platform/serial8250/tty/ttyS0");
    fs::create_directories(m_sys / "class/tty");
    fs::create_directory_symlink("../../devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB7/tty/ttyUSB7",
                                 m_sys / "class/tty/ttyUSB7");
    fs::create_directory_symlink("../../devices/platform/serial8250/tty/ttyS0", m_sys / "class/tty/ttyS0");
    std::ofstream(usb / "idVendor") << "0403\n";
    std::ofstream(usb / "idProduct") << "6001\n";
    SetSerial("AB12CD");
    fs::create_directory(m_rules);
    chmod(m_udevadm.c_str(), 0700);
  }
  void SetSerial(const std::string &serial) {
    std::ofstream(m_sys / "devices/pci0000:00/usb1/1-2/serial", std::ios::trunc) << serial << "\n";
  }
  std::string Rule() const { return ReadFile(m_rules + "/70-zemo-adapter-0403-6001.rules"); }

  const std::filesystem::path m_sys = m_data / "sys";
  const std::string m_rules = m_data / "rules.d", m_calls = m_data / "udevadm-calls";
  const std::string m_udevadm = Profile("#!/bin/sh\necho \"$@\" >> '" + m_calls + "'\n", "udevadm");
  const ScopedEnv m_sysfs{"ZEMO_SYSFS", m_sys.c_str()}, m_rulesDir{"ZEMO_UDEV_RULES_DIR", m_rules.c_str()},
      m_tool{"ZEMO_UDEVADM", m_udevadm.c_str()};
};

TEST_F(UdevRule, MatchesTheUsbIdsAboveTheTty) {
  const Outcome rule = Ctl({"udev-rule", "/dev/ttyUSB7"});
  EXPECT_EQ(rule.exit, 0) << rule.err;
  EXPECT_NE(rule.out.find("\nSUBSYSTEM==\"tty\", ACTION!=\"remove\", ATTRS{idVendor}==\"0403\", "
                          "ATTRS{idProduct}==\"6001\", SYMLINK+=\"qzusb/zemo-%k\", GROUP=\"dialout\", "
                          "MODE=\"0660\", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"),
            std::string::npos)
      << rule.out;
  EXPECT_NE(rule.out.find("ATTRS{serial}==\"AB12CD\""), std::string::npos) << rule.out;

  for (const auto &[device, exit] : {std::pair{"/dev/ttyS0", 2}, {"/dev/ttyUSB9", 4}}) { // not on USB; not there
    const Outcome refused = Ctl({"udev-rule", device});
    EXPECT_EQ(refused.exit, exit) << device;
    EXPECT_EQ(refused.out, "");
  }

  const Outcome installed = Ctl({"udev-rule", "/dev/ttyUSB7", "--install"});
  ASSERT_EQ(installed.exit, 0) << installed.err;
  EXPECT_EQ(Rule(), rule.out);
  EXPECT_EQ(SplitLines(ReadFile(m_calls)), (Lines{"control --reload", "trigger --subsystem-match=tty --action=add"}));
}

// A device path is anyone's text (a link another user planted in /tmp can
// carry a line end and a rule of its own), and sysfs values come from the
// device: none of them may reach the rule as syntax, printed or installed.
TEST_F(UdevRule, RefusesTextThatUdevWouldReadAsSyntax) {
  // The link's name is the kernel's, as when a tty is named oddly.
  std::ofstream(m_data / "tty\aUSB7");
  std::filesystem::create_directory_symlink("ttyUSB7", m_sys / "class/tty/tty\aUSB7");
  ASSERT_EQ(symlink((m_data / "tty\aUSB7").c_str(), (m_data / "bell").c_str()), 0);
  const struct {
    std::string device, serial, error;
  } cases[] = {
      {"/dev/x\nACTION==\"add\", RUN+=\"/bin/sh -c 'id >/tmp/owned'\"/../ttyUSB7", "AB12CD",
       "DEVICE /dev/x\\x0AACTION==\"add\", RUN+=\"/bin/sh -c 'id >/tmp/owned'\"/../ttyUSB7 holds a control character"},
      {"/dev/by-id/a\"b/../../ttyUSB7", "AB12CD", "holds '\"'"},
      {"/dev/by-id\\a/../ttyUSB7", "AB12CD", "holds '\\'"},
      {"/dev/ttyUSB7", "AB\"12", "the USB serial number in " + (m_sys / "devices/pci0000:00/usb1/1-2").string() +
                                     " AB\"12 holds '\"'"},
      {"/dev/ttyUSB7", "AB\\12", "holds '\\'"},
      {"/dev/ttyUSB7", "AB\x1b[2J", "AB\\x1B[2J holds a control character"},
      {m_data / "bell", "AB12CD", "the kernel name tty\\x07USB7 holds a control character"},
  };
  for (const auto &c : cases) {
    SetSerial(c.serial);
    for (const bool install : {false, true}) {
      Lines command{"udev-rule", c.device};
      if (install)
        command.push_back("--install");
      const Outcome run = Ctl(command);
      EXPECT_EQ(run.exit, 2) << c.error;
      EXPECT_EQ(run.out, "") << c.error;
      EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(m_rules));
  EXPECT_FALSE(std::filesystem::exists(m_calls));
}

// The rule goes in through a file of its own, never through a link planted
// in the rules folder; another rule of the same name stays unless --force.
TEST_F(UdevRule, InstallsThroughNoLinkAndKeepsAnotherRuleUnlessForced) {
  namespace fs = std::filesystem;
  const std::string rule = Ctl({"udev-rule", "/dev/ttyUSB7"}).out;
  const std::string path = m_rules + "/70-zemo-adapter-0403-6001.rules";
  const std::string precious = Profile("precious\n", "precious");
  ASSERT_EQ(symlink(precious.c_str(), (path + ".new").c_str()), 0); // the name the rule was written through
  const Outcome first = Ctl({"udev-rule", "/dev/ttyUSB7", "--install"});
  EXPECT_EQ(first.exit, 0) << first.err;
  EXPECT_EQ(first.out, "installed " + path + "; unplug the adapter and plug it in again\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(Rule(), rule);
  const Outcome again = Ctl({"udev-rule", "/dev/ttyUSB7", "--install"});
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(again.out, path + " held this rule already; unplug the adapter and plug it in again\n");

  // Another rule, or a link, under the rule's name.
  const std::string mine = "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", SYMLINK+=\"mine\"\n";
  for (const bool link : {false, true}) {
    fs::remove(path);
    if (link)
      fs::create_symlink(precious, path);
    else
      std::ofstream(path) << mine;
    const Outcome kept = Ctl({"udev-rule", "/dev/ttyUSB7", "--install"});
    EXPECT_EQ(kept.exit, 5) << link;
    EXPECT_EQ(kept.err, "zemo-ctl: " + path + " holds another rule, which is kept; compare it with `zemo-ctl "
                        "udev-rule /dev/ttyUSB7`, and give --force to replace it\n");
    EXPECT_EQ(ReadFile(path), link ? "precious\n" : mine);
    const Outcome forced = Ctl({"udev-rule", "/dev/ttyUSB7", "--install", "--force"});
    EXPECT_EQ(forced.exit, 0) << forced.err;
    EXPECT_EQ(forced.out, "replaced the other rule in " + path + "; unplug the adapter and plug it in again\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(Rule(), rule);
  }
  EXPECT_EQ(ReadFile(precious), "precious\n");
  // Nothing is left beside the rule but the planted link.
  Lines names;
  for (const auto &entry : fs::directory_iterator(m_rules))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Lines{"70-zemo-adapter-0403-6001.rules", "70-zemo-adapter-0403-6001.rules.new"}));
}

TEST_F(ZemoCtl, HelpTeachesAndMistakesGetASuggestion) {
  const Outcome top = Ctl({"--help"});
  EXPECT_EQ(top.exit, 0);
  for (const char *taught : {"Exit codes:", "parity of the external RS-485 side: 0 None, 1 Even, 2 Odd",
                             "0 one stop bit, 1 two stop bits", "0 RS-232, 1 RS-485", "presets", "attach"})
    EXPECT_NE(top.out.find(taught), std::string::npos) << taught;
  const Outcome write = Ctl({"write", "--help"});
  EXPECT_EQ(write.exit, 0);
  EXPECT_NE(write.out.find("--all"), std::string::npos);
  EXPECT_EQ(write.out.find("Exit codes:"), std::string::npos) << "the top-level footer repeats";
  EXPECT_LT(SplitLines(write.out).size(), 20u) << write.out;
  EXPECT_EQ(Ctl({"--version"}).out, "zemo-ctl " ZEMO_VERSION_TEXT "\n");

  const json presets = json::parse(Ctl({"presets", "--json"}).out);
  ASSERT_EQ(presets.size(), 27u);
  EXPECT_EQ(presets[0], json::parse(R"({"group": "Весовые терминалы", "id": 3, "caption": "Тензо М"})"));
  EXPECT_EQ(presets[26], json::parse(R"({"group": "Разное", "id": 46, "caption": "КМАЗС"})"));
  EXPECT_EQ(SplitLines(Ctl({"presets"}).out)[1], "    3  Тензо М");

  const auto sim = StartSim("sim");
  const struct {
    Lines command;
    const char *error;
  } mistakes[] = {
      {{"reed"}, "zemo-ctl: no command reed (did you mean read?)"},
      {{"write", Profile(R"({"SPEEDRS458": 9600})", "key.json")}, "SPEEDRS458: no such key (did you mean SPEEDRS485?)"},
      {{"write", Profile(R"({"protocl": 3})", "pick.json")}, "protocl: no such key (did you mean protocol?)"},
      // As near to ADRRS485 (a letter too many) as to ADRRS485QZ (cut short).
      {{"write", Profile(R"({"ADRRS485Q": 3})", "short.json")}, "ADRRS485Q: no such key (did you mean ADRRS485QZ?)"},
      {{"write", Profile(R"({"protocol": "тензо"})", "preset.json")}, "no such preset (did you mean \"Тензо М\"?)"},
      {{"send"}, "send needs the command to send"},
  };
  for (const auto &c : mistakes) {
    const Outcome run = Ctl(c.command);
    EXPECT_EQ(run.exit, 2) << c.error;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
  // With one adapter attached, a command alone is sent to it.
  EXPECT_EQ(Ctl({"send", "SNUMBER=?;"}).out, "#SNUMBER=2140117;\n");
  EXPECT_EQ(Log("sim"), Lines{"SNUMBER=?;"});
}

// Profile bytes that are not what they seem: text after a zero byte, a
// number beyond JSON's, and JSON's -0, which is 0.
TEST_F(ZemoCtl, AProfileIsReadWholeAndItsNumbersAsTheyAre) {
  const auto sim = StartSim("sim");
  // As deep as the largest profile zemo-ctl reads, 64 KiB, can nest.
  const std::size_t kDeep = (64 * 1024 - std::strlen("{\"SPEEDRS485\": }")) / 2;
  const struct {
    std::string profile;
    const char *error;
  } refused[] = {
      {std::string("{\"ADRRS485QZ\": 12}\0{\"ADRRS485QZ\": 300}", 38), "a zero byte at offset 18; a profile is text"},
      {R"({"ADRRS485QZ": 1e999})", "ADRRS485QZ: too large, expected 0 to 255"},
      {"{\"SPEEDRS485\": " + std::string(kDeep, '[') + std::string(kDeep, ']') + "}",
       "values nested deeper than 16 levels; a profile is one object of keys"},
  };
  // As small a stack as many a system gives: the nesting is refused, not
  // followed down it.
  rlimit given{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &given), 0);
  rlimit small = given;
  small.rlim_cur = 4 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &small), 0);
  for (const auto &c : refused) {
    const Outcome write = Ctl({"write", Profile(c.profile), "sim-1"});
    EXPECT_EQ(write.exit, 2) << c.error;
    EXPECT_NE(write.err.find(c.error), std::string::npos) << write.err.substr(0, 400);
  }
  setrlimit(RLIMIT_STACK, &given);
  EXPECT_EQ(Log("sim"), Lines{});

  const Outcome zero = Ctl({"write", Profile(R"({"ADRRS485QZ": -0})"), "sim-1"});
  EXPECT_EQ(zero.exit, 0) << zero.err;
  EXPECT_EQ(Sets("sim").front(), "ADRRS485QZ=0;");
}

// An adapter's control bytes, or a profile's, would act on the terminal: on
// one they are shown escaped, into a file they go as they came.
TEST_F(ZemoCtl, ControlCharactersReachATerminalEscaped) {
  const HandMadeAdapter titled("#X=\x1b]0;owned\x07\x1b[2J;");
  qzusb::LinkClaim claim; // the test plays the simulator that holds the link
  ASSERT_TRUE(claim.Take(m_devices.path(), "raw-1"));
  ASSERT_EQ(symlink(titled.path().c_str(), (m_devices / "raw-1").c_str()), 0);
  const Outcome shown = Ctl({"send", "raw-1", "X=?;"}, true);
  EXPECT_EQ(shown.exit, 0);
  EXPECT_EQ(shown.out, "#X=\\x1B]0;owned\\x07\\x1B[2J;\n");
  const Outcome filed = Ctl({"send", "raw-1", "X=?;"});
  EXPECT_EQ(filed.out, "#X=\x1b]0;owned\x07\x1b[2J;\n");

  const Outcome key = Ctl({"write", Profile("{\"\\u001b[2J\": 1}"), "raw-1"}, true);
  EXPECT_EQ(key.exit, 2);
  EXPECT_NE(key.out.find("\\x1B[2J: no such key"), std::string::npos) << key.out;
  EXPECT_EQ(key.out.find('\x1b'), std::string::npos);
}

// An adapter takes a command by answering it for that key; any other answer
// (whatever its firmware calls a refusal, or another key's) is printed as it
// came, said, and exits 3.
TEST_F(ZemoCtl, SendTakesOnlyAnAnswerForTheKeySent) {
  const struct {
    const char *answer;
    int exit;
  } cases[] = {
      {"#ADRRS485QZ=12;", 0},
      {"#ERR;", 3},
      {"#ERROR;", 3},
      {"#SNUMBER=2140117;", 3},
      {"#ADRRS485QZX=12;", 3}, // a key that begins with the one sent
      {"ADRRS485QZ=12;", 3},
  };
  int n = 0;
  for (const auto &c : cases) {
    const std::string name = "raw-" + std::to_string(++n);
    const HandMadeAdapter adapter(c.answer);
    qzusb::LinkClaim claim; // the test plays the simulator that holds the link
    ASSERT_TRUE(claim.Take(m_devices.path(), name));
    ASSERT_EQ(symlink(adapter.path().c_str(), (m_devices / name).c_str()), 0);
    const Outcome send = Ctl({"send", name, "ADRRS485QZ=12;"});
    EXPECT_EQ(send.exit, c.exit) << c.answer;
    EXPECT_EQ(send.out, std::string(c.answer) + "\n");
    EXPECT_EQ(send.err, c.exit ? "zemo-ctl: adapter " + name +
                                     " refused ADRRS485QZ=12;: its answer is not #ADRRS485QZ=...; (an unknown key, "
                                     "or a value it does not take)\n"
                               : "")
        << c.answer;
  }
}

// A mistake on the command line is said in zemo-ctl's own words, names what
// is wrong or missing, suggests what was likely meant, and sends nothing;
// one exit code for one kind of mistake.
TEST_F(ZemoCtl, MistakesAreSaidInTheToolsOwnWordsWithASuggestion) {
  const auto box = StartSim("box", {}, 2);
  const std::string gone = m_data / "ttyUSB0"; // an attached device unplugged since
  ASSERT_EQ(symlink(gone.c_str(), (m_devices / "gone-1").c_str()), 0);
  const ScopedEnv sysfs("ZEMO_SYSFS", m_data.path().c_str()); // no tty at all
  const std::string plainRead = Profile(Ctl({"read", "box-1"}).out, "plain.txt");
  const struct {
    Lines arguments;
    int exit;
    std::string said; // on standard error, or for the help on standard output
  } cases[] = {
      {{"send", "box-1"}, 2, "zemo-ctl: send box-1: the COMMAND to send is missing, as in: zemo-ctl send box-1 'SNUMBER=?;'"},
      {{"send", "box-1", "SNUMBER=?"}, 2, "zemo-ctl: COMMAND SNUMBER=? lacks the ';' that ends every command: 'SNUMBER=?;'"},
      {{"send", "box-1", "SNUMBER"}, 2, "zemo-ctl: COMMAND SNUMBER is not of the adapter's form KEY=VALUE;"},
      {{"send", "box-1", "FOO=?;"}, 3, "zemo-ctl: adapter box-1 refused FOO=?;: its answer is not #FOO=...; (an unknown key"},
      {{"read", "--jsn"}, 2, "zemo-ctl: read has no option --jsn (did you mean --json?)"},
      {{"read", "-a"}, 2, "zemo-ctl: read has no option -a (did you mean --all?)"},
      {{"-v"}, 2, "zemo-ctl: zemo-ctl itself has no option -v (did you mean --version?)"},
      {{}, 2, "zemo-ctl: which command? one of list, read, write"},
      {{"hlep"}, 2, "zemo-ctl: no command hlep (did you mean help?)"},
      {{"read", "box-1", "box-2"}, 2, "zemo-ctl: read takes no further argument box-2"},
      {{"write"}, 2, "zemo-ctl: write: PROFILE is required"},
      {{"help"}, 0, "Exit codes:"},
      {{"help", "read"}, 0, "Usage: zemo-ctl read [OPTIONS] [ADAPTER]"},
      {{"read", "box1"}, 4, "zemo-ctl: no adapter named box1 is attached (did you mean box-1?)"},
      {{"detach", "box1"}, 4, "zemo-ctl: no adapter box1 in " + m_devices.path()},
      {{"read", "gone-1"}, 4, "zemo-ctl: gone-1 leads to " + gone + ", which is gone (unplugged, or its zemo-sim "
                              "ended); plug it in again, or forget it: zemo-ctl detach gone-1"},
      {{"attach", gone}, 4, "zemo-ctl: " + gone + ": no such device (is the adapter plugged in?)"},
      {{"udev-rule", gone}, 4, "zemo-ctl: " + gone + ": no such device (is the adapter plugged in?)"},
      {{"udev-rule", box->links()[0]}, 2, "is a virtual adapter (a pseudo-terminal): it needs no udev rule"},
      {{"write", plainRead, "box-1"}, 2, "a profile is JSON, as `zemo-ctl read --json` prints it"},
      {{"write", Profile(R"({"SNUMBER": 5})", "serial.json"), "box-1"}, 2,
       "it sets nothing: SNUMBER is read-only: the adapter's serial number cannot be written"},
      {{"write", Profile(R"({"protocol": "42"})", "quoted.json"), "box-1"}, 2,
       "protocol = \"42\": no such preset (did you mean 42, RITENVES, as a number without quotes?)"},
      // Numbers: whole, decimal, in range, each said so in a line of its own size.
      {{"restore", "box-1", "--record", "9223372036854775808"}, 2,
       "zemo-ctl: restore: --record: 9223372036854775808 is out of range, expected 1 to 9223372036854775807; "
       "zemo-ctl restore --help tells more\n"},
      {{"restore", "box-1", "--record", "0"}, 2,
       "zemo-ctl: restore: --record: 0 is out of range, expected 1 to 9223372036854775807; "
       "zemo-ctl restore --help tells more\n"},
      {{"restore", "box-1", "--record", "-1"}, 2, "--record: -1 is out of range, expected 1 to"},
      {{"restore", "box-1", "--record", "#3"}, 2, "--record: #3 is not a whole number, expected 1 to"},
      {{"history", "--limit", "0x10"}, 2, "--limit: 0x10 is not a whole number, expected 1 to 10000"},
      {{"history", "--limit", "10001"}, 2, "--limit: 10001 is out of range, expected 1 to 10000"},
  };
  for (const auto &c : cases) {
    const std::size_t before = Log("box").size();
    const Outcome run = Ctl(c.arguments);
    const std::string shown = c.arguments.empty() ? "(none)" : Join(c.arguments);
    EXPECT_EQ(run.exit, c.exit) << shown << "\n" << run.err;
    EXPECT_NE((c.exit == 0 ? run.out : run.err).find(c.said), std::string::npos) << shown << "\n" << run.err;
    if (c.exit == 2) {
      EXPECT_EQ(Log("box").size(), before) << shown << ": sent";
    }
  }
  EXPECT_EQ(Ctl({"send", "box-1", "FOO=?;"}).out, "#ERROR;\n"); // the refusal is shown as it came
}

// Every adapter object of --json, whichever command gives it and whether the
// work succeeded or not, has the adapter's name and serial number (null when
// not known), and from a write whether it was verified; the tool's own
// fields are camelCase, the adapter's keys as it names them.
TEST_F(ZemoCtl, EveryCommandsJsonSpeaksOneVocabulary) {
  const auto box = StartSim("box", {}, 2);
  const auto mute = StartSim("mute", {"--silent"});
  const uint32_t held = Hold("box-2");
  const std::string profile = Profile(R"({"ADRRS485QZ": 12})");
  const auto objects = [](const std::string &out) {
    std::vector<json> found;
    const json whole = json::accept(out) ? json::parse(out) : json();
    if (whole.is_array())
      return std::vector<json>(whole.begin(), whole.end());
    for (const std::string &line : SplitLines(out))
      found.push_back(json::parse(line));
    return found;
  };
  const std::regex toolField("[a-z]+([A-Z][a-z]+)*"), adapterKey("[A-Z0-9]+");
  const struct {
    Lines arguments;
    bool writes;
  } commands[] = {{{"list", "--json"}, false},
                  {{"read", "--all", "--json"}, false},
                  {{"diff", profile, "--all", "--json"}, false},
                  {{"write", profile, "--all", "--json"}, true}};
  for (const auto &c : commands) {
    SCOPED_TRACE(c.arguments[0]);
    const std::vector<json> found = objects(Ctl(c.arguments).out);
    ASSERT_EQ(found.size(), 3u);
    for (std::size_t i = 0; i < found.size(); ++i) {
      const json &object = found[i];
      EXPECT_EQ(object.value("adapter", ""), (Lines{"box-1", "box-2", "mute-1"}[i])) << object;
      ASSERT_TRUE(object.contains("serial")) << object;
      EXPECT_EQ(object["serial"], i == 0 ? json(2140117) : json(nullptr)) << object; // box-2 held, mute-1 silent
      EXPECT_EQ(object.contains("verified"), c.writes) << object;
      if (c.writes) {
        EXPECT_EQ(object["verified"], i == 0) << object;
      }
      for (const auto &[key, value] : object.items())
        EXPECT_TRUE(std::regex_match(key, toolField) || std::regex_match(key, adapterKey)) << key;
    }
  }
  for (const auto &preset : json::parse(Ctl({"presets", "--json"}).out))
    for (const auto &[key, value] : preset.items())
      EXPECT_TRUE(std::regex_match(key, toolField)) << key;
  Release(held);
}

// A profile or a backup may come on standard input, within the same bound as
// a file.
TEST_F(ZemoCtl, WriteDashTakesTheProfileFromStandardInput) {
  const auto sim = StartSim("sim");
  m_input = Profile(R"({"ADRRS485QZ": 12})", "piped.json");
  const Outcome write = Ctl({"write", "-", "sim-1"});
  EXPECT_EQ(write.exit, 0) << write.err;
  EXPECT_EQ(Sets("sim"), (Lines{"ADRRS485QZ=12;", "SAVECFG=1;"}));
  EXPECT_EQ(Ctl({"diff", "-"}).exit, 0);

  m_input = Profile(std::string(70 * 1024, ' ') + R"({"ADRRS485QZ": 13})", "long.json");
  const Outcome long_ = Ctl({"write", "-", "sim-1"});
  EXPECT_EQ(long_.exit, 2);
  EXPECT_EQ(long_.err, "zemo-ctl: standard input: larger than 64 KiB; no profile is that long\n");
  EXPECT_EQ(Sets("sim").size(), 2u);
}

// A backup made before read --json named the serial number "serial" gives
// each adapter its configuration by SNUMBER, beside lines made now.
TEST_F(ZemoCtl, ABackupKeyedByTheOldSnumberIsStillRead) {
  const auto box = StartSim("box", {}, 2);
  const json now = {{"adapter", "box-1"}, {"serial", 2140117}, {"firmware", "ZEMO-2.14"}, {"ADRRS485QZ", 21}};
  const json before = {{"adapter", "box-2"}, {"SNUMBER", 2140118}, {"FWVERSION", "ZEMO-2.14"}, {"ADRRS485QZ", 22}};
  const Outcome write = Ctl({"write", Profile(now.dump() + "\n" + before.dump() + "\n"), "--all"});
  EXPECT_EQ(write.exit, 0) << write.err;
  EXPECT_EQ(json::parse(Ctl({"read", "box-1", "--json"}).out)["ADRRS485QZ"], 21);
  EXPECT_EQ(json::parse(Ctl({"read", "box-2", "--json"}).out)["ADRRS485QZ"], 22);
}

} // namespace
