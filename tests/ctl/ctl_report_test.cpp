// zemo-ctl report: each serial number's last known configuration, as lines,
// JSON and CSV, and the page of --html, from journals the tests make.
#include <sqlite3.h>

#include <regex>

#include "ctl_journal_support.h"

namespace {

class CtlReport : public CtlJournal {};

// Each serial number's last known configuration, and against a profile
// whether it differs.
TEST_F(CtlReport, ReportGivesEachSerialsLastKnownConfigurationAndWhetherItDiffers) {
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
TEST_F(CtlReport, ReportGivesEverySerialNumberHoweverMany) {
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
TEST_F(CtlReport, ReportTakesTheLatestRecordWhateverAClockSaidAndMarksATimeAhead) {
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
TEST_F(CtlReport, ReportCsvCellsASpreadsheetWouldRunBeginWithAQuote) {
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

// The page's rows and summary, from a journal of four serial numbers: one
// that differs from the profile, one whose last write's outcome is unknown,
// one not read for 40 days (it matches), one that matches. What needs attention comes
// first, the worst first; the differing keys are in the window's words.
TEST_F(CtlReport, ReportPageSummarisesAndPutsWhatNeedsAttentionFirst) {
  const journal::Values matching{{"SPEEDRS485", 19200}, {"ADRRS485QZ", 99}};
  {
    const auto journal = OpenJournal();
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal->RecordRead({Now() - 40 * 24h, "old-1", 1, "ZEMO-2.14", matching}));
    journal::WriteEntry write;
    write.adapter = "cut-1";
    write.serial = 2;
    write.before = {{"SPEEDRS485", 19200}, {"ADRRS485QZ", 1}};
    write.sent = {{"ADRRS485QZ", 99}};
    ASSERT_TRUE(journal->BeginWrite(write).record); // killed before its outcome
    write.adapter = "good-1";
    write.serial = 3;
    write.readBack = matching;
    write.saveAnswer = 1;
    ASSERT_TRUE(journal->RecordWrite(write));
    const journal::Values slow{{"SPEEDRS485", 9600}, {"ADRRS485QZ", 99}};
    ASSERT_TRUE(journal->RecordRead({std::nullopt, "slow-1", 4, "ZEMO-2.14", slow}));
  }
  const std::string profile = Profile(R"({"ADRRS485QZ": 99, "SPEEDRS485": 19200})");
  const auto rows = [&](const std::vector<std::string> &more) {
    std::vector<std::string> arguments{"report", profile, "--html", "-"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    const Outcome page = Ctl(arguments);
    EXPECT_EQ(page.exit, 3) << page.err;
    Lines found;
    const std::regex row("<div class=\"row\" role=\"row\" id=\"(s\\d+)\" data-state=\"([^\"]*)\">");
    for (std::sregex_iterator at(page.out.begin(), page.out.end(), row), end; at != end; ++at)
      found.push_back((*at)[1].str() + " " + (*at)[2].str());
    return std::pair(page.out, found);
  };
  const auto [page, found] = rows({});
  EXPECT_EQ(found, (Lines{"s4 attention differs unverified", "s2 attention unknown unverified",
                          "s1 attention stale unverified matches", "s3 matches"}));
  EXPECT_NE(page.find("<b>3</b> of 4 adapters need attention"), std::string::npos);
  for (const char *count : {"<b>1</b> differs from the profile", "<b>1</b> was last written with the outcome unknown",
                            "<b>1</b> was not read for 30 days", "<b>3</b> were never read back verified",
                            "<b>2</b> match it"})
    EXPECT_NE(page.find(count), std::string::npos) << count;
  EXPECT_NE(page.find("<code>SPEEDRS485</code>: profile <span class=\"want\">19200 bit/s</span>, adapter "
                      "<span class=\"have\">9600 bit/s</span>"),
            std::string::npos);
  EXPECT_NE(page.find("interrupted, outcome unknown</span>; was to change <code>ADRRS485QZ</code> 1 → 99"),
            std::string::npos);
  EXPECT_NE(page.find("verified</span>; changed <code>ADRRS485QZ</code> 1 → 99"), std::string::npos);
  // printf '%s' '{"ADRRS485QZ": 99, "SPEEDRS485": 19200}' | sha256sum
  EXPECT_NE(page.find("profile.json, SHA-256 <code>916e96b47a5f8247adf72036a6d0bd26b58263f0e62e9694c22fdb742379c6d8"
                      "</code>"),
            std::string::npos);
  EXPECT_EQ(rows({"--stale", "50"}).second[2], "s1 attention unverified matches");
}

// Every text that comes from outside (an adapter's name and firmware text,
// a program's name, a write's origin, the profile's and the journal's file
// names) is escaped: the page holds its own one script and nothing else of
// markup that it did not make.
TEST_F(CtlReport, ReportPageEscapesEveryTextFromOutside) {
  const std::string folder = m_data / "j<i>&\"'";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string location = folder + "/journal.sqlite3";
  const ScopedEnv journalHere("ZEMO_JOURNAL", location.c_str());
  {
    journal::Opening opening = journal::Journal::OpenAt(location, {"<b>tool</b>", "1<2"});
    ASSERT_TRUE(opening.journal) << opening.error;
    journal::WriteEntry write;
    write.adapter = "<img src=x onerror=alert(1)>";
    write.serial = 7;
    write.firmware = "<script>alert(1)</script>";
    write.before = {{"ADRRS485QZ", 1}};
    write.sent = write.readBack = {{"ADRRS485QZ", 2}};
    write.saveAnswer = 1;
    write.origin = "profile \"><script>alert(2)</script>";
    ASSERT_TRUE(opening.journal->RecordWrite(write));
  }
  const Outcome page = Ctl({"report", Profile(R"({"ADRRS485QZ": 3})", "p<q>.json"), "--html", "-"});
  EXPECT_EQ(page.exit, 3) << page.err;
  std::size_t scripts = 0;
  for (std::size_t at = 0; (at = page.out.find("<script", at)) != std::string::npos; ++at)
    ++scripts;
  EXPECT_EQ(scripts, 1u);
  EXPECT_EQ(page.out.find("<img"), std::string::npos);
  EXPECT_EQ(page.out.find("<b>tool"), std::string::npos);
  for (const char *escaped : {"&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;img src=x onerror=alert(1)&gt;",
                              "&lt;b&gt;tool&lt;/b&gt; 1&lt;2",
                              "profile &quot;&gt;&lt;script&gt;alert(2)&lt;/script&gt;",
                              "p&lt;q&gt;.json", "j&lt;i&gt;&amp;&quot;&#39;/journal.sqlite3"})
    EXPECT_NE(page.out.find(escaped), std::string::npos) << escaped;
}

// The page gives the journal's record count and chain head as journal verify
// does; once a record is changed past the journal, only that the chain does
// not hold, and which record, with no head.
TEST_F(CtlReport, ReportPageGivesTheChainsHeadOrThatItDoesNotHold) {
  {
    const auto journal = OpenJournal();
    ASSERT_TRUE(journal);
    for (std::uint32_t serial = 1; serial <= 3; ++serial)
      ASSERT_TRUE(journal->RecordRead({std::nullopt, "box-1", serial, "ZEMO-2.14", {{"ADRRS485QZ", serial}}}));
  }
  const json verified = json::parse(Ctl({"journal", "verify", "--json"}).out);
  const std::string hash = verified["head"]["hash"];
  const Outcome page = Ctl({"report", "--html", "-"});
  EXPECT_EQ(page.exit, 0) << page.err;
  EXPECT_NE(page.out.find("<dd id=\"chain\">3 records, chain head <code>" + hash + "</code> (record #3), verified as "
                          "this page was made: every record holds as it was appended."),
            std::string::npos)
      << page.out;

  sqlite3 *editor = nullptr; // as the sqlite3 tool would
  ASSERT_EQ(sqlite3_open(m_journalPath.c_str(), &editor), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(editor, "UPDATE records SET host = 'elsewhere' WHERE id = 2", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(editor);
  const Outcome broken = Ctl({"report", "--html", "-"});
  EXPECT_EQ(broken.exit, 0) << broken.err;
  EXPECT_NE(broken.out.find("<dd id=\"chain\"><span class=\"v bad\">the chain does not hold</span>: record #2 was "
                            "changed after it was appended: its columns do not give its hash. This page gives no head"),
            std::string::npos)
      << broken.out;
  EXPECT_EQ(broken.out.find(hash), std::string::npos) << "no head of a chain that does not hold";
  EXPECT_EQ(broken.out.find("chain head"), std::string::npos);
  EXPECT_NE(broken.err.find(": the chain does not hold: record #2 was changed after it was appended"),
            std::string::npos)
      << broken.err;
}

// The page written to a file, and a file it cannot be written to said so.
TEST_F(CtlReport, ReportPageIsWrittenToItsFileOrTheFailureSaid) {
  {
    const auto journal = OpenJournal();
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal->RecordRead({std::nullopt, "box-1", 1, "ZEMO-2.14", {{"ADRRS485QZ", 1}}}));
  }
  const std::string path = m_data / "fleet.html";
  const Outcome written = Ctl({"report", "--html", path});
  EXPECT_EQ(written.exit, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_TRUE(ReadFile(path).starts_with("<!DOCTYPE html>")) << path;
  EXPECT_TRUE(ReadFile(path).ends_with("</html>\n")) << path;
  const std::string nowhere = m_data / "no-folder/fleet.html";
  const Outcome refused = Ctl({"report", "--html", nowhere});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.err, "zemo-ctl: the page could not be written to " + nowhere + ": No such file or directory\n");
  EXPECT_EQ(Ctl({"report", "--stale", "5"}).exit, 2); // --stale is the page's
}

} // namespace
