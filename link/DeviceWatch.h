#pragma once
// Linux has no device-change broadcast to top-level windows. DeviceWatch
// stands in for it: it reports every link created or removed in the device
// directories, and every tty that udev (or, without a udev daemon, the
// kernel) reports added or removed. The window polls its descriptors and
// hands each change to its device-change handler. A device directory that is
// missing, or goes, is watched for from the directory above it, and watched
// again when it is back (which is a change too). What cannot be watched is
// said on standard error.

#include <memory>
#include <vector>

class DeviceWatch {
public:
  DeviceWatch();
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch &) = delete;
  DeviceWatch &operator=(const DeviceWatch &) = delete;

  // Descriptors that become readable when something changed.
  std::vector<int> Descriptors() const;

  // Reads what is pending on `descriptor` and returns how many changes it
  // reported (0 when the notice concerned nothing we watch).
  int TakeChanges(int descriptor);

private:
  struct Watches;
  std::unique_ptr<Watches> m_watches;
};
