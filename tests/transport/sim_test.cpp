// zemo-sim itself: its links, its options, its state file and how it cuts
// commands.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "transport_fixture.h"

namespace {

using namespace zemo::test;

class ZemoSim : public Transport {
 protected:
  // The names in the device directory, hidden ones left out, in order.
  std::vector<std::string> DirectoryNames() {
    std::vector<std::string> names;
    if (DIR* dir = opendir(m_devices.path().c_str())) {
      while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
      }
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string LinkTarget(const std::string& name) {
    char target[256];
    const ssize_t n = readlink((m_devices / name).c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
  }
};

// A simulator killed outright leaves its links. The next one removes those of
// its name that no running simulator holds: one whose terminal number someone
// else's terminal has taken since, and those beyond its own count.
TEST_F(ZemoSim, LinksThatNoRunningSimulatorHoldsAreReplaced) {
  {
    auto killed = StartSim({"--count", "3"}, 3);
    ASSERT_TRUE(killed->ready());
    killed->Stop(SIGKILL);
  }
  ASSERT_EQ(DirectoryNames(), (std::vector<std::string>{"zemo-sim-1", "zemo-sim-2", "zemo-sim-3"}));
  Terminal theirs;  // another user's when run as root
  ASSERT_TRUE(theirs.ok());
  if (geteuid() == 0) {
    ASSERT_EQ(chown(theirs.slave_path.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(unlink((m_devices / "zemo-sim-1").c_str()), 0);
  ASSERT_EQ(symlink(theirs.slave_path.c_str(), (m_devices / "zemo-sim-1").c_str()), 0);

  const auto sim = StartSim();
  ASSERT_TRUE(sim->ready());
  EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"zemo-sim-1"});
  EXPECT_NE(LinkTarget("zemo-sim-1"), theirs.slave_path);
  const uint32_t handle = OpenFirst();
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(Exchange(handle, "SNUMBER=?;"), "#SNUMBER=2140117;");
}

TEST_F(ZemoSim, ARunningSimulatorsLinksAreLeftAlone) {
  const auto running = StartSim();
  ASSERT_TRUE(running->ready());
  const std::string target = LinkTarget("zemo-sim-1");

  SimProcess second(ZEMO_SIM_PATH, m_devices.path(), {"--state", m_data / "state"});
  EXPECT_FALSE(second.ready());
  EXPECT_EQ(second.Stop(), 1);
  EXPECT_NE(second.errors().find(m_devices / "zemo-sim-1"), std::string::npos) << second.errors();
  EXPECT_NE(second.errors().find("running"), std::string::npos) << second.errors();

  EXPECT_EQ(LinkTarget("zemo-sim-1"), target);
  const uint32_t handle = OpenFirst();
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(Exchange(handle, "SNUMBER=?;"), "#SNUMBER=2140117;");
}

// Told which directory was refused, why, and what to do, the user can act;
// a relative directory is not made in the current one.
TEST_F(ZemoSim, RefusedDeviceDirectoryIsExplained) {
  ScopedCwd cwd(m_data.path());
  const struct {
    std::string dir;
    std::vector<std::string> said;
    bool needs_root;
  } cases[] = {
      {"relative", {"relative", "absolute", "QZUSB_DEVICE_DIR"}, false},
      {m_devices.path(), {m_devices.path(), std::to_string(kNobody), "QZUSB_DEVICE_DIR"}, true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && geteuid() != 0) continue;
    SCOPED_TRACE(c.dir);
    if (c.needs_root) {
      ASSERT_EQ(chown(c.dir.c_str(), kNobody, kNobody), 0);
    }
    SimProcess sim(ZEMO_SIM_PATH, c.dir, {"--state", m_data / "state"});
    EXPECT_FALSE(sim.ready());
    EXPECT_EQ(sim.Stop(), 1);
    for (const std::string& part : c.said) {
      EXPECT_NE(sim.errors().find(part), std::string::npos) << sim.errors();
    }
  }
  EXPECT_NE(access((m_data / "relative").c_str(), F_OK), 0) << "made in the current directory";
  if (geteuid() != 0) GTEST_SKIP() << "the case with another owner needs root";
}

}  // namespace
