// The window's device watch: what it reports, and what it says when it
// cannot watch.
#include <gtest/gtest.h>

#include "DeviceWatch.h"
#include "test_support.h"

namespace {

using namespace zemo::test;

TEST(DeviceWatch, RefusedUserDirectoryIsReportedOnStandardError) {
  TempDir temp;
  ScopedCwd cwd(temp.path());
  ScopedEnv device_dir("QZUSB_DEVICE_DIR", "relative");
  StderrCapture errors;
  DeviceWatch watch;
  const std::string said = errors.text();
  EXPECT_NE(said.find("relative"), std::string::npos) << said;
  EXPECT_NE(said.find("QZUSB_DEVICE_DIR"), std::string::npos) << said;
}

}  // namespace
