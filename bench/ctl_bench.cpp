// zemo-ctl write --all over a box of ten simulated adapters, beside the same
// 10 x 38 commands sent raw on their pseudo-terminals:
//  - CtlWriteAll: the real zemo-ctl program, started as a technician starts
//    it (process start, binding libQZUSB.so, reading the profile, listing,
//    then for each adapter opening it, 19 set commands, 19 read-back
//    queries, closing), its output to /dev/null;
//  - CtlWriteAllInProcess: the same work through zemo-ctl's own functions in
//    this process, where the library is bound already: all but the start of
//    a process, which on a small virtual machine costs several milliseconds
//    whatever the program;
//  - baseline: 38 round trips on each of the ten lines, opened beforehand.
// The box is a zemo-sim of its own in a device directory of its own: the
// window that zemo-bench holds open has its adapter in the other one, where
// --all would find it in use.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Adapters.h"
#include "Profile.h"
#include "Transport.h"
#include "bench_support.h"
#include "sim_process.h"

extern char **environ;

namespace zemo::bench {
namespace {

constexpr std::size_t kBoxSize = 10;

// The simulator's own configuration, every setting given.
const char *const kProfile = R"({
  "SPEEDRS485": 9600, "SPEEDRS485QZ": 9600, "SPEEDRS232": 9600,
  "PARITYRS485": 0, "PARITYRS232": 0, "PARITYRS485QZ": 0,
  "STOPRS485": 0, "STOPRS232": 0, "STOPRS485QZ": 0,
  "POLLPERIODRS485": 1000, "POLLPERIODRS232": 1000, "ACTIVEPORT": 1,
  "ADRRS485": 1, "ADRRS232": 1, "ADRRS485QZ": 10,
  "PROTOCOL485": 3, "PROTOCOL232": 3, "FIXWEIGHTIB": 0
})";

// What zemo-ctl sends each adapter for kProfile: the set commands in the
// Save's order, the save, the serial number and each written key again.
const std::vector<std::string> kWriteAndVerify{
    "SPEEDRS485=9600;", "SPEEDRS485QZ=9600;", "SPEEDRS232=9600;", "PARITYRS485=0;", "PARITYRS232=0;",
    "PARITYRS485QZ=0;", "STOPRS485=0;", "STOPRS232=0;", "STOPRS485QZ=0;", "POLLPERIODRS485=1000;",
    "POLLPERIODRS232=1000;", "ACTIVEPORT=1;", "ADRRS485=1;", "ADRRS232=1;", "ADRRS485QZ=10;",
    "PROTOCOL485=3;", "PROTOCOL232=3;", "FIXWEIGHTIB=0;", "SAVECFG=1;",
    "SNUMBER=?;", "SPEEDRS485=?;", "SPEEDRS485QZ=?;", "SPEEDRS232=?;", "PARITYRS485=?;",
    "PARITYRS232=?;", "PARITYRS485QZ=?;", "STOPRS485=?;", "STOPRS232=?;", "STOPRS485QZ=?;",
    "POLLPERIODRS232=?;", "POLLPERIODRS485=?;", "ACTIVEPORT=?;", "ADRRS485=?;", "ADRRS232=?;",
    "ADRRS485QZ=?;", "FIXWEIGHTIB=?;", "PROTOCOL485=?;", "PROTOCOL232=?;"};

// The box: its device directory, its simulator and the profile, for the
// whole run; the simulator stops and the directory goes at exit.
class Box {
public:
  Box() {
    char pattern[] = "/tmp/zemo-bench-box-XXXXXX";
    if (!mkdtemp(pattern))
      return;
    m_dir = pattern;
    m_profile = m_dir + "/profile.json";
    std::ofstream(m_profile) << kProfile;
    chmod(m_profile.c_str(), 0600);
    m_sim = std::make_unique<sim::SimProcess>(ZEMO_SIM_PATH, m_dir,
                                              std::vector<std::string>{"--name", "box", "--count",
                                                                       std::to_string(kBoxSize), "--state",
                                                                       m_dir + "/state"},
                                              kBoxSize);
  }
  ~Box() {
    m_sim.reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
  Box(const Box &) = delete;
  Box &operator=(const Box &) = delete;

  bool ready() const { return m_sim && m_sim->ready(); }
  const std::vector<std::string> &links() const { return m_sim->links(); }
  const std::string &dir() const { return m_dir; }
  const std::string &profile() const { return m_profile; }

private:
  std::string m_dir, m_profile;
  std::unique_ptr<sim::SimProcess> m_sim;
};

const Box &TheBox() {
  static const Box box;
  return box;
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

void CtlWriteAll(benchmark::State &state) {
  const Box &box = TheBox();
  if (!box.ready())
    return state.SkipWithError("the box of simulated adapters did not come up");
  for (auto _ : state)
    if (!WriteAll(box))
      return state.SkipWithError("zemo-ctl write --all did not verify every adapter");
}

// Points the library at the box for the scope, and gives the window its open
// adapter back afterwards: zemo-ctl's functions hold each adapter as the
// one DeviceHandle.
class InTheBox {
public:
  explicit InTheBox(const Box &box) : m_handle(DeviceHandle) {
    if (const char *dir = getenv("QZUSB_DEVICE_DIR"))
      m_dir = dir;
    setenv("QZUSB_DEVICE_DIR", box.dir().c_str(), 1);
  }
  ~InTheBox() {
    if (m_dir)
      setenv("QZUSB_DEVICE_DIR", m_dir->c_str(), 1);
    else
      unsetenv("QZUSB_DEVICE_DIR");
    DeviceHandle = m_handle;
  }
  InTheBox(const InTheBox &) = delete;
  InTheBox &operator=(const InTheBox &) = delete;

private:
  uint32_t m_handle;
  std::optional<std::string> m_dir;
};

void CtlWriteAllInProcess(benchmark::State &state) {
  const Box &box = TheBox();
  if (!box.ready())
    return state.SkipWithError("the box of simulated adapters did not come up");
  const InTheBox inTheBox(box);
  for (auto _ : state) {
    const std::vector<Setting> settings = LoadProfile(box.profile());
    for (const std::string &name : AttachedAdapters()) {
      const HeldAdapter held(name);
      if (!WriteAndVerify(settings).differences.empty())
        return state.SkipWithError("an adapter was not verified");
    }
  }
}

void Raw10x38RoundTrips(benchmark::State &state) {
  const Box &box = TheBox();
  if (!box.ready())
    return state.SkipWithError("the box of simulated adapters did not come up");
  std::vector<std::unique_ptr<RawLine>> lines;
  for (const std::string &link : box.links()) {
    lines.push_back(std::make_unique<RawLine>(link));
    if (!lines.back()->ok())
      return state.SkipWithError("cannot open an adapter");
  }
  for (auto _ : state)
    for (const auto &line : lines)
      for (const std::string &command : kWriteAndVerify)
        if (!line->RoundTrip(command))
          return state.SkipWithError("no answer");
}

// Real time: the work is done in other processes, which this one's CPU time
// does not see.
BENCHMARK(Raw10x38RoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(CtlWriteAll)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(CtlWriteAllInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

const bool kPairs = [] {
  ComparePair("CtlWriteAll", "Raw10x38RoundTrips", 1.5);
  ComparePair("CtlWriteAllInProcess", "Raw10x38RoundTrips", 1.5);
  return true;
}();

} // namespace
} // namespace zemo::bench
