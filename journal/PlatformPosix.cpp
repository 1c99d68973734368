// The journal's needs of a POSIX system.
#include "Platform.h"

#include <nettle/sha2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "device_dir.h"

namespace zemo::journal::platform {
namespace {

std::string ErrorText(const std::string &path) { return path + ": " + std::strerror(errno); }

// Makes each missing folder on the way to the absolute folder `folder`, mode
// 0700; the reason when one cannot be made.
std::string MakeFolders(const std::string &folder) {
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string step = folder.substr(0, slash);
    if (!step.empty() && step.back() != '/' && mkdir(step.c_str(), 0700) != 0 && errno != EEXIST)
      return ErrorText(step);
    if (slash == std::string::npos)
      return {};
  }
}

// Why the file at `path`, if there is one, is not for us: a symbolic link,
// anything but a regular file, or another user's.
std::string FileRefusal(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? std::string() : ErrorText(path);
  if (S_ISLNK(st.st_mode))
    return path + " is a symbolic link";
  if (!S_ISREG(st.st_mode))
    return path + " is not a regular file";
  if (st.st_uid != geteuid())
    return path + " belongs to user " + std::to_string(st.st_uid) + ", not to you";
  return {};
}

} // namespace

std::string DefaultPath() {
  const char *data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/')
    return std::string(data) + "/zemo/journal.sqlite3";
  const char *home = std::getenv("HOME");
  if (home && home[0] == '/')
    return std::string(home) + "/.local/share/zemo/journal.sqlite3";
  return {};
}

std::string Variable(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "";
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0)
    return "unknown";
  return name;
}

std::string UserName() {
  std::vector<char> buffer(16384);
  passwd entry{}, *found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return "uid " + std::to_string(geteuid());
}

std::string PrepareFile(const std::string &path, std::string &openAs) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = path.substr(0, std::max<std::size_t>(slash, 1));
  if (std::string why = MakeFolders(folder); !why.empty())
    return why;
  // A folder only we (or root) can change, itself no link: no one else can
  // plant a file or a link in it between this check and SQLite's opening.
  // Links above it are followed when they are ours or root's.
  if (std::string why = qzusb::UntrustedReason(folder); !why.empty())
    return why;
  // SQLite's no-follow opening refuses a link anywhere in the path: it is
  // given the folder's real path, judged again as it is opened, since a
  // link could have changed between the check and its resolving.
  char real[PATH_MAX];
  if (!realpath(folder.c_str(), real))
    return ErrorText(folder);
  const std::string realFolder = real;
  if (std::string why = qzusb::UntrustedReason(realFolder); !why.empty())
    return why;
  openAs = (realFolder == "/" ? "" : realFolder) + path.substr(slash);
  // SQLite keeps its write-ahead log and shared index beside the file.
  for (const char *suffix : {"", "-wal", "-shm"})
    if (std::string why = FileRefusal(openAs + suffix); !why.empty())
      return why;
  return {};
}

std::array<unsigned char, 32> Sha256(std::string_view bytes) {
  // Nettle's: plain code, no state of the library's to make first (libcrypto's
  // digests would load its providers, some 2 MiB and half a millisecond, at
  // the first record).
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t *>(bytes.data()));
  std::array<unsigned char, 32> digest{};
  static_assert(digest.size() == SHA256_DIGEST_SIZE);
  sha256_digest(&context, digest.size(), digest.data());
  return digest;
}

} // namespace zemo::journal::platform
