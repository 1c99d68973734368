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
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "high_water.h"
#include "serial_server.h"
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
  // `network`: each adapter behind a ser2net port of its own (RFC 2217 on
  // 127.0.0.1), listed in the box's list of network adapters, its local
  // link out of zemo-ctl's sight.
  Box(std::size_t size, bool network) {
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
    if (network && m_sim->ready())
      ServeOverTheNetwork();
  }
  ~Box() {
    m_server.reset();
    m_sim.reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
  Box(const Box &) = delete;
  Box &operator=(const Box &) = delete;

  bool ready() const { return m_sim && m_sim->ready() && (m_list.empty() || m_server->ready()); }
  // Where zemo-ctl finds the box's adapters: environment entries.
  std::vector<std::string> Environment() const {
    if (m_list.empty())
      return {"QZUSB_DEVICE_DIR=" + m_dir};
    return {"QZUSB_DEVICE_DIR=" + m_dir + "/none", "QZUSB_NETWORK_ADAPTERS=" + m_list};
  }
  // The profile unlike the one written last.
  const std::string &NextProfile() const { return m_profiles[m_next++ % 2]; }
  std::string journal() const { return m_dir + "/journal.sqlite3"; }

private:
  void ServeOverTheNetwork() {
    std::vector<sim::ServedPort> ports;
    for (const std::string &link : m_sim->links())
      ports.push_back({"telnet(rfc2217)", std::filesystem::canonical(link)});
    m_server = std::make_unique<sim::SerialServer>(m_dir, ports);
    mkdir((m_dir + "/none").c_str(), 0700);
    m_list = m_dir + "/network-adapters";
    std::ofstream list(m_list);
    for (std::size_t i = 0; i < ports.size(); ++i)
      list << "box-" << i + 1 << " rfc2217://127.0.0.1:" << m_server->port(i) << "\n";
    list.close();
    chmod(m_list.c_str(), 0600);
  }

  std::string m_dir, m_profiles[2], m_list;
  mutable unsigned m_next = 1; // the simulator starts with the first
  std::unique_ptr<sim::SimProcess> m_sim;
  std::unique_ptr<sim::SerialServer> m_server;
};

// The box of `size` adapters, started at its first use.
const Box &TheBox(std::size_t size, bool network) {
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<Box>> boxes;
  auto &box = boxes[{size, network}];
  if (!box)
    box = std::make_unique<Box>(size, network);
  return *box;
}

// Runs `zemo-ctl write PROFILE --all` on the box; true when it exits 0, which
// it does only when every adapter was written and verified (a journal that
// could not be written would not change that, so its silence is checked by
// the tests, not here). Its own time-outs bound the wait.
bool WriteAll(const Box &box) {
  std::vector<std::string> environment = box.Environment();
  environment.push_back("ZEMO_JOURNAL=" + box.journal());
  return RunCtl({"write", box.NextProfile(), "--all"}, environment);
}

// The box of `size` adapters, written with --all.
void CtlWriteAll(benchmark::State &state, std::size_t size, bool network) {
  const Box &box = TheBox(size, network);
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
    benchmark::RegisterBenchmark(("CtlWriteAll" + std::to_string(size)).c_str(), CtlWriteAll, size, false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  for (const std::size_t size : {1, 8})
    benchmark::RegisterBenchmark(("CtlWriteAllNetwork" + std::to_string(size)).c_str(), CtlWriteAll, size, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  ComparePair("CtlWriteAll8", "CtlWriteAll1", 1.3);
  ComparePair("CtlWriteAll32", "CtlWriteAll1", 1.3);
  ComparePair("CtlWriteAll128", "CtlWriteAll1", 1.1);
  ComparePair("CtlWriteAllNetwork8", "CtlWriteAllNetwork1", 1.3);
  return true;
}();

} // namespace

bool RunCtl(const std::vector<std::string> &arguments, std::vector<std::string> environment, double *peakMiB) {
  for (char **entry = environ; *entry; ++entry) {
    const std::string_view name(*entry, std::strcspn(*entry, "="));
    if (!name.starts_with("QZUSB_") && name != "ZEMO_JOURNAL" && name != "LD_PRELOAD")
      environment.emplace_back(*entry);
  }
  std::vector<char *> envp;
  for (std::string &entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = ZEMO_CTL_PATH;
  std::vector<std::string> words = arguments;
  std::vector<char *> argv{program.data()};
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool started = posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&files);
  if (!started)
    return false;
  int status = 0;
  if (peakMiB) {
    long peakKiB = 0;
    status = WaitSampling(pid, peakKiB, std::chrono::minutes(1));
    *peakMiB = static_cast<double>(peakKiB) / 1024;
  } else if (waitpid(pid, &status, 0) != pid) {
    return false;
  }
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace zemo::bench
