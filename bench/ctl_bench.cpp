// zemo-ctl write --all over boxes of 8 and of 32 simulated adapters, each
// answering 5 ms late as a real adapter on its serial line does, beside the
// same write to a box of one: zemo-ctl works on the adapters of a box at
// once, so a box should take about the time of one adapter. Each side is the
// real zemo-ctl program, started as a technician starts it (process start,
// binding libQZUSB.so, reading the profile, listing, then per adapter
// opening it, 18 set commands, the save, 19 read-back queries, closing), its
// output to /dev/null. Each box is a zemo-sim of its own in a device
// directory of its own: the window that zemo-bench holds open has its
// adapter in the other one, where --all would find it in use.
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

extern char **environ;

namespace zemo::bench {
namespace {

constexpr const char *kAnswerDelayMs = "5";

// The simulator's own configuration, every setting given.
const char *const kProfile = R"({
  "SPEEDRS485": 9600, "SPEEDRS485QZ": 9600, "SPEEDRS232": 9600,
  "PARITYRS485": 0, "PARITYRS232": 0, "PARITYRS485QZ": 0,
  "STOPRS485": 0, "STOPRS232": 0, "STOPRS485QZ": 0,
  "POLLPERIODRS485": 1000, "POLLPERIODRS232": 1000, "ACTIVEPORT": 1,
  "ADRRS485": 1, "ADRRS232": 1, "ADRRS485QZ": 10,
  "PROTOCOL485": 3, "PROTOCOL232": 3, "FIXWEIGHTIB": 0
})";

// The box: its device directory, its simulator and the profile, for the
// whole run; the simulator stops and the directory goes at exit.
class Box {
public:
  explicit Box(std::size_t size) {
    char pattern[] = "/tmp/zemo-bench-box-XXXXXX";
    if (!mkdtemp(pattern))
      return;
    m_dir = pattern;
    m_profile = m_dir + "/profile.json";
    std::ofstream(m_profile) << kProfile;
    chmod(m_profile.c_str(), 0600);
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
  const std::string &profile() const { return m_profile; }

private:
  std::string m_dir, m_profile;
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
// it does only when every adapter was written and verified. Its own time-outs
// bound the wait.
bool WriteAll(const Box &box) {
  std::vector<std::string> environment{"QZUSB_DEVICE_DIR=" + box.dir()};
  for (char **entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, "QZUSB_DEVICE_DIR=", 17) != 0)
      environment.emplace_back(*entry);
  std::vector<char *> envp;
  for (std::string &entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = ZEMO_CTL_PATH, write = "write", profile = box.profile(), all = "--all";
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
  for (const std::size_t size : {1, 8, 32})
    benchmark::RegisterBenchmark(("CtlWriteAll" + std::to_string(size)).c_str(), CtlWriteAll, size)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  ComparePair("CtlWriteAll8", "CtlWriteAll1", 1.3);
  ComparePair("CtlWriteAll32", "CtlWriteAll1", 1.3);
  return true;
}();

} // namespace
} // namespace zemo::bench
