// libQZUSB.so loaded with dlopen, as the tool loads it, talking to zemo-sim
// over real pseudo-terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "transport_fixture.h"

namespace {

using namespace zemo::test;

TEST_F(Transport, ListingWithNullBufferGivesTheCount) {
  const auto sim = StartSim({"--count", "3"}, 3);
  uint32_t count = kUntouched;
  EXPECT_EQ(m_api.WQ_GetListDevices(kType, nullptr, &count), QZUSB_OK);
  EXPECT_EQ(count, 3u);
}

TEST_F(Transport, ListingWritesNoMoreEntriesThanTheCountAllows) {
  const auto sim = StartSim({"--count", "3"}, 3);
  std::array<unsigned char, 3 * QZUSB_ENTRY_SIZE> buffer;
  buffer.fill(0xAA);
  uint32_t count = 2;
  ASSERT_EQ(m_api.WQ_GetListDevices(kType, buffer.data(), &count), QZUSB_OK);
  ASSERT_EQ(count, 2u);
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* entry = buffer.data() + i * QZUSB_ENTRY_SIZE;
    uint32_t index = 0;
    std::memcpy(&index, entry, sizeof index);
    EXPECT_EQ(index, i);
    EXPECT_STREQ(reinterpret_cast<const char*>(entry + QZUSB_NAME_OFFSET),
                 ("zemo-sim-" + std::to_string(i + 1)).c_str());
  }
  for (std::size_t i = 2 * QZUSB_ENTRY_SIZE; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAA) << i;

  std::array<unsigned char, 10 * QZUSB_ENTRY_SIZE> roomy;
  count = 10;
  ASSERT_EQ(m_api.WQ_GetListDevices(kType, roomy.data(), &count), QZUSB_OK);
  EXPECT_EQ(count, 3u);
}

TEST_F(Transport, QueryRoundTrip) {
  const auto sim = StartSim();
  const uint32_t handle = OpenFirst();
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(Exchange(handle, "SNUMBER=?;"), "#SNUMBER=2140117;");
  EXPECT_EQ(Exchange(handle, "FWVERSION=?;"), "#FWVERSION=ZEMO-2.14;");
}

TEST_F(Transport, AdapterAnswersEachCommandByItsRules) {
  const auto sim = StartSim();
  const uint32_t handle = OpenFirst();
  ASSERT_NE(handle, 0u);
  const struct {
    std::string command;
    std::string answer;
  } cases[] = {
      {"SPEEDRS485=19200;", "#SPEEDRS485=19200;"},
      {"SPEEDRS485=1200;", "#SPEEDRS485=19200;"},  // not one of the six: kept
      {"SPEEDRS232=115200;", "#SPEEDRS232=115200;"},
      {"PARITYRS485QZ=2;", "#PARITYRS485QZ=2;"},
      {"PARITYRS485QZ=3;", "#PARITYRS485QZ=2;"},
      {"STOPRS232=2;", "#STOPRS232=0;"},
      {"ACTIVEPORT=2;", "#ACTIVEPORT=1;"},
      {"ADRRS485QZ=255;", "#ADRRS485QZ=255;"},
      {"ADRRS485QZ=256;", "#ADRRS485QZ=255;"},
      {"PROTOCOL232=256;", "#PROTOCOL232=3;"},
      {"PROTOCOL232=?;", "#PROTOCOL232=3;"},
      {"POLLPERIODRS485=4294967295;", "#POLLPERIODRS485=4294967295;"},
      {"FIXWEIGHTIB=1;", "#FIXWEIGHTIB=1;"},
      {"SNUMBER=1;", "#SNUMBER=2140117;"},  // read-only
      {"NOSUCHKEY=?;", "#ERROR;"},
      {"speedrs485=?;", "#ERROR;"},
      {"SPEEDRS485=-1;", "#ERROR;"},
      {"SPEEDRS485=4294967296;", "#ERROR;"},
      {"SPEEDRS485;", "#ERROR;"},
      {"SAVECFG=?;", "#ERROR;"},
      {";", "#ERROR;"},
      {std::string("\xff\x00\x1b[A;", 6), "#ERROR;"},
      {std::string(10000, 'A') + ";", "#ERROR;"},
      {"\r\nADRRS485QZ=?;", "#ADRRS485QZ=255;"},  // white space around a command is ignored
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exchange(handle, c.command), c.answer) << c.command.substr(0, 40);
  }
}

// A command in two writes is one command, unless more than 20 ms pass
// between its pieces (the adapter then drops the first, see adapter.h). A
// machine busy enough to hold the writer up that long makes the second piece
// a command of its own, answered "#ERROR;"; the pieces are then sent again, a
// bounded number of times. A reader that did not join pieces never answers
// them right.
TEST_F(Transport, CommandsInPiecesOrSeveralInOneWriteAreAllAnsweredAndLogged) {
  constexpr int kTries = 10;
  const std::string log = m_data / "commands.log";
  const auto sim = StartSim({"--log", log});
  const uint32_t handle = OpenFirst();
  ASSERT_NE(handle, 0u);
  std::vector<std::string> logged;
  std::string answer;
  for (int attempt = 0; attempt < kTries && answer != "#SPEEDRS485=9600;"; ++attempt) {
    uint32_t written = 0;
    ASSERT_EQ(m_api.WQ_Write(handle, "SPEEDRS", 7, &written), QZUSB_OK);
    answer = Exchange(handle, "485=?;");
    ASSERT_TRUE(answer == "#SPEEDRS485=9600;" || answer == "#ERROR;") << answer;
    logged.push_back(answer == "#ERROR;" ? "485=?;" : "SPEEDRS485=?;");
  }
  EXPECT_EQ(answer, "#SPEEDRS485=9600;") << "never joined in " << kTries << " tries";

  // Two answers to one write may come in one read or in two.
  const std::string expected = "#ADRRS485=1;#ADRRS485QZ=10;";
  std::string answers = Exchange(handle, "ADRRS485=?;ADRRS485QZ=?;");
  for (std::string more; answers.size() < expected.size() && !(more = ReadAnswer(handle)).empty();) {
    answers += more;
  }
  EXPECT_EQ(answers, expected);

  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  logged.insert(logged.end(), {"ADRRS485=?;", "ADRRS485QZ=?;"});
  EXPECT_EQ(lines, logged);
}

// zemo-sim pauses 5 ms inside a split answer; a machine busy enough to
// stretch that pause still gets the answer whole. A library that returned
// the first piece would never give it whole.
TEST_F(Transport, AnswerArrivingInPiecesOrLateIsReadWholeInOneCall) {
  const std::vector<std::string> faults[] = {{"--split"}, {"--delay", "100"}, {"--split", "--delay", "50"}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault[0]);
    const auto sim = StartSim(fault);
    const uint32_t handle = OpenFirst();
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(Exchange(handle, "SNUMBER=?;"), "#SNUMBER=2140117;");
    EXPECT_EQ(Exchange(handle, "FWVERSION=?;"), "#FWVERSION=ZEMO-2.14;");
    uint32_t closing = handle;
    m_api.WQ_CloseDevice(&closing);
  }
}

// The number of lines in `path` once it has `lines`, or what it has when a
// generous bound has passed.
std::size_t WaitForLines(const std::string& path, std::size_t lines) {
  std::size_t found = 0;
  for (int wait = 0; wait < 1000; ++wait) {
    std::ifstream in(path);
    found = 0;
    for (std::string line; std::getline(in, line);) ++found;
    if (found >= lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return found;
}

// A session that left an answer unread, commands unanswered, or an answer
// still to come, leaves nothing to the next one: each answer the next
// session reads is the answer to its own command. (Where the earlier session
// wrote little, it closes once zemo-sim has taken its commands: bytes the
// adapter has not even received yet cannot be told from the next session's.)
TEST_F(Transport, EachOpeningStartsCleanOfAnEarlierSessionsLeftovers) {
  const std::string many_commands = [] {
    std::string commands;
    while (commands.size() < 34 * 1024) commands += "SNUMBER=?;";
    return commands;
  }();
  const struct {
    const char* what;
    std::vector<std::string> options;
    std::string written;  // by the earlier session, which then reads `read` bytes and closes
    uint32_t read;
    bool wait_until_taken;  // false: more than zemo-sim takes while no one reads its answers
  } cases[] = {
      {"a long answer read in part", {"--long-answer", "1048576"}, "FWVERSION=?;", kAnswerMax, true},
      {"commands written and no answer read", {}, many_commands, 0, false},
      {"an answer still to come", {"--delay", "300"}, "SNUMBER=?;", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = m_data / "commands.log";
    std::remove(log.c_str());
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--log", log});
    const auto sim = StartSim(options);
    uint32_t earlier = OpenFirst();
    ASSERT_NE(earlier, 0u);
    uint32_t count = 0;
    m_api.WQ_Write(earlier, c.written.data(), static_cast<uint32_t>(c.written.size()), &count);
    ASSERT_GT(count, 0u);
    std::vector<char> buffer(c.read + 1);
    if (c.read > 0) {
      ASSERT_EQ(m_api.WQ_ReadNotTimeOut(earlier, buffer.data(), c.read, &count), QZUSB_OK);
    }
    if (c.wait_until_taken) {
      const auto commands = static_cast<std::size_t>(std::count(c.written.begin(), c.written.end(), ';'));
      ASSERT_EQ(WaitForLines(log, commands), commands);
    }
    ASSERT_EQ(m_api.WQ_CloseDevice(&earlier), QZUSB_OK);

    uint32_t next = OpenFirst();
    ASSERT_NE(next, 0u);
    m_api.WQ_SetTimeouts(next, 2000, 2000);
    EXPECT_EQ(Exchange(next, "ADRRS485QZ=?;"), "#ADRRS485QZ=10;");
    EXPECT_EQ(Exchange(next, "PROTOCOL485=?;"), "#PROTOCOL485=3;");
    ASSERT_EQ(m_api.WQ_CloseDevice(&next), QZUSB_OK);
  }
}

TEST_F(Transport, SilentAdapterGivesNothingByTheReadTimeout) {
  const auto sim = StartSim({"--silent"});
  const uint32_t handle = OpenFirst();
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(m_api.WQ_SetTimeouts(handle, 50, 50), QZUSB_OK);
  uint32_t written = 0, received = kUntouched;
  char buffer[64];
  ASSERT_EQ(m_api.WQ_Write(handle, "SNUMBER=?;", 10, &written), QZUSB_OK);
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(m_api.WQ_ReadNotTimeOut(handle, buffer, sizeof buffer, &received), QZUSB_E_TIMEOUT);
  EXPECT_EQ(received, 0u);
  received = kUntouched;
  EXPECT_EQ(m_api.WQ_Read(handle, buffer, sizeof buffer, &received), QZUSB_E_TIMEOUT);
  EXPECT_EQ(received, 0u);
}

TEST_F(Transport, LongAnswerIsCappedAtMaxAndTheRestWaits) {
  const auto sim = StartSim({"--long-answer", "5000"});
  const uint32_t handle = OpenFirst();
  ASSERT_NE(handle, 0u);
  constexpr std::size_t kGuard = 64;
  std::vector<char> buffer(kAnswerMax + kGuard, 'G');
  uint32_t written = 0, received = 0;
  ASSERT_EQ(m_api.WQ_Write(handle, "FWVERSION=?;", 12, &written), QZUSB_OK);
  ASSERT_EQ(m_api.WQ_ReadNotTimeOut(handle, buffer.data(), kAnswerMax, &received), QZUSB_OK);
  EXPECT_EQ(received, kAnswerMax);
  EXPECT_EQ(std::string(buffer.data(), 20), "#FWVERSION=ZEMO-2.14");
  EXPECT_EQ(std::string(buffer.data() + kAnswerMax, kGuard), std::string(kGuard, 'G'));

  ASSERT_EQ(m_api.WQ_ReadNotTimeOut(handle, buffer.data(), kAnswerMax, &received), QZUSB_OK);
  ASSERT_EQ(received, 5000 - kAnswerMax);
  EXPECT_EQ(buffer[received - 1], ';');
}

// Every answer ends with ";". One that pauses before its end, however long
// within the read time-out after its first byte, is read whole; one whose
// ";" has not come by then is dropped, as is one whose adapter vanishes
// before it: a piece of an answer reads as a wrong value. What was dropped
// leaves nothing behind for the next answer.
TEST_F(Transport, AnAnswerEndsAtItsSemicolonAndOneCutShortGivesNothing) {
  Terminal own;  // the test plays the adapter
  uint32_t handle = OpenTerminal(own);
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(m_api.WQ_SetTimeouts(handle, 500, 500), QZUSB_OK);
  // The session starts with a command; what the adapter sent before it would
  // be an earlier session's.
  uint32_t count = 0;
  ASSERT_EQ(m_api.WQ_Write(handle, "ADRRS485QZ=?;", 13, &count), QZUSB_OK);
  const auto send = [&own](const std::string& bytes) {
    ASSERT_EQ(write(own.master.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  const struct {
    const char* what;
    std::string head;
    int pause_ms;  // then the tail; -1: no tail
    std::string tail;
    int32_t result;
    std::string answer;
  } cases[] = {
      {"a pause of 60 ms before its end", "#ADRRS485QZ=7", 60, "7;", QZUSB_OK, "#ADRRS485QZ=77;"},
      {"a pause of 250 ms before its end", "#ADRRS485QZ=7", 250, "7;", QZUSB_OK, "#ADRRS485QZ=77;"},
      {"no end", std::string("raw \x00\xff\r\n bytes, no end", 22), -1, "", QZUSB_E_TIMEOUT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::jthread adapter([&] {
      send(c.head);
      if (c.pause_ms < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
      send(c.tail);
    });
    std::string answer(kAnswerMax, '\0');
    EXPECT_EQ(m_api.WQ_ReadNotTimeOut(handle, answer.data(), kAnswerMax, &count), c.result);
    answer.resize(count);
    EXPECT_EQ(answer, c.answer);
  }
  send("#SNUMBER=2140117;");
  EXPECT_EQ(ReadAnswer(handle), "#SNUMBER=2140117;");

  // Unplugged in the middle of an answer, once the library has its start.
  std::jthread unplug([&] {
    send("#SNUMBER=21");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    own.master.reset();
  });
  count = kUntouched;
  char buffer[64];
  EXPECT_EQ(m_api.WQ_ReadNotTimeOut(handle, buffer, sizeof buffer, &count), QZUSB_E_IO);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(m_api.WQ_CloseDevice(&handle), QZUSB_OK);
}

// An adapter that never stops sending, and never sends ";", gives no answer:
// the read time-out for the first byte and one more for the rest end the
// call, not the buffer's size, and with nothing. The adapter here sends a
// byte a millisecond, so filling the buffer would take over four seconds.
TEST_F(Transport, AnswerThatNeverEndsGivesNothingByTheReadTimeout) {
  Terminal own;
  const uint32_t handle = OpenTerminal(own);
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(m_api.WQ_SetTimeouts(handle, 100, 500), QZUSB_OK);
  uint32_t written = 0;
  ASSERT_EQ(m_api.WQ_Write(handle, "FWVERSION=?;", 12, &written), QZUSB_OK);
  std::jthread chatter([&own](std::stop_token stop) {
    while (!stop.stop_requested() && write(own.master.get(), "x", 1) == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<char> buffer(kAnswerMax);
  uint32_t received = kUntouched;
  EXPECT_EQ(m_api.WQ_ReadNotTimeOut(handle, buffer.data(), kAnswerMax, &received), QZUSB_E_TIMEOUT);
  EXPECT_EQ(received, 0u) << "only the buffer's size ended the call, or a piece was taken for an answer";
}

TEST_F(Transport, UnpluggedAdapterFailsAtOnceButItsHandleLivesUntilClosed) {
  auto sim = StartSim();
  uint32_t handle = OpenFirst();
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(Exchange(handle, "SNUMBER=?;"), "#SNUMBER=2140117;");
  ASSERT_EQ(sim->Stop(), 0);

  // A read time-out of an hour: a read that waited for it would hang the test.
  EXPECT_EQ(m_api.WQ_SetTimeouts(handle, 3'600'000, 3'600'000), QZUSB_OK);
  char buffer[64];
  uint32_t count = kUntouched;
  EXPECT_EQ(m_api.WQ_ReadNotTimeOut(handle, buffer, sizeof buffer, &count), QZUSB_E_IO);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(m_api.WQ_Read(handle, buffer, sizeof buffer, &count), QZUSB_E_IO);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(m_api.WQ_Write(handle, "SNUMBER=?;", 10, &count), QZUSB_E_IO);
  EXPECT_EQ(m_api.WQ_Purge(handle), QZUSB_OK);
  EXPECT_TRUE(List().empty());

  EXPECT_EQ(m_api.WQ_CloseDevice(&handle), QZUSB_OK);
  EXPECT_EQ(handle, 0u);
}

TEST_F(Transport, DeviceDirectoryOpenToOthersOrOwnedByAnotherIsIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "handing a directory to another owner needs root";
  const auto sim = StartSim();
  const std::string dir = m_devices.path();
  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
  } cases[] = {{"owned by nobody", 65534, 0700}, {"world-writable", 0, 0703}, {"group-writable", 0, 0730}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chown(dir.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    EXPECT_TRUE(List().empty());
    uint32_t handle = kUntouched;
    EXPECT_EQ(m_api.WQ_OpenDevice(kType, "zemo-sim-1", &handle), QZUSB_E_NODEV);
    EXPECT_EQ(handle, kUntouched);

    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    EXPECT_EQ(List(), std::vector<std::string>{"zemo-sim-1"});
  }
}

TEST_F(Transport, SavedSettingsSurviveARestartAndUnsavedOnesDoNot) {
  {
    const auto sim = StartSim();
    uint32_t handle = OpenFirst();
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(Exchange(handle, "SPEEDRS485=38400;"), "#SPEEDRS485=38400;");
    EXPECT_EQ(Exchange(handle, "SAVECFG=1;"), "#SAVECFG=1;");
    EXPECT_EQ(Exchange(handle, "ADRRS485=7;"), "#ADRRS485=7;");
    m_api.WQ_CloseDevice(&handle);
  }
  const auto sim = StartSim();
  const uint32_t handle = OpenFirst();
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(Exchange(handle, "SPEEDRS485=?;"), "#SPEEDRS485=38400;");
  EXPECT_EQ(Exchange(handle, "ADRRS485=?;"), "#ADRRS485=1;");
}

TEST_F(Transport, OpeningRefusesWhatIsNotAnAttachedAdapter) {
  std::ofstream(m_data / "file") << "x";
  const struct {
    std::string name;
    std::string target;  // empty: no link
    int32_t result;
  } cases[] = {
      {"dangling", m_data / "gone", QZUSB_E_NODEV},
      {"to-file", m_data / "file", QZUSB_E_NOTTY},
      {"to-null", "/dev/null", QZUSB_E_NOTTY},  // a character device, but no terminal
      {"to-tty", "/dev/tty", QZUSB_E_NOTTY},    // stands for the caller's own terminal
      {"to-ptmx", "/dev/ptmx", QZUSB_E_NOTTY},  // opening it would make a terminal
      {"to-dir", m_data.path(), QZUSB_E_NOTTY},
      {"never-attached", "", QZUSB_E_NODEV},
      {"", "", QZUSB_E_NODEV},
      {"../" + m_devices.path().substr(5) + "/to-null", "", QZUSB_E_NODEV},
  };
  for (const auto& c : cases) {
    if (!c.target.empty()) {
      ASSERT_EQ(symlink(c.target.c_str(), (m_devices / c.name).c_str()), 0);
    }
  }
  for (const auto& c : cases) {
    uint32_t handle = kUntouched;
    EXPECT_EQ(m_api.WQ_OpenDevice(kType, c.name.c_str(), &handle), c.result) << c.name;
    EXPECT_EQ(handle, kUntouched) << c.name;
  }
  EXPECT_TRUE(List().empty());
  // The name is read no further than a list entry's 22 bytes.
  std::array<char, QZUSB_NAME_MAX + 1> unterminated;
  unterminated.fill('n');
  uint32_t handle = kUntouched;
  EXPECT_EQ(m_api.WQ_OpenDevice(kType, unterminated.data(), &handle), QZUSB_E_NODEV);
}

// A device that is no terminal line is refused before it is opened (opening
// one may have effects of its own), and a link to one that sorts first does
// not hide the adapter: /dev/null, the virtual consoles (the machine's own
// screens; tty0 stands for the one in front) and /dev/console. Run as root,
// each is a private copy of the node, whose openings inotify reports.
TEST_F(Transport, ADeviceThatIsNoTerminalLineIsNotEvenOpenedAndHidesNoAdapter) {
  const auto sim = StartSim();
  const struct {
    const char* name;
    unsigned major, minor;
  } nodes[] = {{"null", 1, 3}, {"tty0", 4, 0}, {"tty1", 4, 1}, {"tty63", 4, 63}, {"console", 5, 1}};
  qzusb::UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  for (const auto& n : nodes) {
    std::string node = std::string("/dev/") + n.name;
    if (geteuid() == 0) {
      node = m_data / n.name;
      ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)), 0) << std::strerror(errno);
      ASSERT_GE(inotify_add_watch(watch.get(), node.c_str(), IN_OPEN), 0);
    }
    ASSERT_EQ(symlink(node.c_str(), (m_devices / (std::string("a-") + n.name)).c_str()), 0);
  }

  EXPECT_EQ(List(), std::vector<std::string>{"zemo-sim-1"});
  for (const auto& n : nodes) {
    uint32_t handle = kUntouched;
    const std::string name = std::string("a-") + n.name;
    EXPECT_EQ(m_api.WQ_OpenDevice(kType, name.c_str(), &handle), QZUSB_E_NOTTY) << name;
    EXPECT_EQ(handle, kUntouched) << name;
  }
  char event[sizeof(inotify_event) + NAME_MAX + 1];
  EXPECT_LT(read(watch.get(), event, sizeof event), 0) << "a device was opened";
  const uint32_t handle = OpenFirst();
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(Exchange(handle, "SNUMBER=?;"), "#SNUMBER=2140117;");
}

// zemo-sim killed outright leaves its links, and the next terminal opened
// anywhere may take the number one of them leads to: another user's, or the
// user's own new terminal. That terminal, with a password half typed, is
// neither listed nor opened, and is left as it was: its settings and its
// typed input.
TEST_F(Transport, ATerminalBehindALinkAKilledSimulatorLeftIsLeftAlone) {
  const struct {
    const char* whose;
    uid_t owner;
    int32_t result;
  } cases[] = {{"the user's own", geteuid(), QZUSB_E_NODEV}, {"another user's", kNobody, QZUSB_E_ACCESS}};
  for (const auto& c : cases) {
    if (c.owner != geteuid() && geteuid() != 0) continue;
    SCOPED_TRACE(c.whose);
    StartSim({"--count", "3"}, 3)->Stop(SIGKILL);
    TypedTerminal terminal(c.owner);
    ASSERT_TRUE(terminal.ok());
    // The new terminal has the number the link leads to.
    const std::string link = m_devices / "zemo-sim-1";
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(terminal.path().c_str(), link.c_str()), 0);

    EXPECT_TRUE(List().empty());
    uint32_t handle = kUntouched;
    EXPECT_EQ(m_api.WQ_OpenDevice(kType, "zemo-sim-1", &handle), c.result);
    EXPECT_EQ(handle, kUntouched);
    EXPECT_TRUE(terminal.Untouched());
  }
  if (geteuid() != 0) GTEST_SKIP() << "handing a terminal to another user needs root";
}

TEST_F(Transport, AnAdapterOpenAlreadyIsBusy) {
  const auto sim = StartSim();
  uint32_t first = OpenFirst();
  ASSERT_NE(first, 0u);
  uint32_t second = 0;
  EXPECT_EQ(m_api.WQ_OpenDevice(kType, "zemo-sim-1", &second), QZUSB_E_BUSY);
  ASSERT_EQ(m_api.WQ_CloseDevice(&first), QZUSB_OK);
  EXPECT_EQ(m_api.WQ_OpenDevice(kType, "zemo-sim-1", &second), QZUSB_OK);
  EXPECT_NE(second, 0u);
  EXPECT_EQ(Exchange(second, "SNUMBER=?;"), "#SNUMBER=2140117;");
}

TEST_F(Transport, WrongDeviceTypeAndMissingAddressesAreRefused) {
  const auto sim = StartSim();
  uint32_t count = kUntouched, handle = kUntouched;
  EXPECT_EQ(m_api.WQ_GetListDevices(278, nullptr, &count), QZUSB_E_TYPE);
  EXPECT_EQ(m_api.WQ_OpenDevice(0, "zemo-sim-1", &handle), QZUSB_E_TYPE);
  EXPECT_EQ(count, kUntouched);
  EXPECT_EQ(handle, kUntouched);
  EXPECT_EQ(m_api.WQ_GetListDevices(kType, nullptr, nullptr), QZUSB_E_ARG);
  EXPECT_EQ(m_api.WQ_OpenDevice(kType, nullptr, &handle), QZUSB_E_ARG);
  EXPECT_EQ(m_api.WQ_OpenDevice(kType, "zemo-sim-1", nullptr), QZUSB_E_ARG);
  EXPECT_EQ(m_api.WQ_CloseDevice(nullptr), QZUSB_E_ARG);

  handle = OpenFirst();
  ASSERT_NE(handle, 0u);
  char buffer[8];
  EXPECT_EQ(m_api.WQ_Write(handle, "X;", 2, nullptr), QZUSB_E_ARG);
  EXPECT_EQ(m_api.WQ_Write(handle, nullptr, 2, &count), QZUSB_E_ARG);
  EXPECT_EQ(m_api.WQ_ReadNotTimeOut(handle, nullptr, 8, &count), QZUSB_E_ARG);
  EXPECT_EQ(m_api.WQ_Read(handle, buffer, sizeof buffer, nullptr), QZUSB_E_ARG);
}

TEST_F(Transport, UnknownOrClosedHandlesAreRefusedAndNothingIsWritten) {
  const auto sim = StartSim();
  uint32_t closed = OpenFirst();
  ASSERT_NE(closed, 0u);
  const uint32_t was = closed;
  ASSERT_EQ(m_api.WQ_CloseDevice(&closed), QZUSB_OK);
  for (const uint32_t handle : {0u, was, 0x7fff1234u}) {
    SCOPED_TRACE(handle);
    char buffer[8] = "intact";
    uint32_t count = kUntouched;
    EXPECT_EQ(m_api.WQ_Read(handle, buffer, sizeof buffer, &count), QZUSB_E_HANDLE);
    EXPECT_EQ(m_api.WQ_ReadNotTimeOut(handle, buffer, sizeof buffer, &count), QZUSB_E_HANDLE);
    EXPECT_EQ(m_api.WQ_Write(handle, "SNUMBER=?;", 10, &count), QZUSB_E_HANDLE);
    EXPECT_EQ(m_api.WQ_SetTimeouts(handle, 1, 1), QZUSB_E_HANDLE);
    EXPECT_EQ(m_api.WQ_Purge(handle), QZUSB_E_HANDLE);
    uint32_t variable = handle;
    EXPECT_EQ(m_api.WQ_CloseDevice(&variable), QZUSB_E_HANDLE);
    EXPECT_EQ(variable, handle);
    EXPECT_EQ(count, kUntouched);
    EXPECT_STREQ(buffer, "intact");
  }
}

}  // namespace
