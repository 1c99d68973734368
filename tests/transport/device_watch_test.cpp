// The window's device watch: what it reports, and what it says when it
// cannot watch.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "DeviceWatch.h"
#include "test_support.h"

namespace {

using namespace zemo::test;

// Only a bound against a change that never comes, not an expectation.
constexpr auto kChangeBound = std::chrono::seconds(5);

// True once the watch reports a change, false when none comes in time.
bool ChangeReported(DeviceWatch& watch) {
  const auto deadline = std::chrono::steady_clock::now() + kChangeBound;
  std::vector<pollfd> fds;
  for (const int descriptor : watch.Descriptors()) fds.push_back({descriptor, POLLIN, 0});
  while (std::chrono::steady_clock::now() < deadline) {
    if (poll(fds.data(), fds.size(), 100) < 0) return false;
    for (const pollfd& fd : fds) {
      if (fd.revents != 0 && watch.TakeChanges(fd.fd) > 0) return true;
    }
  }
  return false;
}

// Takes what is pending without waiting.
void Drain(DeviceWatch& watch) {
  for (const int descriptor : watch.Descriptors()) {
    while (watch.TakeChanges(descriptor) > 0) {
    }
  }
}

// A device directory made, or made again, after the watch began is watched
// from then on, and its return is itself a change: it may hold links already.
TEST(DeviceWatch, DirectoryMadeOrMadeAgainAfterTheStartIsWatched) {
  const struct {
    const char* what;
    std::string dir;  // below the temporary directory
    bool there_at_start;
    std::function<void(const std::string& dir)> change;
  } cases[] = {
      {"removed and made again", "qzusb", true,
       [](const std::string& dir) {
         std::filesystem::remove(dir);
         std::filesystem::create_directory(dir);
       }},
      {"moved away and made again", "qzusb", true,
       [](const std::string& dir) {
         std::filesystem::rename(dir, dir + ".old");
         std::filesystem::create_directory(dir);
       }},
      {"made later with its parent", "parent/qzusb", false,
       [](const std::string& dir) { std::filesystem::create_directories(dir); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    const std::string dir = temp / c.dir;
    ScopedEnv device_dir("QZUSB_DEVICE_DIR", dir.c_str());
    std::unique_ptr<DeviceWatch> watch;
    {
      StderrCapture refusal;  // of the missing directory, by design
      watch = std::make_unique<DeviceWatch>();
    }
    ASSERT_EQ(std::filesystem::is_directory(dir), c.there_at_start);
    c.change(dir);
    EXPECT_TRUE(ChangeReported(*watch)) << "the directory's return";
    Drain(*watch);
    ASSERT_EQ(symlink("/dev/null", (dir + "/adapter").c_str()), 0);
    EXPECT_TRUE(ChangeReported(*watch)) << "a link made in it";
  }
}

TEST(DeviceWatch, RefusedUserDirectoryIsReportedOnStandardError) {
  TempDir temp;
  ScopedCwd cwd(temp.path());
  ScopedEnv device_dir("QZUSB_DEVICE_DIR", "relative");
  StderrCapture errors;
  DeviceWatch watch;
  const std::string said = errors.text();
  EXPECT_NE(said.find("relative"), std::string::npos) << said;
  EXPECT_NE(said.find("QZUSB_DEVICE_DIR"), std::string::npos) << said;
}

// With no descriptor left to open, neither inotify nor the udev monitor can
// start: both failures are said, not ignored. Run in a child process, whose
// descriptor limit it lowers.
TEST(DeviceWatch, FailuresToWatchAreReportedOnStandardError) {
  TempDir temp;
  ScopedEnv device_dir("QZUSB_DEVICE_DIR", (temp / "qzusb").c_str());
  StderrCapture errors;
  const pid_t child = fork();
  if (child == 0) {
    const int lowest_free = dup(STDIN_FILENO);
    close(lowest_free);
    const rlimit none_left{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    setrlimit(RLIMIT_NOFILE, &none_left);
    { DeviceWatch watch; }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string said = errors.text();
  EXPECT_NE(said.find("inotify"), std::string::npos) << said;
  EXPECT_NE(said.find("udev"), std::string::npos) << said;
}

}  // namespace
