// Where adapters are looked for, which directories are trusted, and which
// links count as adapters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "device_dir.h"
#include "test_support.h"
#include "unique_fd.h"

namespace {

using zemo::test::kNobody;
using zemo::test::ScopedEnv;
using zemo::test::Terminal;
using zemo::test::TempDir;

std::vector<std::string> Names(const std::vector<qzusb::AdapterLink>& links) {
  std::vector<std::string> names;
  for (const auto& link : links) names.push_back(link.name);
  return names;
}

TEST(DeviceDirectory, UserDirectoryComesFromTheEnvironment) {
  const struct {
    const char* device_dir;
    const char* runtime_dir;
    std::string expected;
  } cases[] = {
      {"/srv/adapters", "/run/user/1000", "/srv/adapters"},
      {nullptr, "/run/user/1000", "/run/user/1000/qzusb"},
      {"", "/run/user/1000", "/run/user/1000/qzusb"},
      {nullptr, nullptr, "/tmp/qzusb-" + std::to_string(geteuid())},
  };
  for (const auto& c : cases) {
    ScopedEnv device_dir("QZUSB_DEVICE_DIR", c.device_dir);
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", c.runtime_dir);
    EXPECT_EQ(qzusb::UserDeviceDirectory(), c.expected);
    EXPECT_EQ(qzusb::DeviceDirectories(),
              (std::vector<std::string>{c.expected, qzusb::kSystemDeviceDirectory}));
  }
}

TEST(DeviceDirectory, MissingUserDirectoryIsCreatedPrivate) {
  TempDir temp;
  const std::string dir = temp / "qzusb";
  ScopedEnv device_dir("QZUSB_DEVICE_DIR", dir.c_str());
  ASSERT_TRUE(qzusb::EnsureUserDeviceDirectory());
  struct stat st {};
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(qzusb::EnsureUserDeviceDirectory()) << "an existing directory is kept";
}

TEST(DeviceDirectory, OnlyDirectoriesClosedToOthersAreTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "handing a directory to another owner needs root";
  TempDir temp;
  std::ofstream(temp / "file") << "x";
  ASSERT_EQ(mkdir((temp / "real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((temp / "real").c_str(), (temp / "link").c_str()), 0);
  const struct {
    const char* what;
    std::string path;
    mode_t mode;  // 0: leave as is
    uid_t owner;
    bool trusted;
  } cases[] = {
      {"private", temp / "a", 0700, 0, true},
      {"readable by all", temp / "b", 0755, 0, true},
      {"group-writable", temp / "c", 0770, 0, false},
      {"world-writable", temp / "d", 0703, 0, false},
      {"owned by someone else", temp / "e", 0700, kNobody, false},
      {"a symbolic link to a good directory", temp / "link", 0, 0, false},
      {"a file", temp / "file", 0, 0, false},
      {"missing", temp / "none", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.mode != 0) {
      ASSERT_EQ(mkdir(c.path.c_str(), 0700), 0);
      ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
      ASSERT_EQ(chown(c.path.c_str(), c.owner, 0), 0);
    }
    EXPECT_EQ(qzusb::IsTrustedDirectory(c.path), c.trusted);
  }
}

// Only a terminal line of the user's or root's is an adapter: a link left by
// a simulator that was killed may lead to a terminal someone else now uses,
// and a link to another kind of device must not hide the real adapter.
TEST(DeviceDirectory, ListingKeepsLinksToTerminalsOfTheUserOrRootInNameOrder) {
  TempDir temp;
  ScopedEnv device_dir("QZUSB_DEVICE_DIR", temp.path().c_str());
  Terminal own, foreign;
  ASSERT_TRUE(own.ok() && foreign.ok());
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(foreign.slave_path.c_str(), kNobody, kNobody), 0);
  }
  std::ofstream(temp / "plain-file") << "x";
  const std::string longest(21, 'n');
  const struct {
    std::string name;
    std::string target;
  } links[] = {
      {"b-pty", own.slave_path},
      {"a-null", "/dev/null"},  // a character device, but no terminal
      {"a-tty", "/dev/tty"},    // stands for whichever terminal the caller has
      {"a-ptmx", "/dev/ptmx"},  // opening it makes a new terminal
      {"c-foreign", foreign.slave_path},
      {longest, own.slave_path},
      {longest + "x", own.slave_path},  // name too long
      {".hidden", own.slave_path},
      {"dangling", temp / "gone"},
      {"to-file", temp / "plain-file"},
      {"to-dir", temp.path()},
  };
  for (const auto& link : links) {
    ASSERT_EQ(symlink(link.target.c_str(), (temp / link.name).c_str()), 0) << link.name;
  }
  std::vector<std::string> expected{"b-pty", longest};
  if (!root) expected.insert(expected.begin() + 1, "c-foreign");  // without root it is the user's own
  const auto found = qzusb::ListAdapterLinks();
  EXPECT_EQ(Names(found), expected);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].path, temp / "b-pty");
  EXPECT_EQ(qzusb::FindAdapterLink("dangling"), temp / "dangling") << "opening reports why";
  EXPECT_EQ(qzusb::FindAdapterLink("../" + temp.path().substr(5) + "/b-pty"), "");
}

}  // namespace
