// The journal tests' fixture on POSIX (store_fixture.h): temporary folders,
// the environment, child processes.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "store_fixture.h"

namespace zemo::journal::test {

TempFolder::TempFolder() {
  // A writable array, not a pointer to the literal: mkdtemp puts the name it made in place of the
  // X's.
  char pattern[] = "/tmp/zemo-journal-test-XXXXXX";
  if (!mkdtemp(pattern))
    throw std::runtime_error("cannot make a temporary folder");
  m_path = pattern;
}

TempFolder::~TempFolder() {
  // The overload with an error code reports a failed removal without throwing, which a destructor
  // must not do.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : m_name(name) {
  // Copied before the change, as setenv may invalidate what getenv returned. A variable that was
  // not set leaves m_old empty, so the destructor unsets it again instead of setting it to "".
  if (const char *old = std::getenv(name))
    m_old = old;
  value ? setenv(name, value, 1) : unsetenv(name);
}

ScopedEnv::~ScopedEnv() { m_old ? setenv(m_name, m_old->c_str(), 1) : unsetenv(m_name); }

pid_t Spawn(const std::function<int()> &body) {
  // Text still buffered at the fork would be in both processes and could be written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Stays 1 when the body throws, so the parent sees a failure.
    int status = 1;
    try {
      status = body();
    } catch (const std::exception &error) {
      std::fprintf(stderr, "child: %s\n", error.what());
    }
    // _exit runs no exit handlers or static destructors of the copied test program, and does not
    // flush stdio either, so that is done first.
    std::fflush(nullptr);
    _exit(status);
  }
  return pid;
}

// Gives the child's exit status, or -1 if a signal ended it, waitpid failed or the bound passed.
// The child is asked about before the clock, so even a bound of 0 accepts one that has already
// ended.
int WaitFor(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (ended < 0)
      return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child, which would otherwise stay a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int RunProgram(const std::vector<std::string> &command, std::string &output, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int pipes[2];
  if (pipe(pipes) != 0)
    throw std::runtime_error("no pipe");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipes[1], STDOUT_FILENO);
    dup2(pipes[1], STDERR_FILENO);
    close(pipes[0]);
    close(pipes[1]);
    std::vector<char *> arguments;
    for (const std::string &argument : command)
      arguments.push_back(const_cast<char *>(argument.c_str()));
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    // Reached only if execvp fails; 127 is also the shell's status for a command not found.
    _exit(127);
  }
  // While the parent held this end open, read would never report the end of the output.
  close(pipes[1]);
  output.clear();
  for (char buffer[4096];;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{pipes[0], POLLIN, 0};
    if (left.count() <= 0 || (poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR))
      break;
    const ssize_t got = read(pipes[0], buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
      break;
    if (got > 0)
      output.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipes[0]);
  // WaitFor takes whole seconds: 200 ms left are rounded up to 1 s, and a deadline already passed
  // becomes 0, not a negative bound.
  return WaitFor(pid, std::chrono::ceil<std::chrono::seconds>(std::max(deadline - std::chrono::steady_clock::now(),
                                                                       std::chrono::steady_clock::duration{})));
}

void FreshStore::Tamper(const std::string &sql) {
  std::string output;
  const std::vector<std::string> command =
      m_kind == StoreKind::Sqlite
          ? std::vector<std::string>{"sqlite3", "-bail", m_location, PastTriggers(sql)}
          : std::vector<std::string>{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", m_location, "-c",
                                     PastTriggers(sql)};
  // With -bail and ON_ERROR_STOP a failing statement gives a nonzero status, so a test cannot go
  // on with a store that was not changed as it meant.
  if (const int status = RunProgram(command, output); status != 0)
    throw std::runtime_error(command[0] + " exited " + std::to_string(status) + ": " + output);
}

} // namespace zemo::journal::test
