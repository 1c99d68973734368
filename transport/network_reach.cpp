#include "network_reach.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "device_dir.h"
#include "network_loop.h"
#include "qzusb.h"
#include "trace.h"

namespace qzusb {
namespace {

constexpr std::size_t kMostAddresses = 4;

// gensio's "ipv4,ADDRESS,PORT" for each address of `result`.
std::string GensioAddresses(const addrinfo* result, std::uint16_t port) {
  std::string addresses;
  std::size_t count = 0;
  for (const addrinfo* each = result; each && count < kMostAddresses; each = each->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const bool v6 = each->ai_family == AF_INET6;
    const void* bytes = v6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(each->ai_addr)->sin6_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(each->ai_addr)->sin_addr);
    if ((each->ai_family != AF_INET && !v6) || !inet_ntop(each->ai_family, bytes, text, sizeof text)) continue;
    addresses += std::string(addresses.empty() ? "" : ",") + (v6 ? "ipv6," : "ipv4,") + text + "," + std::to_string(port);
    ++count;
  }
  return addresses;
}

// Now, in milliseconds of CLOCK_BOOTTIME: no setting of the clock moves it,
// and it begins again at a restart, as the runtime folder of the claims does.
long long Now() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int32_t ClaimServer(const NetworkAddress& address, UniqueFd& claim) {
  const std::string dir = DefaultUserDeviceDirectory();
  if (dir[0] == '/' && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return QZUSB_E_ACCESS;
  if (!IsTrustedDirectory(dir)) return QZUSB_E_ACCESS;
  const std::string path = dir + "/.net-" + address.host + "-" + std::to_string(address.port) + ".lock";
  claim = UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!claim) return QZUSB_E_ACCESS;
  if (flock(claim.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? QZUSB_E_BUSY : QZUSB_E_IO;
  return QZUSB_OK;
}

// The moment is the claim's whole content; it is written and read only by
// the claim's holder.
void MarkSessionEnded(int claim) {
  const std::string text = std::to_string(Now()) + "\n";
  if (ftruncate(claim, 0) != 0 || pwrite(claim, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    QZUSB_TRACE("cannot mark the claim: %s", std::strerror(errno));  // the next opening just tries once
  }
}

bool SessionEndedLately(int claim) {
  char text[24];
  const ssize_t size = pread(claim, text, sizeof text, 0);
  long long ended = 0;
  if (size <= 0 || std::from_chars(text, text + size, ended).ec != std::errc()) return false;
  const long long since = Now() - ended;
  return since >= 0 && since < std::chrono::milliseconds(kJustEnded).count();
}

// The server's addresses, resolved by `deadline`: getaddrinfo has no bound
// of its own, so a name is looked up on a thread that is left behind when
// the deadline comes first.
int32_t ResolveServer(const NetworkAddress& address, Clock::time_point deadline, std::string& addresses) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* result = nullptr;
  if (getaddrinfo(address.host.c_str(), nullptr, &hints, &result) == 0) {
    addresses = GensioAddresses(result, address.port);
    freeaddrinfo(result);
    return addresses.empty() ? QZUSB_E_NOHOST : QZUSB_OK;
  }
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string addresses;
  };
  auto lookup = std::make_shared<Lookup>();
  StartQuietThread([lookup, address] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* result = nullptr;
    const int error = getaddrinfo(address.host.c_str(), nullptr, &hints, &result);
    std::string found = error == 0 ? GensioAddresses(result, address.port) : "";
    if (result) freeaddrinfo(result);
    if (error != 0) QZUSB_TRACE("%s does not resolve: %s", address.host.c_str(), gai_strerror(error));
    std::lock_guard lock(lookup->mutex);
    lookup->addresses = std::move(found);
    lookup->finished = true;
    lookup->done.notify_all();
  });
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
    QZUSB_TRACE("%s: no answer from the name service in time", address.host.c_str());
    return QZUSB_E_NOHOST;
  }
  addresses = lookup->addresses;
  return addresses.empty() ? QZUSB_E_NOHOST : QZUSB_OK;
}

}  // namespace qzusb
