#include "DeviceWatch.h"

#include <libudev.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "device_dir.h"

namespace {

constexpr uint32_t kLinkEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// One line on standard error, under the program's name.
void Report(const std::string &message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
}

// A udev daemon announces itself with its control socket; containers often
// have none, and then only the kernel's own notices arrive.
const char *MonitorSource() { return access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel"; }

} // namespace

struct DeviceWatch::Watches {
  int inotify = -1;
  udev *context = nullptr;
  udev_monitor *monitor = nullptr;

  ~Watches() {
    if (monitor)
      udev_monitor_unref(monitor);
    if (context)
      udev_unref(context);
    if (inotify >= 0)
      close(inotify);
  }
};

DeviceWatch::DeviceWatch() : m_watches(std::make_unique<Watches>()) {
  // The user's directory is created now, so that the first adapter linked
  // into it is seen; /dev/qzusb is watched when udev has made it. A refused
  // directory is never silent: nothing would be listed, and no one told why.
  if (const std::string refused = qzusb::EnsureUserDeviceDirectory(); !refused.empty())
    Report(refused);
  m_watches->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_watches->inotify >= 0)
    for (const std::string &directory : qzusb::DeviceDirectories())
      inotify_add_watch(m_watches->inotify, directory.c_str(), kLinkEvents | IN_ONLYDIR);

  m_watches->context = udev_new();
  if (m_watches->context) {
    m_watches->monitor = udev_monitor_new_from_netlink(m_watches->context, MonitorSource());
    if (m_watches->monitor &&
        (udev_monitor_filter_add_match_subsystem_devtype(m_watches->monitor, "tty", nullptr) < 0 ||
         udev_monitor_enable_receiving(m_watches->monitor) < 0)) {
      udev_monitor_unref(m_watches->monitor);
      m_watches->monitor = nullptr;
    }
  }
}

DeviceWatch::~DeviceWatch() = default;

std::vector<int> DeviceWatch::Descriptors() const {
  std::vector<int> descriptors;
  if (m_watches->inotify >= 0)
    descriptors.push_back(m_watches->inotify);
  if (m_watches->monitor)
    descriptors.push_back(udev_monitor_get_fd(m_watches->monitor));
  return descriptors;
}

int DeviceWatch::TakeChanges(int descriptor) {
  int changes = 0;
  if (descriptor == m_watches->inotify) {
    alignas(inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = read(m_watches->inotify, buffer, sizeof buffer)) > 0) {
      for (ssize_t offset = 0; offset < length;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
        if (event->mask & kLinkEvents)
          ++changes;
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  } else if (m_watches->monitor && descriptor == udev_monitor_get_fd(m_watches->monitor)) {
    while (udev_device *device = udev_monitor_receive_device(m_watches->monitor)) {
      const char *action = udev_device_get_action(device);
      if (action && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0))
        ++changes;
      udev_device_unref(device);
    }
  }
  return changes;
}
