/*
 * Answers the portable code's questions to a POSIX system: reading a file after checking who owns
 * it, raising the limit on open files, taking a SHA-256 digest, and wording messages about
 * adapters. An adapter name is looked up in two places, first as a link to a local device and
 * then, where the question concerns serial servers, in the list of network adapters. Functions
 * that may have nothing to say return an empty optional, and the digest throws on failure. No
 * state is kept here between calls.
 */
#include "Platform.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "DeviceConnection.h"
#include "device_dir.h"
#include "network_list.h"
#include "qzusb.h"
#include "unique_fd.h"

namespace platform {

// The range argv to argv + argc is copied whole, so the program's own name stays as element 0.
std::vector<std::string> Arguments(int argc, char **argv) { return {argv, argv + argc}; }

bool IsTerminal(int fd) { return isatty(fd); }

std::optional<std::string> ReadOwnFile(const std::string &path, std::size_t most, std::string &why) {
  // Not blocking: a FIFO opens at once and is then refused as no regular file.
  const qzusb::UniqueFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  // The checks are made on the open descriptor, not on the path, so the file examined is the one
  // read below even if the path is replaced meanwhile. Since open follows links, the owner and
  // mode that count are those of the target. A mode of 0644 passes, while 0664 is refused for its
  // group write bit.
  if (!file || fstat(file.get(), &status) != 0)
    why = std::strerror(errno);
  else if (!S_ISREG(status.st_mode))
    why = "not a regular file";
  else if (status.st_uid != geteuid() && status.st_uid != 0)
    why = "owned by another user; a profile must be yours or root's";
  else if (status.st_mode & (S_IWGRP | S_IWOTH))
    why = "writable by others than its owner (chmod go-w)";
  // An empty `why` stands for success here, so the caller must pass it in empty; leftover text
  // would refuse a good file.
  if (!why.empty())
    return std::nullopt;

  // The extra byte tells a file that fits from one that is too long: with `most` = 10, a file of
  // 25 bytes gives 11, which the caller can see is above its limit.
  std::string text(most + 1, '\0');
  std::size_t length = 0;
  // One read may return less than asked, so reading goes on until the buffer is full or the file
  // ends; a read interrupted by a signal is tried again.
  while (length < text.size()) {
    const ssize_t got = read(file.get(), text.data() + length, text.size() - length);
    if (got > 0)
      length += static_cast<std::size_t>(got);
    else if (got == 0)
      break;
    else if (errno != EINTR) {
      why = std::strerror(errno);
      return std::nullopt;
    }
  }
  text.resize(length);
  return text;
}

std::string NoTransportLibraryText() {
  return "the transport library libQZUSB.so cannot be loaded: it is looked for beside zemo-ctl, then where the "
         "system keeps its libraries";
}

// The leading :: picks the global function; without it this one would call itself without end.
std::string NoAdapterText() { return ::NoAdapterText(); }

std::vector<std::string> ListingProblems() { return qzusb::ReadNetworkList().problems; }

std::string AdaptersHelp() {
  return R"(Adapters are named as `zemo-ctl list` shows them. Without ADAPTER, read,
write, diff and send take the one adapter attached. A real adapter (a USB
serial device) is made known with `zemo-ctl attach DEVICE`, or for good with
the udev rule that `zemo-ctl udev-rule DEVICE` prints; one behind a serial
server, for good, with `zemo-ctl attach rfc2217://HOST:PORT` (or tcp://,
rfc2217+tls://, tcp+tls://).)";
}

std::string JournalHelp() {
  return R"($ZEMO_JOURNAL: unset, $XDG_DATA_HOME/zemo/journal.sqlite3; off; a file; or a
postgresql:// connection string for a team)";
}

// The soft limit, raised up to the hard one (which an unprivileged process
// may do); no further than asked, so that what this process starts inherits
// the limit it had wherever it needs no more.
std::size_t FilesAllowed(std::size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 0;
  // With a soft limit of 1024, a hard one of 4096 and 5000 wanted, the soft limit becomes 4096 and
  // 4096 is returned. With 300 wanted nothing changes and 1024 is returned, so the result may lie
  // on either side of `wanted`. If setrlimit fails, `limit` still holds the old values.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::size_t>(limit.rlim_cur);
}

std::optional<std::string> NetworkAdapterText(const std::string &name, std::int32_t result) {
  // A name that has a link is a local device, even if the network list holds the same name, so it
  // gets no text about a server.
  if (!qzusb::FindAdapterLink(name).empty())
    return std::nullopt;
  const auto adapter = qzusb::FindNetworkAdapter(name);
  if (!adapter)
    return std::nullopt;
  const std::string server = "the serial server at " + adapter->address.HostPort();
  const std::string host = adapter->address.host;
  switch (result) {
  case QZUSB_E_REFUSED:
    return "adapter " + name + ": " + server + " refused the connection (nothing listens there: is ser2net running, on that port?)";
  case QZUSB_E_TIMEOUT:
    return "adapter " + name + ": " + server + " did not answer within 2 s (the host is silent or a firewall drops the "
           "connection, or its telnet or TLS negotiation never finished)";
  case QZUSB_E_NOHOST:
    return "adapter " + name + ": the host name " + host + " does not resolve (not within 2 s)";
  case QZUSB_E_CERT:
    return "adapter " + name + ": the certificate of " + server + " is refused: it is not signed by the CA in " +
           adapter->ca + ", has expired, or is not issued for " + host;
  case QZUSB_E_SETTINGS:
    return "adapter " + name + ": " + server + " refused the line's settings (115200 bit/s, 8N1, no flow control) over RFC 2217";
  case QZUSB_E_HELD:
    return "adapter " + name + " is held by another machine: " + server + " serves its port to another client";
  case QZUSB_E_NOSUPPORT:
    return "adapter " + name + " is behind a serial server, and libgensio.so.4 or libcrypto.so.3 cannot be loaded: "
           "install Debian's libgensio4 and libssl3";
  case QZUSB_E_IO:
    return "adapter " + name + ": " + server + " closed the connection, or spoke another protocol than " +
           adapter->address.Url() + " (TLS or not)";
  case QZUSB_E_ACCESS:
    // The result does not say which TLS file was at fault, so the files are examined again in turn
    // and the first problem is told. Empty paths are passed over; the flag marks the key as the
    // secret one. If no problem shows, the caller gets nothing.
    for (const auto &[path, secret] : {std::pair{adapter->ca, false}, {adapter->cert, false}, {adapter->key, true}})
      if (const std::string why = path.empty() ? "" : qzusb::TlsFileProblem(path, secret); !why.empty())
        return "adapter " + name + ": " + why;
    return std::nullopt;
  default:
    return std::nullopt;
  }
}

std::optional<std::string> AdapterDevice(const std::string &name) {
  char device[PATH_MAX];
  const std::string link = qzusb::FindAdapterLink(name);
  if (link.empty()) {
    const auto adapter = qzusb::FindNetworkAdapter(name);
    return adapter ? std::optional(adapter->address.Url()) : std::nullopt;
  }
  if (!realpath(link.c_str(), device))
    return std::nullopt;
  return device;
}

std::optional<std::string> GoneAdapterText(const std::string &name) {
  const std::string link = qzusb::FindAdapterLink(name);
  char target[PATH_MAX];
  // The order matters: errno means something only once realpath has failed. ENOENT says that the
  // link's target is missing; other failures, such as a denied directory, are not reported as an
  // unplugged device.
  if (link.empty() || realpath(link.c_str(), target) || errno != ENOENT)
    return std::nullopt;
  std::error_code error;
  const std::string leadsTo = std::filesystem::read_symlink(link, error).string();
  // Detaching is advised only for a link directly inside the user's own device directory, not for
  // one found elsewhere.
  const bool attachMade = std::filesystem::path(link).parent_path() == qzusb::UserDeviceDirectory();
  return name + " leads to " + (error ? link : leadsTo) + ", which is gone (unplugged, or its zemo-sim ended)" +
         (attachMade ? "; plug it in again, or forget it: zemo-ctl detach " + name : "");
}

std::array<unsigned char, 32> Sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  // EVP_Digest returns 1 on success; the length is compared as well, so that a digest not filling
  // the 32 bytes is never returned.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != digest.size())
    throw std::runtime_error("libcrypto could not take a SHA-256 digest");
  return digest;
}

} // namespace platform
