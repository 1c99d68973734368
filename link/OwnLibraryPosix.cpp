#include "OwnLibrary.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device_dir.h"

namespace {

// A module larger than this is no module of ours (they are a few MiB, with
// their debugging information).
constexpr long kMostModuleBytes = 256L * 1024 * 1024;

// The folder of the running program, its links resolved; empty when the
// system does not say.
std::string ExecutableDirectory() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0)
    return {};
  const std::string executable(path, static_cast<size_t>(length));
  return executable.substr(0, executable.rfind('/'));
}

} // namespace

ModuleHandle LoadOwnLibrary(const char *file) {
  const std::string directory = ExecutableDirectory();
  if (!directory.empty())
    if (void *library = dlopen((directory + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL))
      return library;
  // A bare name makes the dynamic linker search LD_LIBRARY_PATH, its cache
  // and the system directories; the current directory only through an empty
  // element of LD_LIBRARY_PATH, which docs/development.md warns of.
  return dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

ModuleHandle LoadOwnModule(const char *file, std::string &error) {
  const std::string directory = ExecutableDirectory();
  if (directory.empty()) {
    error = std::string(file) + " cannot be looked for: the program's own folder is not known";
    return nullptr;
  }
  const std::string path = directory + "/" + file;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  // The folder is trusted, so no one else can put another file there
  // between this check and the loading.
  if (std::string why = qzusb::UntrustedFileReason(path, st, kMostModuleBytes); !why.empty()) {
    error = std::move(why);
    return nullptr;
  }
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char *why = dlerror();
    error = why ? why : path + " cannot be loaded";
  }
  return module;
}
