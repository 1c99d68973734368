// The window's start-up, process by process, beside a bare Qt Widgets window
// holding one label to its first frame: the real zemo-conf from process start
// to the read configuration shown (against zemo-sim), and to its first frame
// with a silent adapter; the peak memory of the first pair, and to the
// window's first record in its journal ("first record"), an SQLite file or,
// given a server, PostgreSQL. Under Xvfb with Qt's xcb platform, as a user
// runs it; offscreen for information.
//
// One start: the child is spawned, and its time runs until it prints the line
// awaited (FirstFrame.h, asked for by ZEMO_REPORT_FIRST_FRAME): "first frame",
// or for zemo-conf "configuration shown", the first frame after its start-up
// read. The simulator's log must then hold the read's 19 queries; the silent
// adapter's, fewer: its read is still waiting when the window is first drawn.
// The peak memory is the child's peak resident size at that moment.
//
// One repetition is one pair: zemo-conf's start and the bare window's, one
// right after the other (which one first alternates from pair to pair), so
// that both meet the machine as it is then; a start's time moves by tens of
// milliseconds from one second to the next on a busy machine, which a ratio
// of unpaired medians takes for the window's. The pair's ratios are counters,
// whose median and spread zemo-bench reports (ComparePaired).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "high_water.h"
#include "sim_process.h"

extern char **environ;

namespace zemo::bench {
namespace {

using Clock = std::chrono::steady_clock;
// Against a child that never answers; not an expectation.
constexpr auto kBound = std::chrono::seconds(10);

std::vector<char *> Pointers(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  for (std::string &s : strings)
    pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A child process (found on PATH) whose standard output comes back on a pipe
// and whose standard error is dropped. Stopped when it goes out of scope.
class Child {
public:
  Child(std::vector<std::string> argv, std::vector<std::string> environment) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
      return;
    m_out = qzusb::UniqueFd(out[0]);
    const qzusb::UniqueFd writeEnd(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::vector<char *> args = Pointers(argv), env = Pointers(environment);
    if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
      m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { Stop(); }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // The next line it prints; nothing when none came within kBound.
  std::optional<std::string> ReadLine() {
    const auto deadline = Clock::now() + kBound;
    while (m_text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd entry{m_out.get(), POLLIN, 0};
      if (m_pid <= 0 || left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0)
        return std::nullopt;
      char buffer[256];
      const ssize_t n = read(m_out.get(), buffer, sizeof buffer);
      if (n <= 0 || m_text.size() > 4096)
        return std::nullopt;
      m_text.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = m_text.find('\n');
    std::string line = m_text.substr(0, end);
    m_text.erase(0, end + 1);
    return line;
  }

  // Its peak resident memory so far, in KiB (high_water.h); -1 when unknown.
  long PeakKiB() const {
    const long peak = HighWaterKiB(m_pid);
    return peak > 0 ? peak : -1;
  }

  // Stops it with SIGTERM and waits for it to end.
  void Stop() {
    if (m_pid <= 0)
      return;
    kill(m_pid, SIGTERM);
    while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
  }

private:
  pid_t m_pid = -1;
  qzusb::UniqueFd m_out;
  std::string m_text;
};

// What the start-ups share, set up at the first and kept for the run: a
// directory of their own, two zemo-sim playing an adapter each in a device
// directory of its own, one answering and one silent, and an X server on a
// display it picks.
class StartUpRig {
public:
  StartUpRig() {
    char pattern[] = "/tmp/zemo-startup-XXXXXX";
    if (!mkdtemp(pattern))
      return;
    m_dir = pattern;
    for (const bool silent : {false, true}) {
      std::error_code error;
      std::filesystem::create_directory(devices(silent), error);
      std::filesystem::permissions(devices(silent), std::filesystem::perms::owner_all, error);
      std::vector<std::string> arguments{"--state", m_dir + "/state", "--log", log(silent)};
      if (silent)
        arguments.push_back("--silent");
      m_sims[silent] = std::make_unique<sim::SimProcess>(ZEMO_SIM_PATH, devices(silent), arguments);
    }
    m_xvfb = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
        Environment({}));
    if (const auto display = m_xvfb->ReadLine())
      m_display = ":" + *display;
  }
  ~StartUpRig() {
    m_xvfb.reset();
    m_sims[0].reset();
    m_sims[1].reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }

  // Why a start on `platform` cannot be measured; empty when it can.
  std::string Unready(const std::string &platform) const {
    for (const auto &sim : m_sims)
      if (!sim || !sim->ready())
        return "zemo-sim did not come up";
    if (platform == "xcb" && m_display.empty())
      return "Xvfb did not come up";
    return {};
  }

  // The environment of a process started here: this one, less what the rig
  // sets; for a window (a platform given) with the platform, the display of
  // xcb, the device directory (of the silent adapter, or the other), the
  // first-frame report and a journal in the rig's folder, as a user's window
  // records its start-up read.
  std::vector<std::string> Environment(const std::string &platform, bool silent = false) const {
    static const char *const kSet[] = {"QT_QPA_PLATFORM=", "DISPLAY=", "QZUSB_DEVICE_DIR=", "XDG_RUNTIME_DIR=",
                                       "ZEMO_REPORT_FIRST_FRAME=", "ZEMO_JOURNAL="};
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry)
      if (std::none_of(std::begin(kSet), std::end(kSet), [&](const char *name) { return std::strncmp(*entry, name, std::strlen(name)) == 0; }))
        environment.emplace_back(*entry);
    if (platform.empty())
      return environment;
    environment.insert(environment.end(), {"QT_QPA_PLATFORM=" + platform, "QZUSB_DEVICE_DIR=" + devices(silent),
                                           "XDG_RUNTIME_DIR=" + m_dir, "ZEMO_REPORT_FIRST_FRAME=1",
                                           "ZEMO_JOURNAL=" + m_dir + "/journal.sqlite3"});
    if (platform == "xcb")
      environment.push_back("DISPLAY=" + m_display);
    return environment;
  }

  // Commands the adapter (the silent one, or the other) has received so far.
  size_t Commands(bool silent) const {
    std::ifstream file(log(silent));
    size_t lines = 0;
    for (std::string line; std::getline(file, line);)
      ++lines;
    return lines;
  }

private:
  std::string devices(bool silent) const { return m_dir + (silent ? "/silent-devices" : "/devices"); }
  std::string log(bool silent) const { return m_dir + (silent ? "/silent-commands.log" : "/commands.log"); }

  std::string m_dir, m_display;
  std::unique_ptr<sim::SimProcess> m_sims[2]; // answering, silent
  std::unique_ptr<Child> m_xvfb;
};

StartUpRig &Rig() {
  static StartUpRig rig;
  return rig;
}

constexpr size_t kReadQueries = 19;

enum class Adapter { None, Answering, Silent };

struct Started {
  double seconds = 0;
  double peakMiB = 0;
};

// Starts `program` once and times it to the line `awaited`; nothing, with
// why in `failure`, when it did not come or came otherwise than it must.
std::optional<Started> StartOnce(const char *program, const std::vector<std::string> &environment, Adapter adapter,
                                 const std::string &awaited, std::string &failure) {
  StartUpRig &rig = Rig();
  const bool silent = adapter == Adapter::Silent;
  const size_t before = rig.Commands(silent);
  const auto start = Clock::now();
  Child child({program}, environment);
  std::optional<std::string> line;
  do
    line = child.ReadLine();
  while (line && *line != awaited);
  const auto shown = Clock::now();
  const size_t read = rig.Commands(silent) - before;
  const long peak = child.PeakKiB();
  child.Stop();
  if (!line || peak < 0)
    failure = "no " + awaited;
  else if (adapter == Adapter::Answering && read != kReadQueries)
    failure = "the configuration shown was not the whole read";
  else if (silent && read >= kReadQueries)
    failure = "the first frame came only after the silent adapter's read";
  if (!failure.empty())
    return std::nullopt;
  return Started{std::chrono::duration<double>(shown - start).count(), static_cast<double>(peak) / 1024};
}

// One pair per iteration: zemo-conf against `adapter` to the line `awaited`,
// and the bare window to its first frame, the bare window first in every
// other pair (`turn` counts this benchmark's pairs). The time is zemo-conf's.
void PairedStart(benchmark::State &state, const std::string &platform, Adapter adapter, const std::string &awaited,
                 const std::string &journal, unsigned &turn) {
  StartUpRig &rig = Rig();
  if (const std::string why = rig.Unready(platform); !why.empty())
    return state.SkipWithError(why.c_str());
  std::vector<std::string> window = rig.Environment(platform, adapter == Adapter::Silent);
  const std::vector<std::string> bare = rig.Environment(platform);
  if (!journal.empty())
    for (std::string &entry : window)
      if (entry.starts_with("ZEMO_JOURNAL="))
        entry = "ZEMO_JOURNAL=" + journal;
  for (auto _ : state) {
    std::string failure;
    std::optional<Started> measured, baseline;
    const bool bareFirst = turn++ % 2;
    if (bareFirst)
      baseline = StartOnce(ZEMO_BARE_WINDOW_PATH, bare, Adapter::None, "first frame", failure);
    if (failure.empty())
      measured = StartOnce(ZEMO_CONF_PATH, window, adapter, awaited, failure);
    if (failure.empty() && !bareFirst)
      baseline = StartOnce(ZEMO_BARE_WINDOW_PATH, bare, Adapter::None, "first frame", failure);
    if (!failure.empty())
      return state.SkipWithError(failure.c_str());
    state.SetIterationTime(measured->seconds);
    state.counters["ratio"] = measured->seconds / baseline->seconds;
    state.counters["bare_window_ms"] = baseline->seconds * 1000;
    state.counters["peak_MiB"] = measured->peakMiB;
    state.counters["bare_window_peak_MiB"] = baseline->peakMiB;
    state.counters["peak_ratio"] = measured->peakMiB / baseline->peakMiB;
  }
}

// One pair per repetition, so that the random interleaving spreads the pairs
// of each benchmark over the whole run. `journal`: the window's, if not the
// rig's SQLite file.
void StartUpPair(const std::string &name, const std::string &platform, Adapter adapter, const std::string &awaited,
                 const std::string &journal = {}) {
  benchmark::RegisterBenchmark((name + "/" + platform).c_str(),
                               [platform, adapter, awaited, journal, turn = 0u](benchmark::State &state) mutable {
                                 PairedStart(state, platform, adapter, awaited, journal, turn);
                               })
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

const bool kPairs = [] {
  StartUpPair("ConfigurationShown", "xcb", Adapter::Answering, "configuration shown");
  StartUpPair("FirstFrameSilentAdapter", "xcb", Adapter::Silent, "first frame");
  StartUpPair("ConfigurationShown", "offscreen", Adapter::Answering, "configuration shown");
  // The peak memory once the journal's module is loaded and the start-up
  // read recorded: in the rig's SQLite file, and, given a server
  // (ZEMO_TEST_POSTGRES, as tests/journal/with_postgres.sh sets it), in
  // PostgreSQL.
  StartUpPair("FirstRecord", "xcb", Adapter::Answering, "first record");
  ComparePaired("FirstRecord/xcb", "peak_MiB", "bare_window_peak_MiB", "peak_ratio", 1.25);
  if (const char *server = std::getenv("ZEMO_TEST_POSTGRES"); server && *server) {
    StartUpPair("FirstRecordPostgreSQL", "xcb", Adapter::Answering, "first record", server);
    ComparePaired("FirstRecordPostgreSQL/xcb", "peak_MiB", "bare_window_peak_MiB", "peak_ratio", 0);
  }
  ComparePaired("ConfigurationShown/xcb", "", "bare_window_ms", "ratio", 1.3);
  ComparePaired("FirstFrameSilentAdapter/xcb", "", "bare_window_ms", "ratio", 1.3);
  ComparePaired("ConfigurationShown/xcb", "peak_MiB", "bare_window_peak_MiB", "peak_ratio", 1.5);
  ComparePaired("ConfigurationShown/offscreen", "", "bare_window_ms", "ratio", 0);
  ComparePaired("ConfigurationShown/offscreen", "peak_MiB", "bare_window_peak_MiB", "peak_ratio", 0);
  return true;
}();

} // namespace
} // namespace zemo::bench
