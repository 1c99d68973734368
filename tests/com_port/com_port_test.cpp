// Our QZUSB.dll for Windows driven as the tool drives it, under Wine, against
// zemo-sim behind a COM port that the test prefix maps to its pseudo-terminal
// (tools/test-windows). with_sim.sh starts zemo-sim and sets QZUSB_PORTS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Transport.h"

namespace {

// QZUSB.dll from the test's own folder, bound as the tool binds it.
const TransportEntryPoints& Qzusb() {
  static const bool bound = BindTransportLibrary() != nullptr;
  static const TransportEntryPoints none;
  return bound ? Transport : none;
}

// The port with_sim.sh names in QZUSB_PORTS.
std::string SimPort() {
  const char* ports = std::getenv("QZUSB_PORTS");
  return ports ? ports : "";
}

class ComPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Qzusb().WQ_ReadNotTimeOut, nullptr) << "QZUSB.dll not loaded beside the test";
    ASSERT_FALSE(SimPort().empty()) << "run through with_sim.sh";
  }
  void TearDown() override {
    if (m_handle) Qzusb().WQ_CloseDevice(&m_handle);
  }

  void Open() {
    ASSERT_EQ(Qzusb().WQ_OpenDevice(QZUSB_DEVICE_TYPE, SimPort().c_str(), &m_handle), QZUSB_OK);
    ASSERT_NE(m_handle, 0u);
  }

  // One exchange: the command written whole, one answer read.
  std::string Exchange(const std::string& command, int32_t* result = nullptr) {
    uint32_t written = 0;
    EXPECT_EQ(Qzusb().WQ_Write(m_handle, command.data(), static_cast<uint32_t>(command.size()), &written), QZUSB_OK);
    EXPECT_EQ(written, command.size());
    char answer[4096];
    uint32_t received = 0;
    const int32_t read = Qzusb().WQ_ReadNotTimeOut(m_handle, answer, sizeof answer, &received);
    if (result) *result = read;
    return std::string(answer, received);
  }

  uint32_t m_handle = 0;
};

TEST_F(ComPort, ListsTheNamedPortAsTheOneAdapter) {
  uint32_t count = 0;
  ASSERT_EQ(Qzusb().WQ_GetListDevices(QZUSB_DEVICE_TYPE, nullptr, &count), QZUSB_OK);
  ASSERT_EQ(count, 1u);
  unsigned char entries[2 * QZUSB_ENTRY_SIZE];
  std::memset(entries, 0xAA, sizeof entries);
  count = 2;
  ASSERT_EQ(Qzusb().WQ_GetListDevices(QZUSB_DEVICE_TYPE, entries, &count), QZUSB_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entries + QZUSB_NAME_OFFSET)), SimPort());
  EXPECT_EQ(entries[QZUSB_ENTRY_SIZE], 0xAA) << "wrote past the one entry";
}

TEST_F(ComPort, ExchangesCommandsWithTheAdapter) {
  Open();
  EXPECT_EQ(Exchange("SNUMBER=?;"), "#SNUMBER=2140117;");
  EXPECT_EQ(Exchange("ADRRS485QZ=77;"), "#ADRRS485QZ=77;");
  EXPECT_EQ(Exchange("ADRRS485QZ=?;"), "#ADRRS485QZ=77;");
  EXPECT_EQ(Exchange("NOSUCHKEY=?;"), "#ERROR;");
}

// zemo-sim --split sends each answer in two pieces: one read still returns
// the whole answer.
TEST_F(ComPort, ReturnsAnAnswerSentInPiecesWhole) {
  Open();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Exchange("SNUMBER=?;"), "#SNUMBER=2140117;");
}

TEST_F(ComPort, ReadWithNothingComingTimesOutEmpty) {
  Open();
  ASSERT_EQ(Qzusb().WQ_SetTimeouts(m_handle, 50, 50), QZUSB_OK);
  char answer[64];
  uint32_t received = 1234;
  EXPECT_EQ(Qzusb().WQ_ReadNotTimeOut(m_handle, answer, sizeof answer, &received), QZUSB_E_TIMEOUT);
  EXPECT_EQ(received, 0u);
  // The port still works after a wait that ended empty.
  ASSERT_EQ(Qzusb().WQ_SetTimeouts(m_handle, 500, 500), QZUSB_OK);
  EXPECT_EQ(Exchange("SNUMBER=?;"), "#SNUMBER=2140117;");
}

TEST_F(ComPort, ASecondOpeningIsRefusedWhileTheFirstHoldsThePort) {
  Open();
  uint32_t second = 0;
  EXPECT_EQ(Qzusb().WQ_OpenDevice(QZUSB_DEVICE_TYPE, SimPort().c_str(), &second), QZUSB_E_BUSY);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(Exchange("SNUMBER=?;"), "#SNUMBER=2140117;");
}

// Only COM port names are opened: anything else could name a file or another
// device.
TEST_F(ComPort, RefusesNamesThatAreNotComPorts) {
  for (const char* name : {"", "zemo-sim-1", "COM0", "COM256", "COM05", "COM5:", "C:\\windows\\win.ini",
                           "\\\\.\\COM5", "NUL", "CON", "..\\COM5"}) {
    uint32_t handle = 0;
    EXPECT_EQ(Qzusb().WQ_OpenDevice(QZUSB_DEVICE_TYPE, name, &handle), QZUSB_E_NODEV) << name;
    EXPECT_EQ(handle, 0u) << name;
  }
}

}  // namespace
