// test_support.h - temporary directories, environment and terminals for the
// transport tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <optional>
#include <string>

#include "unique_fd.h"

namespace zemo::test {

// The user that tests running as root hand files and terminals to, so that
// they belong to "someone else".
constexpr uid_t kNobody = 65534;

// A private directory (mode 0700) removed with everything in it; in /tmp,
// or in the folder `parent`.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp") {
    std::string pattern = parent + "/zemo-transport-XXXXXX";
    m_path = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Sets (or, with nullptr, unsets) a variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = getenv(name)) m_old = old;
    Apply(value);
  }
  ~ScopedEnv() { Apply(m_old ? m_old->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const char* value) {
    if (value) {
      setenv(m_name.c_str(), value, 1);
    } else {
      unsetenv(m_name.c_str());
    }
  }
  std::string m_name;
  std::optional<std::string> m_old;
};

// Sets the current directory until the end of the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : m_old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ignored;
    std::filesystem::current_path(m_old, ignored);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path m_old;
};

// Collects what this process writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() : m_file(memfd_create("stderr", MFD_CLOEXEC)), m_saved(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(m_file.get(), STDERR_FILENO);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(m_saved.get(), STDERR_FILENO);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::fflush(stderr);
    std::string text;
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(m_file.get(), buffer, sizeof buffer, at)) > 0; at += n) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  qzusb::UniqueFd m_file;
  qzusb::UniqueFd m_saved;
};

// A pseudo-terminal the test holds the master side of, as another program
// would; slave_path is its /dev/pts entry. Cooked, as a fresh terminal is.
struct Terminal {
  Terminal() : master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (master && grantpt(master.get()) == 0 && unlockpt(master.get()) == 0) {
      slave_path = ptsname(master.get());
    }
  }
  bool ok() const { return !slave_path.empty(); }

  qzusb::UniqueFd master;
  std::string slave_path;
};

// A terminal as its user left it: a line typed and not yet read. Untouched()
// says whether its settings and that input are still as they were.
class TypedTerminal {
 public:
  // Hands it to `owner` when that is not us.
  explicit TypedTerminal(uid_t owner) {
    if (!m_terminal.ok() || (owner != geteuid() && chown(m_terminal.slave_path.c_str(), owner, owner) != 0)) return;
    m_slave = qzusb::UniqueFd(open(m_terminal.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!m_slave || tcgetattr(m_slave.get(), &m_before) != 0) return;
    // The line reaches the slave side asynchronously: it is waited for, so
    // that what is checked later is what was there before.
    pollfd typed{m_slave.get(), POLLIN, 0};
    m_ready = write(m_terminal.master.get(), kTyped, kTypedLength) == kTypedLength &&
              poll(&typed, 1, 5000) == 1 && Waiting() == kTypedLength;
  }

  bool ok() const { return m_ready; }
  const std::string& path() const { return m_terminal.slave_path; }
  int master() const { return m_terminal.master.get(); }

  ::testing::AssertionResult Untouched() const {
    termios after{};
    if (tcgetattr(m_slave.get(), &after) != 0) return ::testing::AssertionFailure() << "tcgetattr failed";
    if (after.c_lflag != m_before.c_lflag || after.c_iflag != m_before.c_iflag ||
        after.c_oflag != m_before.c_oflag || after.c_cflag != m_before.c_cflag) {
      return ::testing::AssertionFailure() << "its settings were changed";
    }
    if (Waiting() != kTypedLength) return ::testing::AssertionFailure() << "the typed line was flushed";
    return ::testing::AssertionSuccess();
  }

 private:
  static constexpr char kTyped[] = "hunter2\n";
  static constexpr int kTypedLength = sizeof kTyped - 1;

  int Waiting() const {
    int waiting = -1;
    return ioctl(m_slave.get(), FIONREAD, &waiting) == 0 ? waiting : -1;
  }

  Terminal m_terminal;
  qzusb::UniqueFd m_slave;
  termios m_before{};
  bool m_ready = false;
};

}  // namespace zemo::test
