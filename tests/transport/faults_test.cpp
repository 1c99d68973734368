// The library under faults that the tests cannot make happen on a real
// terminal, injected by replacing functions it calls: this executable's own
// definitions come before the C and C++ libraries' (the executable exports
// them, see CMakeLists.txt).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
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

}  // namespace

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

}  // namespace
