// The library under faults that the tests cannot make happen for real,
// injected by replacing functions it calls: this executable's own definitions
// come before the C and C++ libraries' (the executable exports them, see
// CMakeLists.txt).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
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

namespace {

using namespace zemo::test;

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
