#include "device_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace qzusb {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool IsValidName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxAdapterName && name[0] != '.' &&
         name.find('/') == std::string::npos;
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
    if (IsValidName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  return names;
}

bool IsCharacterDevice(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool EntryExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string UserDeviceDirectory() {
  if (std::string dir = EnvOrEmpty("QZUSB_DEVICE_DIR"); !dir.empty()) return dir;
  if (std::string runtime = EnvOrEmpty("XDG_RUNTIME_DIR"); !runtime.empty()) {
    return runtime + "/qzusb";
  }
  return "/tmp/qzusb-" + std::to_string(geteuid());
}

bool EnsureUserDeviceDirectory() {
  const std::string dir = UserDeviceDirectory();
  // If someone else got there first, mkdir fails with EEXIST and the trust
  // check below refuses their directory.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return IsTrustedDirectory(dir);
}

bool IsTrustedDirectory(const std::string& dir) {
  struct stat st {};
  // lstat: a symbolic link in place of the directory is refused, not followed.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<std::string> DeviceDirectories() {
  return {UserDeviceDirectory(), kSystemDeviceDirectory};
}

std::vector<AdapterLink> ListAdapterLinks() {
  std::vector<AdapterLink> links;
  std::vector<std::string> claimed;  // names already taken by an earlier directory
  for (const std::string& dir : DeviceDirectories()) {
    if (!IsTrustedDirectory(dir)) continue;
    std::vector<std::string> names = EntryNames(dir);
    for (const std::string& name : names) {
      if (std::find(claimed.begin(), claimed.end(), name) != claimed.end()) continue;
      std::string path = dir + "/" + name;
      if (IsCharacterDevice(path)) links.push_back({name, std::move(path)});
    }
    claimed.insert(claimed.end(), names.begin(), names.end());
  }
  std::sort(links.begin(), links.end(),
            [](const AdapterLink& a, const AdapterLink& b) { return a.name < b.name; });
  return links;
}

std::string FindAdapterLink(const std::string& name) {
  if (!IsValidName(name)) return {};
  for (const std::string& dir : DeviceDirectories()) {
    if (!IsTrustedDirectory(dir)) continue;
    std::string path = dir + "/" + name;
    if (EntryExists(path)) return path;
  }
  return {};
}

}  // namespace qzusb
