/*
 * Runs a program as a child and learns from its standard output which links it made. The
 * constructor forks, then reads the pipe until enough lines have come, the child closes its end or
 * the time is up. Standard error goes to a memory file instead, which needs no reader while the
 * child runs. The destructor stops the child before it repeats that text, so last words are
 * included.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace zemo::sim {
namespace {

// Only a bound against a simulator that never comes up, not an expectation.
constexpr auto kStartTimeout = std::chrono::seconds(10);

}  // namespace

SimProcess::SimProcess(const std::string& program, const std::string& device_dir,
                       const std::vector<std::string>& arguments, std::size_t count) {
  // Everything the child needs is built before fork().
  std::vector<std::string> environment{"QZUSB_DEVICE_DIR=" + device_dir};
  for (char** entry = environ; *entry; ++entry) {
    if (std::strncmp(*entry, "QZUSB_DEVICE_DIR=", 17) != 0) environment.emplace_back(*entry);
  }
  std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
  // Pointers are taken only once `environment` is complete, as a growing vector may move its
  // strings.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  m_errors = qzusb::UniqueFd(memfd_create("zemo-sim stderr", MFD_CLOEXEC));
  int out[2];
  if (!m_errors || pipe2(out, O_CLOEXEC) != 0) return;
  qzusb::UniqueFd read_end(out[0]), write_end(out[1]);
  m_pid = fork();
  if (m_pid == 0) {
    // The copies dup2 makes lack close-on-exec, so they outlive execve while the originals close.
    dup2(write_end.get(), STDOUT_FILENO);
    dup2(m_errors.get(), STDERR_FILENO);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // With our copy open, a child that died early would never show as end of file.
  write_end.reset();
  if (m_pid < 0) return;

  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (m_links.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{read_end.get(), POLLIN, 0};
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t n = read(read_end.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // An unfinished line stays in `text` for the next read: "a\nb" yields "a" and keeps "b".
    for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
      m_links.push_back(text.substr(0, end));
    }
  }
  // ready() only tests for emptiness, so a partial list must not remain.
  if (m_links.size() < count) m_links.clear();
}

SimProcess::~SimProcess() {
  Stop();
  const std::string text = errors();
  if (!text.empty()) std::fprintf(stderr, "zemo-sim said:\n%s", text.c_str());
}

int SimProcess::Stop(int signal) {
  // kill() with -1 would signal every process we may signal.
  if (m_pid <= 0) return -1;
  kill(m_pid, signal);
  int status = 0;
  while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SimProcess::errors() const {
  std::string text;
  char buffer[4096];
  ssize_t n;
  // The child shares this file's offset; pread leaves it where the child writes next.
  for (off_t at = 0; m_errors && (n = pread(m_errors.get(), buffer, sizeof buffer, at)) > 0; at += n) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace zemo::sim
