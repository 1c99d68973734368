#include "device_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>

namespace qzusb {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The valid entry names of `dir`, whatever they point to.
std::vector<std::string> EntryNames(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> handle(opendir(dir.c_str()));
  if (!handle) return names;
  while (const dirent* entry = readdir(handle.get())) {
    if (IsValidAdapterName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  return names;
}

// Device numbers fixed by the kernel: the pseudo-terminal slaves (/dev/pts/N),
// the aliases /dev/tty, /dev/console and /dev/ptmx, and the virtual consoles
// /dev/tty0 to /dev/tty63, which share their major number with the serial
// ports /dev/ttyS0 on (minor 64 on).
constexpr unsigned kFirstPtySlaveMajor = 136;
constexpr unsigned kLastPtySlaveMajor = 143;
constexpr unsigned kTtyAliasMajor = 5;
constexpr unsigned kVirtualConsoleMajor = 4;
constexpr unsigned kVirtualConsoles = 64;

bool IsTerminalLine(dev_t device) {
  const unsigned device_major = major(device);
  if (IsPseudoTerminal(device)) return true;
  if (device_major == kTtyAliasMajor) return false;
  if (device_major == kVirtualConsoleMajor && minor(device) < kVirtualConsoles) return false;
  // Any other tty (a USB serial adapter, a serial port) is in the kernel's tty
  // class; pseudo-terminal slaves are the ones it does not list there.
  char path[64];
  std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/subsystem", device_major, minor(device));
  char target[PATH_MAX];
  const ssize_t length = readlink(path, target, sizeof target);
  return length > 0 && std::string_view(target, static_cast<std::size_t>(length)).ends_with("/tty");
}

bool IsUsableAdapter(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && CheckAdapterLink(path, st) == NodeCheck::kUsable;
}

// A lock on the whole file, for fcntl's open file description locks.
struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// True when a running process holds the lock file beside the link
// `link_path`, a regular file of the user's or root's.
bool HoldsOwnClaim(const std::string& link_path) {
  const UniqueFd lock(open(ClaimPath(link_path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!lock || fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || !OwnedByUserOrRoot(st)) return false;
  // Asks who would stand in the way of a lock, without taking one.
  struct flock probe = WholeFile(F_WRLCK);
  return fcntl(lock.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

std::string OwnerText(const struct stat& st) {
  return "belongs to user " + std::to_string(st.st_uid) + ", neither you nor root";
}

// Why someone else can change what is in the directory `path` (lstat'ed as
// `st`); empty when no one can. `sticky_will_do`: writable by others is
// enough for a directory on the way if it is sticky.
std::string OthersCanChange(const std::string& path, const struct stat& st, bool sticky_will_do) {
  if (!OwnedByUserOrRoot(st)) return path + " " + OwnerText(st);
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(sticky_will_do && sticky)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " can be written by others (mode " + mode + ")";
  }
  return {};
}

// The directories an absolute path leads through, from "/" down to the path.
std::vector<std::string> PathSteps(const std::string& path) {
  std::vector<std::string> steps{"/"};
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (path[slash - 1] != '/') steps.push_back(path.substr(0, slash));
  }
  if (path.size() > 1 && path.back() != '/') steps.push_back(path);
  return steps;
}

// `path` and what errno says about it.
std::string ErrorText(const std::string& path) {
  const int error = errno;
  return path + ": " + std::strerror(error);
}

bool EntryExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string ModeText(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

std::string UntrustedFileReason(const std::string& path, const struct stat& st, long max_bytes) {
  if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (!OwnedByUserOrRoot(st)) return path + " " + OwnerText(st);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " can be changed by others (mode " + ModeText(st) + ")";
  if (st.st_size > max_bytes) return path + " is larger than " + std::to_string(max_bytes) + " bytes";
  const std::string folder = path.substr(0, std::max<std::size_t>(path.find_last_of('/'), 1));
  return UntrustedReason(folder);
}

bool IsValidAdapterName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxAdapterName && name[0] != '.' &&
         name.find('/') == std::string::npos;
}

bool OwnedByUserOrRoot(const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; }

bool IsPseudoTerminal(dev_t device) {
  return major(device) >= kFirstPtySlaveMajor && major(device) <= kLastPtySlaveMajor;
}

bool LeadsToPseudoTerminal(const std::string& link_path) {
  struct stat st {};
  if (stat(link_path.c_str(), &st) == 0) return S_ISCHR(st.st_mode) && IsPseudoTerminal(st.st_rdev);
  if (errno != ENOENT) return false;
  char target[PATH_MAX];
  const ssize_t length = readlink(link_path.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) return false;
  std::string path(target, static_cast<std::size_t>(length));
  if (path[0] != '/') path = link_path.substr(0, link_path.find_last_of('/') + 1) + path;
  const std::string folder = path.substr(0, std::max<std::size_t>(path.find_last_of('/'), 1));
  struct statfs fs {};
  return statfs(folder.c_str(), &fs) == 0 && fs.f_type == DEVPTS_SUPER_MAGIC;
}

NodeCheck CheckAdapterNode(const struct stat& st) {
  if (!S_ISCHR(st.st_mode) || !IsTerminalLine(st.st_rdev)) return NodeCheck::kNotTerminal;
  if (st.st_uid != geteuid() && st.st_uid != 0) return NodeCheck::kNotOurs;
  return NodeCheck::kUsable;
}

NodeCheck CheckAdapterLink(const std::string& link_path, const struct stat& st) {
  const NodeCheck check = CheckAdapterNode(st);
  if (check == NodeCheck::kUsable && IsPseudoTerminal(st.st_rdev) && !IsLinkClaimed(link_path)) {
    return NodeCheck::kUnclaimed;
  }
  return check;
}

std::string ClaimPath(const std::string& link_path) {
  const std::size_t name = link_path.find_last_of('/') + 1;
  return link_path.substr(0, name) + "." + link_path.substr(name) + ".lock";
}

bool IsLinkClaimed(const std::string& link_path) {
  if (HoldsOwnClaim(link_path)) return true;
  // A link to a claimed link (zemo-ctl attach names a virtual adapter so, in
  // any folder on any file system) counts while that one is claimed: one step
  // only, to an absolute path in a folder that no one else can change.
  char target[PATH_MAX];
  const ssize_t length = readlink(link_path.c_str(), target, sizeof target);
  if (length <= 0 || length == static_cast<ssize_t>(sizeof target) || target[0] != '/') return false;
  const std::string next(target, static_cast<std::size_t>(length));
  const std::size_t slash = next.find_last_of('/');
  struct stat st {};
  return IsValidAdapterName(next.substr(slash + 1)) && lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
         IsTrustedDirectory(slash == 0 ? "/" : next.substr(0, slash)) && HoldsOwnClaim(next);
}

LinkClaim::~LinkClaim() {
  // Only the file this claim locked goes. Its name may have been removed
  // meanwhile (zemo-ctl detach) and another simulator may hold a new file of
  // that name; it may also have other names (zemo-ctl attach shares it by a
  // hard link), which stay. While the lock is held no one else can take this
  // file, so the name changes between the check and the unlink only if it is
  // removed and claimed anew in that moment.
  struct stat held {}, named {};
  if (m_lock && fstat(m_lock.get(), &held) == 0 && lstat(m_path.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    unlink(m_path.c_str());
  }
}

bool LinkClaim::Take(const std::string& directory, const std::string& name, bool create) {
  m_path = ClaimPath(directory + "/" + name);
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd lock(open(m_path.c_str(), O_RDWR | (create ? O_CREAT : 0) | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return false;
    struct flock request = WholeFile(F_WRLCK);
    if (fcntl(lock.get(), F_OFD_SETLK, &request) != 0) {
      if (errno == EACCES) errno = EWOULDBLOCK;
      return false;
    }
    // The last holder removes the file as it goes: the lock counts only if
    // it is on the file that is there now.
    struct stat locked {}, current {};
    if (fstat(lock.get(), &locked) == 0 && stat(m_path.c_str(), &current) == 0 &&
        locked.st_dev == current.st_dev && locked.st_ino == current.st_ino) {
      m_lock = std::move(lock);
      return true;
    }
  }
  errno = EWOULDBLOCK;
  return false;
}

std::string UserDeviceDirectory() {
  if (std::string dir = EnvOrEmpty("QZUSB_DEVICE_DIR"); !dir.empty()) return dir;
  return DefaultUserDeviceDirectory();
}

std::string DefaultUserDeviceDirectory() {
  if (std::string runtime = EnvOrEmpty("XDG_RUNTIME_DIR"); !runtime.empty()) {
    return runtime + "/qzusb";
  }
  return "/tmp/qzusb-" + std::to_string(geteuid());
}

std::string EnsureUserDeviceDirectory() {
  const std::string dir = UserDeviceDirectory();
  std::string why;
  // If someone else got there first, mkdir fails with EEXIST and the trust
  // check refuses their directory.
  if (dir[0] == '/' && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = ErrorText(dir);
  } else {
    why = UntrustedReason(dir);
  }
  if (why.empty()) return {};
  return "device directory " + dir + " refused: " + why +
         ". Adapters linked there are not listed. Use a directory that no one but you (or root) "
         "can change: fix or remove what is named, or set QZUSB_DEVICE_DIR to the absolute path "
         "of such a directory.";
}

std::string UntrustedReason(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return dir + " is not an absolute path";
  struct stat st {};
  // lstat: a symbolic link in place of the directory is refused, not followed.
  if (lstat(dir.c_str(), &st) != 0) return ErrorText(dir);
  if (S_ISLNK(st.st_mode)) return dir + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
  if (std::string why = OthersCanChange(dir, st, false); !why.empty()) return why;

  const std::string parent = dir.substr(0, std::max<std::size_t>(dir.find_last_of('/'), 1));
  for (const std::string& step : PathSteps(parent)) {
    if (lstat(step.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !OwnedByUserOrRoot(st)) {
      return step + " is a symbolic link that " + OwnerText(st);
    }
  }
  char real[PATH_MAX];
  if (!realpath(parent.c_str(), real)) return ErrorText(parent);
  for (const std::string& step : PathSteps(real)) {
    if (lstat(step.c_str(), &st) != 0) return ErrorText(step);
    if (std::string why = OthersCanChange(step, st, true); !why.empty()) return why;
  }
  return {};
}

bool IsTrustedDirectory(const std::string& dir) { return UntrustedReason(dir).empty(); }

std::vector<std::string> DeviceDirectories() {
  return {UserDeviceDirectory(), kSystemDeviceDirectory};
}

std::vector<AdapterLink> ListAdapterLinks(const std::vector<std::string>& directories) {
  std::vector<AdapterLink> links;
  std::unordered_set<std::string> claimed;  // names already taken by an earlier directory
  for (const std::string& dir : directories) {
    if (!IsTrustedDirectory(dir)) continue;
    std::vector<std::string> names = EntryNames(dir);
    for (const std::string& name : names) {
      if (claimed.count(name)) continue;
      std::string path = dir + "/" + name;
      if (IsUsableAdapter(path)) links.push_back({name, std::move(path)});
    }
    claimed.insert(names.begin(), names.end());
  }
  std::sort(links.begin(), links.end(),
            [](const AdapterLink& a, const AdapterLink& b) { return a.name < b.name; });
  return links;
}

std::string FindAdapterLink(const std::string& name) {
  if (!IsValidAdapterName(name)) return {};
  for (const std::string& dir : DeviceDirectories()) {
    if (!IsTrustedDirectory(dir)) continue;
    std::string path = dir + "/" + name;
    if (EntryExists(path)) return path;
  }
  return {};
}

}  // namespace qzusb
