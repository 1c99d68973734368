#include "DeviceWatch.h"

#include <libudev.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "device_dir.h"

namespace {

constexpr uint32_t kLinkEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The directory itself went (removed, moved away, its file system unmounted).
constexpr uint32_t kGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
// On a device directory: its links coming and going, and the directory going.
constexpr uint32_t kDirectoryMask = kLinkEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// On the nearest directory above a missing one: an entry made or moved in,
// which may be the way back of the missing one, and that directory going.
constexpr uint32_t kAboveMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// One line on standard error, under the program's name.
void Report(const std::string &message) {
  std::fprintf(stderr, "%s: device watch: %s\n", program_invocation_short_name, message.c_str());
}

std::string Parent(const std::string &path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// A udev daemon announces itself with its control socket; containers often
// have none, and then only the kernel's own notices arrive.
const char *MonitorSource() { return access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel"; }

} // namespace

struct DeviceWatch::Watches {
  struct Directory {
    std::string path;
    int watch = -1;    // -1 while the directory is missing
    int reported = 0;  // the last error said about it, so that it is said once
  };

  int inotify = -1;
  std::vector<Directory> directories;
  std::vector<int> above; // watches on directories above missing ones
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

  void SayOnce(Directory &directory, const std::string &what, int error) {
    if (directory.reported == error)
      return;
    directory.reported = error;
    Report("cannot watch " + what + ": " + std::strerror(error));
  }

  // Watches every directory not watched yet or, while it is missing, the
  // nearest directory above it that is there. True when a directory came to
  // be watched.
  bool Arm() {
    for (const int watch : above)
      if (std::none_of(directories.begin(), directories.end(),
                       [watch](const Directory &directory) { return directory.watch == watch; }))
        inotify_rm_watch(inotify, watch);
    above.clear();
    bool armed = false;
    for (Directory &directory : directories) {
      if (directory.watch >= 0)
        continue;
      directory.watch = inotify_add_watch(inotify, directory.path.c_str(), kDirectoryMask | IN_MASK_ADD);
      if (directory.watch >= 0) {
        armed = true;
        directory.reported = 0;
        continue;
      }
      if (errno != ENOENT) {
        SayOnce(directory, directory.path, errno);
        continue;
      }
      for (std::string path = Parent(directory.path);; path = Parent(path)) {
        const int watch = inotify_add_watch(inotify, path.c_str(), kAboveMask | IN_MASK_ADD);
        if (watch >= 0) {
          above.push_back(watch);
          break;
        }
        if (const int error = errno; error != ENOENT || path == "/") {
          SayOnce(directory, path + " (for " + directory.path + " to appear)", error);
          break;
        }
      }
    }
    return armed;
  }

  // The changes that the pending inotify events stand for.
  int TakeInotifyChanges() {
    int changes = 0;
    bool rearm = false;
    alignas(inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = read(inotify, buffer, sizeof buffer)) > 0) {
      for (ssize_t offset = 0; offset < length;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) { // events were lost: look again
          ++changes;
          rearm = true;
          continue;
        }
        rearm = rearm || std::find(above.begin(), above.end(), event->wd) != above.end();
        const auto directory =
            std::find_if(directories.begin(), directories.end(),
                         [event](const Directory &watched) { return watched.watch == event->wd; });
        if (directory == directories.end())
          continue; // above a missing directory, or a watch already given up
        // Hidden names (zemo-sim's lock files) are never adapters.
        if ((event->mask & kLinkEvents) && event->len > 0 && event->name[0] != '.')
          ++changes;
        if (event->mask & kGoneEvents) {
          // Gone, and with it its adapters. A directory moved away is still
          // watched where it went; that watch is dropped.
          inotify_rm_watch(inotify, directory->watch);
          directory->watch = -1;
          ++changes;
          rearm = true;
        }
      }
    }
    if (const int error = errno; length < 0 && error != EAGAIN && error != EINTR)
      Report(std::string("inotify: ") + std::strerror(error));
    // A directory that is back may hold links already.
    if (rearm && Arm())
      ++changes;
    return changes;
  }
};

DeviceWatch::DeviceWatch() : m_watches(std::make_unique<Watches>()) {
  // The user's directory is created now, so that the first adapter linked
  // into it is seen. A refused directory is never silent: nothing would be
  // listed, and no one told why.
  if (const std::string refused = qzusb::EnsureUserDeviceDirectory(); !refused.empty())
    Report(refused);
  m_watches->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_watches->inotify >= 0) {
    for (const std::string &directory : qzusb::DeviceDirectories())
      if (directory[0] == '/') // a relative one is refused above
        m_watches->directories.push_back({directory});
    m_watches->Arm();
  } else {
    const int error = errno;
    Report(std::string("inotify: ") + std::strerror(error) + "; adapters linked later go unnoticed");
  }

  m_watches->context = udev_new();
  if (m_watches->context)
    m_watches->monitor = udev_monitor_new_from_netlink(m_watches->context, MonitorSource());
  if (!m_watches->monitor) {
    const int error = errno;
    Report(std::string("no udev monitor: ") + std::strerror(error) + "; ttys plugged in later go unnoticed");
    return;
  }
  int failed = udev_monitor_filter_add_match_subsystem_devtype(m_watches->monitor, "tty", nullptr);
  if (failed >= 0)
    failed = udev_monitor_enable_receiving(m_watches->monitor);
  if (failed < 0) {
    Report(std::string("udev monitor: ") + std::strerror(-failed) + "; ttys plugged in later go unnoticed");
    udev_monitor_unref(m_watches->monitor);
    m_watches->monitor = nullptr;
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
    changes = m_watches->TakeInotifyChanges();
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
