// transport_fixture.h - libQZUSB.so loaded with dlopen, as the tool loads it,
// and zemo-sim on a private device directory: the fixture of the tests that
// drive both.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "device_dir.h"
#include "qzusb_api.h"
#include "sim_process.h"
#include "test_support.h"

namespace zemo::test {

using zemo::sim::QzusbApi;
using zemo::sim::SimProcess;

constexpr uint32_t kType = QZUSB_DEVICE_TYPE;
constexpr uint32_t kAnswerMax = 4096;
constexpr uint32_t kUntouched = 0xDEADBEEF;

// libQZUSB.so bound as the tool binds it, a private device directory, and
// zemo-sim started on it with a private state file.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_api.error().empty()) << m_api.error();
    ASSERT_FALSE(m_devices.path().empty());
    setenv("QZUSB_DEVICE_DIR", m_devices.path().c_str(), 1);
    if (!qzusb::ListAdapterLinks().empty()) {
      GTEST_SKIP() << qzusb::kSystemDeviceDirectory << " holds adapters; these tests count "
                   << "adapters and need the device directories to themselves";
    }
  }

  // zemo-sim on the private device directory and state file.
  std::unique_ptr<SimProcess> StartSim(std::vector<std::string> arguments = {}, std::size_t count = 1) {
    arguments.insert(arguments.end(), {"--state", m_data / "state"});
    auto sim = std::make_unique<SimProcess>(ZEMO_SIM_PATH, m_devices.path(), arguments, count);
    EXPECT_TRUE(sim->ready()) << "zemo-sim did not come up";
    return sim;
  }

  std::vector<std::string> List() {
    uint32_t count = 0;
    EXPECT_EQ(m_api.WQ_GetListDevices(kType, nullptr, &count), QZUSB_OK);
    std::vector<std::array<char, QZUSB_ENTRY_SIZE>> entries(count);
    EXPECT_EQ(m_api.WQ_GetListDevices(kType, entries.data(), &count), QZUSB_OK);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) names.emplace_back(entries[i].data() + QZUSB_NAME_OFFSET);
    return names;
  }

  // Opens the first adapter listed; 0 when that fails.
  uint32_t OpenFirst() {
    const auto names = List();
    uint32_t handle = 0;
    if (names.empty() || m_api.WQ_OpenDevice(kType, names[0].c_str(), &handle) != QZUSB_OK) return 0;
    m_api.WQ_SetTimeouts(handle, 500, 500);
    return handle;
  }

  // Links `terminal` as `name` and claims the name, as zemo-sim does, so that
  // the test plays a simulator. False when that fails.
  bool PlayAdapter(const std::string& terminal, const std::string& name) {
    qzusb::LinkClaim claim;
    if (!claim.Take(m_devices.path(), name) || symlink(terminal.c_str(), (m_devices / name).c_str()) != 0) {
      return false;
    }
    m_claims.push_back(std::move(claim));
    return true;
  }

  // Plays an adapter on the test's own `terminal` (PlayAdapter) and opens it.
  // 0 when that fails.
  uint32_t OpenTerminal(const Terminal& terminal, const std::string& name = "own-terminal") {
    uint32_t handle = 0;
    if (!terminal.ok() || !PlayAdapter(terminal.slave_path, name) ||
        m_api.WQ_OpenDevice(kType, name.c_str(), &handle) != QZUSB_OK) {
      return 0;
    }
    return handle;
  }

  // One write and one read, as the tool's exchange makes them.
  std::string Exchange(uint32_t handle, const std::string& command) {
    uint32_t written = 0;
    EXPECT_EQ(m_api.WQ_Write(handle, command.data(), static_cast<uint32_t>(command.size()), &written),
              QZUSB_OK);
    return ReadAnswer(handle);
  }

  std::string ReadAnswer(uint32_t handle) {
    std::string answer(kAnswerMax, '\0');
    uint32_t received = 0;
    m_api.WQ_ReadNotTimeOut(handle, answer.data(), kAnswerMax, &received);
    answer.resize(received);
    return answer;
  }

  QzusbApi m_api{QZUSB_LIBRARY_PATH};
  TempDir m_devices;
  TempDir m_data;
  std::vector<qzusb::LinkClaim> m_claims;  // released before m_devices goes
};

}  // namespace zemo::test
