// zemo-ctl write --all over boxes of 8, 32 and 128 simulated adapters, each
// answering 5 ms late as a real adapter on its serial line does, beside the
// same write to a box of one: zemo-ctl works on the adapters of a box at
// once, so a box should take about the time of one adapter. Each side is the
// real zemo-ctl program, started as a technician starts it (process start,
// binding libQZUSB.so, reading the profile, listing, then per adapter
// reading it whole, the set commands of what differs, the save, the read-back,
// recording the write in the journal, closing), its output to /dev/null.
// Each write alternates between two profiles, so that every one changes
// the adapters; each box keeps its journal, an SQLite file, in its own
// temporary folder, which the box of one has too. Each box is a zemo-sim of
// its own in a device directory of its own: the window that zemo-bench holds
// open has its adapter in the other one, where --all would find it in use.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "sim_process.h"
#include "sim_profiles.h"

extern char **environ;

namespace zemo::bench {
namespace {

constexpr const char *kAnswerDelayMs = "5";

// The simulator's own configuration, every setting given, and another that
// differs from it in every setting.
const char *const kProfiles[] = {sim::kStartProfile, sim::kFullProfile};

// The box: its device directory, its simulator and the profile, for the
// whole run; the simulator stops and the directory goes at exit.
class Box {
public:
  explicit Box(std::size_t size) {
    char pattern[] = "/tmp/zemo-bench-box-XXXXXX";
    if (!mkdtemp(pattern))
      return;
    m_dir = pattern;
    for (int i = 0; i < 2; ++i) {
      m_profiles[i] = m_dir + "/profile-" + std::to_string(i) + ".json";
      std::ofstream(m_profiles[i]) << kProfiles[i];
      chmod(m_profiles[i].c_str(), 0600);
    }
    m_sim = std::make_unique<sim::SimProcess>(ZEMO_SIM_PATH, m_dir,
                                              std::vector<std::string>{"--name", "box", "--count", std::to_string(size),
                                                                       "--delay", kAnswerDelayMs, "--state",
                                                                       m_dir + "/state"},
                                              size);
  }
  ~Box() {
    m_sim.reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
  Box(const Box &) = delete;
  Box &operator=(const Box &) = delete;

  bool ready() const { return m_sim && m_sim->ready(); }
  const std::string &dir() const { return m_dir; }
  // The profile unlike the one written last.
  const std::string &NextProfile() const { return m_profiles[m_next++ % 2]; }
  std::string journal() const { return m_dir + "/journal.sqlite3"; }

private:
  std::string m_dir, m_profiles[2];
  mutable unsigned m_next = 1; // the simulator starts with the first
  std::unique_ptr<sim::SimProcess> m_sim;
};

// The box of `size` adapters, started at its first use.
const Box &TheBox(std::size_t size) {
  static std::map<std::size_t, std::unique_ptr<Box>> boxes;
  auto &box = boxes[size];
  if (!box)
    box = std::make_unique<Box>(size);
  return *box;
}

// Runs `zemo-ctl write PROFILE --all` on the box; true when it exits 0, which
// it does only when every adapter was written and verified (a journal that
// could not be written would not change that, so its silence is checked by
// the tests, not here). Its own time-outs bound the wait.
bool WriteAll(const Box &box) {
  std::vector<std::string> environment{"QZUSB_DEVICE_DIR=" + box.dir(), "ZEMO_JOURNAL=" + box.journal()};
  for (char **entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, "QZUSB_DEVICE_DIR=", 17) != 0 && std::strncmp(*entry, "ZEMO_JOURNAL=", 13) != 0)
      environment.emplace_back(*entry);
  std::vector<char *> envp;
  for (std::string &entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = ZEMO_CTL_PATH, write = "write", profile = box.NextProfile(), all = "--all";
  char *argv[] = {program.data(), write.data(), profile.data(), all.data(), nullptr};

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool started = posix_spawn(&pid, program.c_str(), &files, nullptr, argv, envp.data()) == 0;
  posix_spawn_file_actions_destroy(&files);
  int status = 0;
  return started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The box of `size` adapters, written with --all.
void CtlWriteAll(benchmark::State &state, std::size_t size) {
  const Box &box = TheBox(size);
  if (!box.ready())
    return state.SkipWithError("the box of simulated adapters did not come up");
  for (auto _ : state)
    if (!WriteAll(box))
      return state.SkipWithError("zemo-ctl write --all did not verify every adapter");
}

// Real time: the work is done in other processes, which this one's CPU time
// does not see.
const bool kRegistered = [] {
  for (const std::size_t size : {1, 8, 32, 128})
    benchmark::RegisterBenchmark(("CtlWriteAll" + std::to_string(size)).c_str(), CtlWriteAll, size)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  ComparePair("CtlWriteAll8", "CtlWriteAll1", 1.3);
  ComparePair("CtlWriteAll32", "CtlWriteAll1", 1.3);
  ComparePair("CtlWriteAll128", "CtlWriteAll1", 1.1);
  return true;
}();

} // namespace
} // namespace zemo::bench
