// Where adapters are looked for, which directories are trusted, and which
// links count as adapters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <tuple>

#include "device_dir.h"
#include "test_support.h"
#include "unique_fd.h"

namespace {

using zemo::test::kNobody;
using zemo::test::ScopedCwd;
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
  ASSERT_EQ(qzusb::EnsureUserDeviceDirectory(), "");
  struct stat st {};
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(qzusb::EnsureUserDeviceDirectory(), "") << "an existing directory is kept";
}

// Trusted: a real directory, and every directory on its path, that no one but
// the user or root can change; a directory on the way that others may write
// to must be sticky, as /tmp is, so that they cannot swap what is in it.
TEST(DeviceDirectory, OnlyDirectoriesNoOneElseCanChangeAreTrusted) {
  TempDir temp;
  const uid_t self = geteuid();
  const bool root = self == 0;
  std::ofstream(temp / "file") << "x";
  ASSERT_EQ(mkdir((temp / "real").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((temp / "real/qzusb").c_str(), 0700), 0);
  ASSERT_EQ(symlink((temp / "real").c_str(), (temp / "link").c_str()), 0);
  ASSERT_EQ(symlink((temp / "real").c_str(), (temp / "their-link").c_str()), 0);
  if (root) {
    ASSERT_EQ(lchown((temp / "their-link").c_str(), kNobody, kNobody), 0);
  }
  struct Made {
    std::string path;
    mode_t mode;
    uid_t owner;
  };
  const struct {
    const char* what;
    std::vector<Made> made;  // in this order
    std::string checked;
    std::string blamed;  // what the refusal names; empty: trusted
    bool needs_root;
  } cases[] = {
      {"private", {{"a", 0700, self}}, "a", "", false},
      {"readable by all", {{"b", 0755, self}}, "b", "", false},
      {"group-writable", {{"c", 0770, self}}, "c", "c", false},
      {"world-writable", {{"d", 0703, self}}, "d", "d", false},
      {"in a world-writable directory", {{"e", 0777, self}, {"e/qzusb", 0700, self}}, "e/qzusb", "e", false},
      {"in a world-writable directory that is sticky, as /tmp is",
       {{"f", 01777, self}, {"f/qzusb", 0700, self}}, "f/qzusb", "", false},
      {"a symbolic link to a good directory", {}, "link", "link", false},
      {"through the user's own link", {}, "link/qzusb", "", false},
      {"a file", {}, "file", "file", false},
      {"missing", {}, "none", "none", false},
      {"owned by someone else", {{"g", 0700, kNobody}}, "g", "g", true},
      {"in someone else's directory", {{"h", 0755, kNobody}, {"h/qzusb", 0700, self}}, "h/qzusb", "h", true},
      {"through someone else's link", {}, "their-link/qzusb", "their-link", true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.what);
    for (const Made& made : c.made) {
      const std::string path = temp / made.path;
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      ASSERT_EQ(chmod(path.c_str(), made.mode), 0);
      ASSERT_EQ(chown(path.c_str(), made.owner, static_cast<gid_t>(-1)), 0);
    }
    const std::string why = qzusb::UntrustedReason(temp / c.checked);
    EXPECT_EQ(qzusb::IsTrustedDirectory(temp / c.checked), c.blamed.empty()) << why;
    if (!c.blamed.empty()) {
      EXPECT_NE(why.find(temp / c.blamed), std::string::npos) << why;
    }
  }
  EXPECT_NE(qzusb::UntrustedReason("qzusb"), "") << "a relative path";
  if (!root) GTEST_SKIP() << "the cases with another owner need root";
}

// The user is told which directory was refused, why, and what to do; a
// relative one is not created in the current directory.
TEST(DeviceDirectory, RefusedUserDirectoryIsExplained) {
  TempDir temp;
  ScopedCwd cwd(temp.path());
  const bool root = geteuid() == 0;
  ASSERT_EQ(mkdir((temp / "open").c_str(), 0700), 0);
  ASSERT_EQ(chmod((temp / "open").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((temp / "theirs").c_str(), 0700), 0);
  if (root) {
    ASSERT_EQ(chown((temp / "theirs").c_str(), kNobody, kNobody), 0);
  }
  const struct {
    std::string dir;
    std::vector<std::string> said;
    bool needs_root;
  } cases[] = {
      {"relative", {"relative", "absolute", "QZUSB_DEVICE_DIR"}, false},
      {temp / "open/qzusb", {temp / "open/qzusb", temp / "open ", "others", "QZUSB_DEVICE_DIR"}, false},
      {temp / "theirs", {temp / "theirs", std::to_string(kNobody), "QZUSB_DEVICE_DIR"}, true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.dir);
    ScopedEnv device_dir("QZUSB_DEVICE_DIR", c.dir.c_str());
    const std::string message = qzusb::EnsureUserDeviceDirectory();
    for (const std::string& part : c.said) EXPECT_NE(message.find(part), std::string::npos) << message;
  }
  EXPECT_NE(access((temp / "relative").c_str(), F_OK), 0) << "made in the current directory";
  if (!root) GTEST_SKIP() << "the case with another owner needs root";
}

// Only a terminal line of the user's or root's is an adapter, and a
// pseudo-terminal only while a running simulator claims its link: a link left
// by a simulator that was killed may lead to a terminal someone (the user
// included) now uses, and a link to another kind of device must not hide the
// real adapter.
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
    bool claimed;
  } links[] = {
      {"b-pty", own.slave_path, true},
      {"b-unclaimed", own.slave_path, false},  // its simulator is gone
      {"a-null", "/dev/null", true},           // a character device, but no terminal
      {"a-tty", "/dev/tty", true},             // stands for whichever terminal the caller has
      {"a-ptmx", "/dev/ptmx", true},           // opening it makes a new terminal
      {"a-console", "/dev/tty0", true},        // the machine's own screen
      {"c-foreign", foreign.slave_path, true},
      {longest, own.slave_path, true},
      {longest + "x", own.slave_path, true},  // name too long
      {".hidden", own.slave_path, true},
      {"dangling", temp / "gone", true},
      {"to-file", temp / "plain-file", true},
      {"to-dir", temp.path(), true},
  };
  std::vector<qzusb::LinkClaim> claims;
  for (const auto& link : links) {
    ASSERT_EQ(symlink(link.target.c_str(), (temp / link.name).c_str()), 0) << link.name;
    if (link.claimed && link.name.size() <= 21) {
      ASSERT_TRUE(claims.emplace_back().Take(temp.path(), link.name)) << link.name;
    }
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

// A name in the first directory shadows the same name in the second, even
// when its own entry is no adapter, so that a name always means one path.
TEST(DeviceDirectory, FirstDirectoryShadowsTheSecond) {
  TempDir first, second;
  Terminal own;
  ASSERT_TRUE(own.ok());
  const struct {
    const TempDir& dir;
    std::string name;
    std::string target;
  } links[] = {
      {first, "both", own.slave_path},      {second, "both", own.slave_path},
      {first, "broken", first / "gone"},    {second, "broken", own.slave_path},
      {first, "first-only", own.slave_path}, {second, "second-only", own.slave_path},
  };
  std::vector<qzusb::LinkClaim> claims;
  for (const auto& link : links) {
    ASSERT_EQ(symlink(link.target.c_str(), (link.dir / link.name).c_str()), 0) << link.name;
    ASSERT_TRUE(claims.emplace_back().Take(link.dir.path(), link.name)) << link.name;
  }
  std::vector<std::string> found;
  for (const auto& link : qzusb::ListAdapterLinks({first.path(), second.path()})) {
    found.push_back(link.path);
  }
  EXPECT_EQ(found, (std::vector<std::string>{first / "both", first / "first-only", second / "second-only"}));
}

// zemo-ctl attach names a virtual adapter by a link to zemo-sim's link, in
// any folder on any file system. It counts exactly while that link is
// claimed: one step only, by an absolute path, into a folder that no one else
// can change, and the claim the user's or root's.
TEST(DeviceDirectory, ALinkToAClaimedLinkCountsWhileThatOneIsClaimed) {
  TempDir sims, open, user;
  ASSERT_EQ(chmod(open.path().c_str(), 0777), 0);  // not sticky: others could plant a link there
  Terminal own;
  ASSERT_TRUE(own.ok());
  qzusb::LinkClaim sim, planted, foreign;
  for (const auto& [dir, name, claim] : {std::tuple{&sims, "sim-1", &sim}, std::tuple{&open, "sim-1", &planted},
                                         std::tuple{&sims, "foreign-1", &foreign}}) {
    ASSERT_EQ(symlink(own.slave_path.c_str(), (*dir / name).c_str()), 0);
    ASSERT_TRUE(claim->Take(dir->path(), name));
  }
  ASSERT_EQ(symlink(own.slave_path.c_str(), (sims / "unclaimed-1").c_str()), 0);
  std::vector<std::pair<std::string, std::string>> links{
      {"attached", sims / "sim-1"},
      {"relative", "../" + sims.path().substr(5) + "/sim-1"},
      {"planted", open / "sim-1"},
      {"unclaimed", sims / "unclaimed-1"},
      {"two-steps", user / "attached"},
  };
  // A claim that another user's process holds: its lock file is theirs.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(qzusb::ClaimPath(sims / "foreign-1").c_str(), kNobody, static_cast<gid_t>(-1)), 0);
    links.emplace_back("foreign", sims / "foreign-1");
  }
  for (const auto& [name, target] : links) {
    ASSERT_EQ(symlink(target.c_str(), (user / name).c_str()), 0) << name;
  }
  EXPECT_EQ(Names(qzusb::ListAdapterLinks({user.path()})), std::vector<std::string>{"attached"});

  sim = qzusb::LinkClaim();  // the simulator gone, its lock file left unlocked
  EXPECT_EQ(Names(qzusb::ListAdapterLinks({user.path()})), std::vector<std::string>{});
  if (geteuid() != 0) GTEST_SKIP() << "the claim of another user needs root";
}

}  // namespace
