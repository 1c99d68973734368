// zemo-sim itself: its links, its options, its state file and how it cuts
// commands.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter.h"
#include "state_file.h"
#include "transport_fixture.h"

namespace {

using namespace zemo::test;
using zemo::sim::StateFile;

// The names in `dir` but hidden ones, in order.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* handle = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(handle)) {
      const std::string name = entry->d_name;
      if (name[0] != '.') names.push_back(name);
    }
    closedir(handle);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `work` in a child process after `prepare` and returns its exit status:
// 0 when `work` returned true, 1 when false.
int InChild(const std::function<void()>& prepare, const std::function<bool()>& work) {
  const pid_t child = fork();
  if (child == 0) {
    prepare();
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Becomes nobody, for whom the file modes apply as they would to any user.
void BecomeNobody() {
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
    _exit(2);
  }
}

const zemo::sim::Settings kSaved{{"SPEEDRS485", 38400}, {"ADRRS485", 7}};

// Lines of other adapters that make each write of a state file take long.
constexpr int kLongStateFile = 10000;

// What a save must not lose: the file's mode, the lines it does not own or
// understand, and a symbolic link in place of the file, which keeps leading
// to the file (the file is replaced beside its target).
TEST(StateFile, SaveKeepsTheModeTheOtherLinesAndTheLink) {
  TempDir temp;
  ASSERT_EQ(mkdir((temp / "real").c_str(), 0700), 0);
  const std::string target = temp / "real/state";
  std::ofstream(target) << "other-1 SPEEDRS485=19200\n"
                           "# kept as written\n"
                           "zemo-sim-1 SPEEDRS485=9600\n"
                           "zemo-sim-1 not a setting\n";
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(symlink("real/state", (temp / "state").c_str()), 0);

  StateFile state(temp / "state");
  ASSERT_TRUE(state.Save("zemo-sim-1", kSaved));
  EXPECT_EQ(Contents(target),
            "other-1 SPEEDRS485=19200\n"
            "# kept as written\n"
            "zemo-sim-1 not a setting\n"
            "zemo-sim-1 SPEEDRS485=38400\n"
            "zemo-sim-1 ADRRS485=7\n");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(lstat((temp / "state").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(NamesIn(temp.path()), (std::vector<std::string>{"real", "state"}));
  EXPECT_EQ(NamesIn(temp / "real"), std::vector<std::string>{"state"});
  EXPECT_EQ(state.Load("zemo-sim-1"), kSaved);
}

// A save that cannot read the file first would drop every other adapter's
// lines; one that cannot write it must not leave a part-written copy.
TEST(StateFile, SaveThatCannotReadOrWriteLeavesTheFileAsItWas) {
  const std::string original = "other-1 SPEEDRS485=19200\nzemo-sim-1 SPEEDRS485=9600\n";
  const struct {
    const char* what;
    mode_t mode;
    std::function<void()> prepare;
  } cases[] = {
      {"write-only file", 0200, BecomeNobody},
      {"no room to write", 0600,
       [] {
         signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
         const rlimit limit{16, 16};
         setrlimit(RLIMIT_FSIZE, &limit);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    const std::string path = temp / "state";
    std::ofstream(path) << original;
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(temp.path().c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }
    EXPECT_EQ(InChild(c.prepare, [&] { return StateFile(path).Save("zemo-sim-1", kSaved); }), 1);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);  // readable again, to be compared
    EXPECT_EQ(Contents(path), original);
    EXPECT_EQ(NamesIn(temp.path()), std::vector<std::string>{"state"});
  }
}

// A simulator killed during a save leaves its copy, STATE.newPID. Every save
// holds the lock while its copy exists, so the next save, under the lock,
// removes those copies, and nothing else.
TEST(StateFile, ASaveRemovesTheCopiesThatSavesKilledBeforeTheirEndLeft) {
  TempDir temp;
  const std::string path = temp / "state";
  std::ofstream(path) << "other-1 SPEEDRS485=19200\n";
  for (const char* name : {"state.new12345", "state.new1", "state.newer", "state.new12x", "other.new5"}) {
    std::ofstream(temp / name) << "x";
  }
  ASSERT_TRUE(StateFile(path).Save("zemo-sim-1", kSaved));
  EXPECT_EQ(NamesIn(temp.path()), (std::vector<std::string>{"other.new5", "state", "state.new12x", "state.newer"}));
}

class ZemoSim : public Transport {
 protected:
  std::vector<std::string> DirectoryNames() { return NamesIn(m_devices.path()); }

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

// After a simulator is killed, the next one, whatever its name, may get the
// same pseudo-terminal numbers: the links left behind would be second names
// of its adapters. It removes every link whose claim a killed simulator left
// (a link without one is not a simulator's, and stays), and a link to a
// pseudo-terminal that no running simulator claims is not listed anyway.
TEST_F(ZemoSim, LinksAKilledSimulatorLeftAreNoSecondNamesOfTheNextOnesAdapters) {
  StartSim({"--name", "a", "--count", "3"}, 3)->Stop(SIGKILL);
  ASSERT_EQ(symlink("/dev/null", (m_devices / "not-a-sim").c_str()), 0);
  const auto sim = StartSim({"--name", "c", "--count", "3"}, 3);
  EXPECT_EQ(DirectoryNames(), (std::vector<std::string>{"c-1", "c-2", "c-3", "not-a-sim"}));
  for (const std::string number : {"1", "2", "3"}) {
    const std::string alias = m_devices / ("a-" + number);
    unlink(alias.c_str());
    ASSERT_EQ(symlink(LinkTarget("c-" + number).c_str(), alias.c_str()), 0);
  }
  EXPECT_EQ(List(), (std::vector<std::string>{"c-1", "c-2", "c-3"}));
}

// At start a simulator removes only the links that killed simulators left:
// each leads to a pseudo-terminal, or to where one was, and has a lock file
// beside it that no one holds. Named like its own or not, a link to anything
// else (a real adapter's, as zemo-ctl attach names it) or one without that
// lock file stays.
TEST_F(ZemoSim, AtStartOnlyLinksThatKilledSimulatorsLeftAreRemoved) {
  std::string gone;  // where a pseudo-terminal was
  {
    const Terminal closed;
    ASSERT_TRUE(closed.ok());
    gone = closed.slave_path;
  }
  const struct {
    std::string name, target;
    bool lock_file;
    bool stays;
  } cases[] = {
      {"zemo-2140117", "/dev/null", false, true},
      {"zemo-5", "/dev/null", true, true},
      {"zemo-6", gone, false, true},
      {"zemo-7", gone, true, false},
  };
  std::vector<std::string> expected{"zemo-1"};
  for (const auto& c : cases) {
    ASSERT_EQ(symlink(c.target.c_str(), (m_devices / c.name).c_str()), 0);
    if (c.lock_file) std::ofstream(m_devices / ("." + c.name + ".lock"));
    if (c.stays) expected.push_back(c.name);
  }
  const auto sim = StartSim({"--name", "zemo"});
  ASSERT_TRUE(sim->ready());
  EXPECT_EQ(DirectoryNames(), expected);
}

// Nor does it replace a link of its own name that leads to no
// pseudo-terminal: it says so and does not start.
TEST_F(ZemoSim, ALinkOfItsNameToSomethingElseIsKept) {
  ASSERT_EQ(symlink("/dev/null", (m_devices / "zemo-1").c_str()), 0);
  SimProcess sim(ZEMO_SIM_PATH, m_devices.path(), {"--name", "zemo", "--state", m_data / "state"});
  EXPECT_FALSE(sim.ready());
  EXPECT_EQ(sim.Stop(), 1);
  EXPECT_NE(sim.errors().find(m_devices / "zemo-1"), std::string::npos) << sim.errors();
  EXPECT_EQ(LinkTarget("zemo-1"), "/dev/null");
}

// zemo-ctl detach removes a running simulator's link and lock file; another
// simulator may then take the name. The first one's end leaves the second
// one's claim, and so its adapter, alone.
TEST_F(ZemoSim, ASimulatorsEndLeavesTheClaimOfTheNextOneOnItsName) {
  const auto first = StartSim();
  ASSERT_TRUE(first->ready());
  for (const std::string name : {"zemo-sim-1", ".zemo-sim-1.lock"}) {
    ASSERT_EQ(unlink((m_devices / name).c_str()), 0);
  }
  const auto second = StartSim();
  ASSERT_TRUE(second->ready());
  EXPECT_EQ(first->Stop(), 0);
  EXPECT_EQ(List(), std::vector<std::string>{"zemo-sim-1"});
}

// A state file is no one else's link planted in a folder that others may
// write to (as /tmp, sticky or not), and nothing but a regular file: zemo-sim
// refuses such a path at start, saying why, and touches nothing, makes no
// lock file either. The user's own link there is followed.
TEST_F(ZemoSim, StateFileThroughAPlantedLinkOrNoFileIsRefused) {
  const bool root = geteuid() == 0;
  const std::string shared = m_data / "shared", open = m_data / "open", group = m_data / "group";
  for (const auto& [folder, mode] : {std::pair{shared, 01777}, {open, 0777}, {group, 0770}}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), mode), 0);
  }
  const std::string kept = "kept as it was\n";
  std::ofstream(m_data / "precious") << kept;
  std::ofstream(m_data / "mine") << kept;
  // No regular file: a private copy of /dev/null's node as root, else a folder.
  const std::string device = m_data / (root ? "null" : "folder");
  if (root) {
    ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  } else {
    ASSERT_EQ(mkdir(device.c_str(), 0700), 0);
  }
  const struct {
    const char* what;
    std::string link;  // in the shared folder
    std::string target;
    uid_t owner;
    std::string said;  // empty: taken
  } cases[] = {
      {"another user's link", shared + "/theirs", m_data / "precious", kNobody, std::to_string(kNobody)},
      {"another user's link, no sticky bit", open + "/theirs", m_data / "precious", kNobody, std::to_string(kNobody)},
      {"another user's link, a group's folder", group + "/theirs", m_data / "precious", kNobody,
       std::to_string(kNobody)},
      {"a link to no regular file", shared + "/to-device", device, geteuid(), "not a regular file"},
      {"the user's own link", shared + "/mine", m_data / "mine", geteuid(), ""},
  };
  for (const auto& c : cases) {
    if (c.owner != geteuid() && !root) continue;
    SCOPED_TRACE(c.what);
    ASSERT_EQ(symlink(c.target.c_str(), c.link.c_str()), 0);
    ASSERT_EQ(lchown(c.link.c_str(), c.owner, c.owner), 0);
    SimProcess sim(ZEMO_SIM_PATH, m_devices.path(), {"--state", c.link});
    if (sim.ready()) {  // it took the path: what would it do with it?
      uint32_t handle = OpenFirst();
      ASSERT_NE(handle, 0u);
      EXPECT_EQ(Exchange(handle, "SAVECFG=1;"), "#SAVECFG=1;");
      m_api.WQ_CloseDevice(&handle);
    }
    EXPECT_EQ(sim.ready(), c.said.empty());
    if (!c.said.empty()) {
      EXPECT_EQ(sim.Stop(), 1);
      for (const std::string& part : {c.link, c.said}) {
        EXPECT_NE(sim.errors().find(part), std::string::npos) << sim.errors();
      }
    }
  }
  EXPECT_EQ(Contents(m_data / "precious"), kept);
  EXPECT_NE(Contents(m_data / "mine"), kept) << "the user's own link was not followed";
  for (const std::string& lock : {m_data / ".precious.lock", m_data / (root ? ".null.lock" : ".folder.lock")}) {
    EXPECT_NE(access(lock.c_str(), F_OK), 0) << lock;
  }
  if (!root) GTEST_SKIP() << "the case of another user's link needs root";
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

TEST_F(ZemoSim, NumericOptionsOutOfRangeAreRefusedSayingTheRange) {
  const struct {
    std::vector<std::string> arguments;
    std::string said;
  } cases[] = {
      {{"--count", "4294967295"}, "--count 4294967295: out of range, 1 to 128"},
      {{"--count", "0"}, "--count 0: out of range, 1 to 128"},
      {{"--long-answer", "4294967295"}, "--long-answer 4294967295: out of range, 0 to 1048576"},
      {{"--delay", "60001"}, "--delay 60001: out of range, 0 to 60000"},
      {{"--count", "2", "--serial", "4294967295"}, "--serial 4294967295: out of range, 0 to 4294967294"},
      {{"--count", "two"}, "--count two: not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--state", m_data / "state"});
    SimProcess sim(ZEMO_SIM_PATH, m_devices.path(), arguments);
    EXPECT_FALSE(sim.ready());
    EXPECT_EQ(sim.Stop(), 1);
    EXPECT_NE(sim.errors().find(c.said), std::string::npos) << sim.errors();
  }
}

// Leftovers of a command never finished (cut short, or purged on our side
// after the adapter had taken them) go at the next pause.
TEST(CommandReader, APauseStartsANewCommand) {
  using zemo::sim::CommandReader;
  using zemo::sim::kCommandGap;
  using Piece = std::pair<std::string, std::chrono::milliseconds>;  // bytes, when
  const std::string too_long(zemo::sim::kMaxCommand + 10, 'A');
  const struct {
    const char* what;
    std::vector<Piece> pieces;
    std::vector<std::string> commands;
  } cases[] = {
      {"pieces without a pause", {{"SPEEDRS", {}}, {"485=?;", kCommandGap}}, {"SPEEDRS485=?;"}},
      {"a pause after a piece", {{"SPEEDRS", {}}, {"SNUMBER=?;", kCommandGap * 2}}, {"SNUMBER=?;"}},
      {"a pause after a piece too long", {{too_long, {}}, {"SNUMBER=?;", kCommandGap * 2}}, {"SNUMBER=?;"}},
      {"a pause between whole commands", {{"A=?;", {}}, {"B=?;", kCommandGap * 5}}, {"A=?;", "B=?;"}},
  };
  const auto start = CommandReader::Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CommandReader reader;
    std::vector<std::string> commands;
    for (const auto& [bytes, when] : c.pieces) {
      for (const auto& command : reader.Feed(bytes, start + when)) commands.push_back(command.text);
    }
    EXPECT_EQ(commands, c.commands);
  }
}

// The same through zemo-sim, whose bytes a purge on our side cannot take
// back once it has read them; the test sleeps only to make the pause.
TEST_F(ZemoSim, LeftoversDoNotSwallowTheCommandAfterAPause) {
  const auto sim = StartSim();
  const uint32_t handle = OpenFirst();
  ASSERT_NE(handle, 0u);
  const std::string leftovers[] = {"SPEEDRS", std::string(zemo::sim::kMaxCommand + 10, 'A')};
  for (const std::string& leftover : leftovers) {
    SCOPED_TRACE(leftover.substr(0, 10));
    uint32_t written = 0;
    const auto size = static_cast<uint32_t>(leftover.size());
    ASSERT_EQ(m_api.WQ_Write(handle, leftover.data(), size, &written), QZUSB_OK);
    std::this_thread::sleep_for(zemo::sim::kCommandGap * 10);
    EXPECT_EQ(m_api.WQ_Purge(handle), QZUSB_OK);
    EXPECT_EQ(Exchange(handle, "SNUMBER=?;"), "#SNUMBER=2140117;");
  }
}

// Simulators started by one user share the default state file. Each save
// rereads the file under a lock, so neither loses the other's.
TEST_F(ZemoSim, TwoSimulatorsSharingTheStateFileLoseNoSave) {
  const std::string state = m_data / "state";
  {
    // Many other adapters' lines make each save take long enough to overlap.
    std::ofstream out(state);
    for (int i = 0; i < kLongStateFile; ++i) out << "other-" << i << " SPEEDRS485=9600\n";
  }
  const auto a = StartSim({"--name", "a"});
  const auto b = StartSim({"--name", "b"});
  constexpr int kRounds = 40;
  int lost = 0;
  int round = 1;
  // After each round both adapters' last values must be in the file.
  std::barrier rounds(2, [&]() noexcept {
    const std::string text = Contents(state);
    const std::string value = "ADRRS485=" + std::to_string(round) + "\n";
    if (text.find("a-1 " + value) == std::string::npos || text.find("b-1 " + value) == std::string::npos) {
      ++lost;
    }
    ++round;
  });
  std::barrier both_set(2);  // so that the two saves start together
  auto saver = [&](const char* name) {
    uint32_t handle = 0;
    EXPECT_EQ(m_api.WQ_OpenDevice(kType, name, &handle), QZUSB_OK);
    m_api.WQ_SetTimeouts(handle, 2000, 2000);
    for (int r = 1; r <= kRounds; ++r) {
      const std::string value = std::to_string(r);
      EXPECT_EQ(Exchange(handle, "ADRRS485=" + value + ";"), "#ADRRS485=" + value + ";");
      both_set.arrive_and_wait();
      EXPECT_EQ(Exchange(handle, "SAVECFG=1;"), "#SAVECFG=1;");
      rounds.arrive_and_wait();
    }
    m_api.WQ_CloseDevice(&handle);
  };
  std::thread other(saver, "b-1");
  saver("a-1");
  other.join();
  EXPECT_EQ(lost, 0) << "rounds in which a save vanished, of " << kRounds;
}

// 128 adapters in two simulators that share the state file, every one saved
// at once: each save is answered within the tool's time-out, and is in the
// file afterwards. A long file makes each write of it slow, as a loaded
// machine does: saves written one by one would queue past the time-out.
TEST_F(ZemoSim, EveryAdapterSavingAtOnceIsAnsweredInTimeAndSaved) {
  const std::string state = m_data / "state";
  {
    std::ofstream out(state);
    for (int i = 0; i < kLongStateFile; ++i) out << "other-" << i << " SPEEDRS485=9600\n";
  }
  constexpr int kEach = 64;  // the most one simulator plays
  const auto a = StartSim({"--name", "a", "--count", std::to_string(kEach)}, kEach);
  const auto b = StartSim({"--name", "b", "--count", std::to_string(kEach)}, kEach);
  ASSERT_TRUE(a->ready() && b->ready());
  std::vector<std::string> names;
  for (const char* base : {"a", "b"}) {
    for (int i = 1; i <= kEach; ++i) names.push_back(base + std::string("-") + std::to_string(i));
  }
  const auto period = [](std::size_t i) { return std::to_string(1000 + i); };
  std::vector<std::string> saves(names.size());
  std::barrier all_set(static_cast<std::ptrdiff_t>(names.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back([&, i] {
      uint32_t handle = 0;
      const bool open = m_api.WQ_OpenDevice(kType, names[i].c_str(), &handle) == QZUSB_OK;
      // Generous for the setting: what is looked at is the save.
      m_api.WQ_SetTimeouts(handle, 5000, 5000);
      const std::string set = "POLLPERIODRS485=" + period(i) + ";";
      const bool was_set = open && Exchange(handle, set) == "#" + set;
      all_set.arrive_and_wait();
      m_api.WQ_SetTimeouts(handle, 500, 500);  // the tool's
      if (was_set) saves[i] = Exchange(handle, "SAVECFG=1;");
      m_api.WQ_CloseDevice(&handle);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> unanswered, missing;
  const std::string text = Contents(state);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (saves[i] != "#SAVECFG=1;") unanswered.push_back(names[i]);
    if (text.find("\n" + names[i] + " POLLPERIODRS485=" + period(i) + "\n") == std::string::npos) {
      missing.push_back(names[i]);
    }
  }
  EXPECT_EQ(unanswered, std::vector<std::string>{});
  EXPECT_EQ(missing, std::vector<std::string>{});
}

}  // namespace
