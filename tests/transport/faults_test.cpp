// The library under faults that the tests cannot make happen for real,
// injected by replacing functions it calls: this executable's own definitions
// come before the C and C++ libraries' (the executable exports them, see
// CMakeLists.txt).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "transport_fixture.h"

namespace {

// While set, poll() reports every descriptor ready at once without looking:
// a driver that announces input or room it then does not have.
std::atomic<bool> g_poll_lies{false};

class PollLies {
 public:
  PollLies() { g_poll_lies = true; }
  ~PollLies() { g_poll_lies = false; }
  PollLies(const PollLies&) = delete;
  PollLies& operator=(const PollLies&) = delete;
};

// While set, every allocation in this thread fails, as when memory runs out.
thread_local bool t_allocations_fail = false;

class AllocationsFail {
 public:
  AllocationsFail() { t_allocations_fail = true; }
  ~AllocationsFail() { t_allocations_fail = false; }
  AllocationsFail(const AllocationsFail&) = delete;
  AllocationsFail& operator=(const AllocationsFail&) = delete;
};

// Called, when set, just before open() opens `g_before_open_path`: the moment
// between the library's checks of a link and its opening.
std::string g_before_open_path;
std::function<void()> g_before_open;

}  // namespace

void* operator new(std::size_t size) {
  if (!t_allocations_fail) {
    if (void* memory = std::malloc(size ? size : 1)) return memory;
  }
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  using Poll = int (*)(pollfd*, nfds_t, int);
  static const auto real = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
  if (!g_poll_lies) return real(fds, count, timeout);
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = fds[i].events;
  return static_cast<int>(count);
}

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  using Open = int (*)(const char*, int, ...);
  static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
  if (g_before_open && g_before_open_path == path) std::exchange(g_before_open, nullptr)();
  return real(path, flags, mode);
}

namespace {

using namespace zemo::test;

// The link is turned to another user's terminal after the library has
// checked it and before it opens it. What was opened is checked again, and
// refused untouched: its settings as they were, its typed input unread.
TEST_F(Transport, ALinkTurnedToAnotherUsersTerminalWhileOpeningIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "handing a terminal to another user needs root";
  Terminal own;
  TypedTerminal theirs(kNobody);
  ASSERT_TRUE(own.ok() && theirs.ok());
  const std::string link = m_devices / "adapter";
  ASSERT_TRUE(PlayAdapter(own.slave_path, "adapter"));

  g_before_open_path = link;
  g_before_open = [&] {
    unlink(link.c_str());
    symlink(theirs.path().c_str(), link.c_str());
  };
  uint32_t handle = kUntouched;
  EXPECT_EQ(m_api.WQ_OpenDevice(kType, "adapter", &handle), QZUSB_E_ACCESS);
  EXPECT_EQ(handle, kUntouched);
  EXPECT_FALSE(g_before_open) << "the library did not open the link";
  g_before_open = nullptr;
  EXPECT_TRUE(theirs.Untouched());
}

// Ready, then "try again": the time-outs still end every call.
TEST_F(Transport, ATerminalThatIsReadyButHasNothingStillTimesOut) {
  Terminal own;  // the test plays an adapter that sends nothing and reads nothing
  const uint32_t handle = OpenTerminal(own);
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(m_api.WQ_SetTimeouts(handle, 100, 100), QZUSB_OK);
  std::vector<char> buffer(1 << 20, 'x');  // more than a terminal holds
  uint32_t count = 0;
  PollLies lies;
  EXPECT_EQ(m_api.WQ_Read(handle, buffer.data(), kAnswerMax, &count), QZUSB_E_TIMEOUT);
  EXPECT_EQ(m_api.WQ_ReadNotTimeOut(handle, buffer.data(), kAnswerMax, &count), QZUSB_E_TIMEOUT);
  EXPECT_EQ(m_api.WQ_Write(handle, buffer.data(), static_cast<uint32_t>(buffer.size()), &count),
            QZUSB_E_TIMEOUT);
  EXPECT_LT(count, buffer.size());
}

// Memory running out inside the library is an error code, never an
// exception thrown through a C entry point into the tool's event loop.
TEST_F(Transport, MemoryRunningOutGivesNoMemAndNoException) {
  const auto sim = StartSim();
  uint32_t count = kUntouched, handle = kUntouched;
  int32_t listed = QZUSB_OK, opened = QZUSB_OK;
  {
    AllocationsFail fail;  // no checks in here: a failing check allocates
    listed = m_api.WQ_GetListDevices(kType, nullptr, &count);
    opened = m_api.WQ_OpenDevice(kType, "zemo-sim-1", &handle);
  }
  EXPECT_EQ(listed, QZUSB_E_NOMEM);
  EXPECT_EQ(opened, QZUSB_E_NOMEM);
  EXPECT_EQ(count, kUntouched);
  EXPECT_EQ(handle, kUntouched);
  // Nothing was left half done: the adapter opens (it is not busy) and answers.
  handle = OpenFirst();
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(Exchange(handle, "SNUMBER=?;"), "#SNUMBER=2140117;");
}

}  // namespace
