// A run's records are on the disk when zemo-ctl ends, so that a power cut
// just after it takes none away: whatever the run wrote into the SQLite
// journal's files (the file and its log) is followed by a sync of that file
// before the process exits. Seen from outside, as the system calls strace
// reports with each descriptor's path (-y).
#include <map>
#include <regex>

#include "ctl_journal_support.h"

namespace {

class CtlJournalDisk : public CtlJournal {};

TEST_F(CtlJournalDisk, ARunsRecordsAreOnTheDiskWhenItEnds) {
  if (access("/usr/bin/strace", X_OK) != 0)
    FAIL() << "strace is needed to see the run's system calls (tools/deps installs it)";
  if (std::system("/usr/bin/strace -qq -o /dev/null /bin/true 2>/dev/null") != 0)
    GTEST_SKIP() << "this machine does not let a process trace another (ptrace refused)";
  const auto sim = StartSim("sim");
  // LeakSanitizer cannot run in a traced process (the sanitizers' build):
  // the leaks are the other tests' to find.
  const char *sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string untraced = std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0";
  const ScopedEnv noLeakCheck("ASAN_OPTIONS", untraced.c_str());
  const std::string trace = m_data / "trace";
  m_prefix = {"/usr/bin/strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=pwrite64,write,fdatasync,fsync", "--"};
  const struct {
    const char *name;
    std::vector<std::string> arguments;
  } runs[] = {{"read", {"read", "sim-1"}}, {"write", {"write", Profile(R"({"ADRRS485QZ": 77})"), "sim-1"}}};
  for (const auto &run : runs) {
    const Outcome outcome = Ctl(run.arguments);
    ASSERT_EQ(outcome.exit, 0) << run.name << ": " << outcome.err;
    // The last write and the last sync of each of the journal's files, by
    // their place in the trace.
    const std::regex call(R"(^\d+\s+(pwrite64|write|fdatasync|fsync)\(\d+<([^>]*)>)");
    std::map<std::string, std::size_t> written, synced;
    std::size_t place = 0;
    for (const std::string &line : SplitLines(ReadFile(trace))) {
      std::smatch found;
      if (!std::regex_search(line, found, call) || !found[2].str().starts_with(m_journalPath))
        continue;
      (found[1].str().starts_with("f") ? synced : written)[found[2]] = ++place;
    }
    EXPECT_FALSE(written.empty()) << run.name << ": nothing written into the journal";
    for (const auto &[file, last] : written) {
      if (file.ends_with("-shm"))
        continue; // the log's index, made anew from the log when lost
      EXPECT_GT(synced[file], last) << run.name << ": " << file << " was written after its last sync";
    }
  }
  EXPECT_EQ(Records().size(), 2u); // the read, and the write with its outcome
}

} // namespace
