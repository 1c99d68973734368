#pragma once
// The fixture of zemo-ctl's tests: the real program, the real libQZUSB.so
// beside it, zemo-sim on real pseudo-terminals in a device directory of the
// test's own, and a journal of the test's own (ZEMO_JOURNAL), so that no
// test writes the user's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_dir.h"
#include "qzusb_api.h"
#include "sim_process.h"
#include "sim_profiles.h"
#include "test_support.h"
#include "unique_fd.h"
#include "zemo_version.h"

extern char **environ;

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using zemo::sim::QzusbApi;
using zemo::sim::SimProcess;
using zemo::test::ScopedEnv;
using zemo::test::TempDir;
using Lines = std::vector<std::string>;

// Only a bound against a hang; the slowest case (a silent adapter, 38
// unanswered commands of 500 ms) needs about 20 s.
constexpr auto kRunBound = std::chrono::seconds(90);

struct Outcome {
  int exit = -1;
  std::string out, err;
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What was written to a pseudo-terminal whose other end is closed: it reads
// until the hang-up that follows the last byte.
std::string ReadAll(int terminal) {
  std::string text;
  char buffer[4096];
  for (pollfd entry{terminal, POLLIN, 0}; poll(&entry, 1, 2000) > 0;) {
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The exit code of a child that must end within kRunBound; -1 otherwise.
int ExitCode(pid_t pid) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kRunBound;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "zemo-ctl did not end";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Lines SplitLines(const std::string &text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

using zemo::sim::kFullProfile; // every setting, each unlike the simulator's start values

// Waits, with a bound, until `condition` holds; false if it never did.
inline bool WaitUntil(const std::function<bool()> &condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The commands that the adapter `name` received, from the log of a
// simulator of several adapters, where each line starts with its name.
inline Lines CommandsOf(const Lines &log, const std::string &name) {
  Lines commands;
  for (const std::string &line : log)
    if (line.rfind(name + " ", 0) == 0)
      commands.push_back(line.substr(name.size() + 1));
  return commands;
}

inline bool IsSetCommand(const std::string &command) {
  return command.find('=') != std::string::npos && command.find("=?") == std::string::npos;
}

class ZemoCtl : public testing::Test {
protected:
  // Plays adapters BASE-1 ... BASE-count with their own saved state and log.
  std::unique_ptr<SimProcess> StartSim(const std::string &base, const std::vector<std::string> &options = {},
                                       std::size_t count = 1) {
    std::vector<std::string> arguments{"--name", base,           "--state", m_data / ("state-" + base),
                                       "--log",  LogPath(base), "--count", std::to_string(count)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    auto sim = std::make_unique<SimProcess>(ZEMO_SIM_PATH, m_devices.path(), arguments, count);
    EXPECT_TRUE(sim->ready()) << base;
    return sim;
  }

  std::string LogPath(const std::string &base) const { return m_data / ("log-" + base); }
  Lines Log(const std::string &base) const { return SplitLines(ReadFile(LogPath(base))); }
  // The commands in the log after its first `from` lines that are no query.
  Lines Sets(const std::string &base, std::size_t from = 0) const {
    const Lines log = Log(base);
    Lines sets;
    std::copy_if(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end(),
                 std::back_inserter(sets), [](const std::string &line) { return !line.ends_with("=?;"); });
    return sets;
  }

  // A profile file as a technician keeps one: theirs, writable by them alone.
  std::string Profile(const std::string &text, const std::string &name = "profile.json") {
    const std::string path = m_data / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), 0600);
    return path;
  }

  // zemo-ctl with `arguments`, finding adapters in this test's directory;
  // its standard output and error are files, not a terminal, unless
  // `onTerminal` gives it a raw pseudo-terminal for both.
  Outcome Ctl(const std::vector<std::string> &arguments, bool onTerminal = false) const {
    Running running = Launch(arguments, onTerminal);
    return Finish(running);
  }

  // zemo-ctl started and not yet waited for.
  // `tag` names its own output files, for runs at once. With `toPipe`, its
  // standard output is a pipe whose reading end `pipe` is the test's.
  struct Running {
    pid_t pid = -1;
    bool onTerminal = false;
    qzusb::UniqueFd terminal, pipe;
    std::string tag;
  };
  Running Launch(const std::vector<std::string> &arguments, bool onTerminal = false, const std::string &tag = "",
                 bool toPipe = false) const {
    std::vector<char *> argv;
    for (const std::string &word : m_prefix)
      argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(const_cast<char *>(m_ctl.c_str()));
    for (const std::string &argument : arguments)
      argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, m_input.c_str(), O_RDONLY, 0);
    int terminal = -1, line = -1, ends[2] = {-1, -1};
    if (onTerminal && openpty(&terminal, &line, nullptr, nullptr, nullptr) == 0) {
      termios raw{};
      tcgetattr(line, &raw);
      cfmakeraw(&raw);
      tcsetattr(line, TCSANOW, &raw);
      for (const int fd : {terminal, line})
        fcntl(fd, F_SETFD, FD_CLOEXEC); // only the copy on standard output goes to zemo-ctl
      posix_spawn_file_actions_adddup2(&files, line, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&files, line, STDERR_FILENO);
    } else {
      if (toPipe && pipe2(ends, O_CLOEXEC) == 0)
        posix_spawn_file_actions_adddup2(&files, ends[1], STDOUT_FILENO);
      else
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, OutPath(tag).c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
      posix_spawn_file_actions_addopen(&files, STDERR_FILENO, ErrPath(tag).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    const qzusb::UniqueFd lineEnd(line), pipeEnd(ends[1]);
    Running running{-1, onTerminal, qzusb::UniqueFd(terminal), qzusb::UniqueFd(ends[0]), tag};
    const int spawned = posix_spawn(&running.pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0)
      ADD_FAILURE() << "cannot start zemo-ctl: " << std::strerror(spawned);
    return running;
  }
  Outcome Finish(Running &running) const {
    Outcome run;
    if (running.pid < 0)
      return run;
    run.exit = ExitCode(running.pid);
    run.out = running.onTerminal ? ReadAll(running.terminal.get()) : running.pipe ? "" : ReadFile(OutPath(running.tag));
    run.err = running.onTerminal ? "" : ReadFile(ErrPath(running.tag));
    return run;
  }
  std::string OutPath(const std::string &tag = "") const { return m_data / ("out" + tag); }
  std::string ErrPath(const std::string &tag = "") const { return m_data / ("err" + tag); }

  // Opens `name` through the library, as another program holding it would.
  uint32_t Hold(const std::string &name) {
    uint32_t handle = 0;
    EXPECT_EQ(m_library.WQ_OpenDevice(QZUSB_DEVICE_TYPE, name.c_str(), &handle), QZUSB_OK) << name;
    return handle;
  }
  void Release(uint32_t handle) { m_library.WQ_CloseDevice(&handle); }

  std::string m_input = "/dev/null"; // zemo-ctl's standard input
  std::vector<std::string> m_prefix;  // the program zemo-ctl runs under, with its arguments
  std::string m_ctl = ZEMO_CTL_PATH;  // the zemo-ctl run: the build's, or a copy elsewhere
  TempDir m_devices, m_data;
  ScopedEnv m_deviceDir{"QZUSB_DEVICE_DIR", m_devices.path().c_str()}; // for zemo-ctl and Hold
  const std::string m_journalPath = m_data / "journal.sqlite3";
  ScopedEnv m_journal{"ZEMO_JOURNAL", m_journalPath.c_str()};
  QzusbApi m_library{QZUSB_LIBRARY_PATH};
};

// A pseudo-terminal of the test's own standing in for an adapter: silent, or
// answering each command with `answer`.
class HandMadeAdapter {
public:
  explicit HandMadeAdapter(std::string answer = {}) : m_answer(std::move(answer)) {
    if (!m_answer.empty())
      m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  const std::string &path() const { return m_line.slave_path; }

private:
  void Serve(std::stop_token stop) {
    char buffer[256];
    for (pollfd entry{m_line.master.get(), POLLIN, 0}; !stop.stop_requested();) {
      if (poll(&entry, 1, 50) <= 0)
        continue;
      if (read(m_line.master.get(), buffer, sizeof buffer) > 0 &&
          write(m_line.master.get(), m_answer.data(), m_answer.size()) < 0)
        return;
    }
  }
  zemo::test::Terminal m_line;
  std::string m_answer;
  std::jthread m_thread;
};

} // namespace
