#include "DeviceConnection.h"

#include <algorithm>
#include <cstring>

#include "Transport.h"

#ifndef _WIN32
#include <sys/stat.h>

#include "device_dir.h"
#include "network_list.h"
#endif

namespace {
constexpr uint32_t kReadTimeoutMs = 500;
constexpr uint32_t kWriteTimeoutMs = 500;
constexpr uint32_t kMostAdapters = 1000; // a bound on what one listing may claim
} // namespace

void ListAndOpen(ListingCaller caller, ConnectionHost &host, bool &adapterOpen) {
  uint32_t count = 0;
  if (Transport.WQ_GetListDevices(QZUSB_DEVICE_TYPE, nullptr, &count) != 0)
    return;
  if (caller == ListingCaller::DeviceChange && count == 0) {
    adapterOpen = false;
    return;
  }
  // The list is released on every path out of this step. It always has an
  // address, even for a count of 0: a null buffer would ask for the count
  // again, and an adapter attached meanwhile would then seem listed.
  std::vector<unsigned char> list(static_cast<size_t>(count == 0 ? 1 : count) * QZUSB_ENTRY_SIZE);
  if (Transport.WQ_GetListDevices(QZUSB_DEVICE_TYPE, list.data(), &count) != 0)
    return;
  for (uint32_t i = 0; i < count; ++i)
    host.AppendConsoleLine(std::string());
#ifndef _WIN32
  // Where the user can look, once, below the console's command line (line 0),
  // which stays free for the first command once an adapter is plugged in.
  if (count == 0 && caller == ListingCaller::Show) {
    host.AppendConsoleLine(std::string());
    host.AppendConsoleLine(NoAdapterText());
  }
#endif
  if (count == 0)
    return;
  const auto *firstName = reinterpret_cast<const char *>(list.data() + QZUSB_NAME_OFFSET);
  adapterOpen = OpenAdapter(firstName) == 0;
  if (adapterOpen)
    host.AdapterOpened(std::string(firstName, strnlen(firstName, QZUSB_NAME_MAX)));
}

std::optional<std::vector<std::string>> ListAdapterNames() {
  uint32_t count = 0;
  if (Transport.WQ_GetListDevices(QZUSB_DEVICE_TYPE, nullptr, &count) != 0)
    return std::nullopt;
  // An adapter attached between the count and the listing is left out, as
  // the window leaves it.
  count = std::min(count, kMostAdapters);
  std::vector<unsigned char> list(static_cast<size_t>(count) * QZUSB_ENTRY_SIZE);
  if (count > 0 && Transport.WQ_GetListDevices(QZUSB_DEVICE_TYPE, list.data(), &count) != 0)
    return std::nullopt;
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) {
    const auto *name = reinterpret_cast<const char *>(list.data() + i * QZUSB_ENTRY_SIZE + QZUSB_NAME_OFFSET);
    names.emplace_back(name, strnlen(name, QZUSB_NAME_MAX));
  }
  return names;
}

int32_t OpenAdapter(const char *name) { return OpenAdapter(name, DeviceHandle); }

int32_t OpenAdapter(const char *name, uint32_t &handle) {
  const int32_t result = Transport.WQ_OpenDevice(QZUSB_DEVICE_TYPE, name, &handle);
  if (result == 0)
    Transport.WQ_SetTimeouts(handle, kReadTimeoutMs, kWriteTimeoutMs);
  return result;
}

#ifndef _WIN32
std::string NoAdapterText() {
  std::string places;
  for (const std::string &dir : qzusb::DeviceDirectories()) {
    struct stat status {};
    std::string state = lstat(dir.c_str(), &status) != 0 ? "missing" : qzusb::UntrustedReason(dir);
    state = state.empty() ? "nothing usable" : state == "missing" ? state : "refused, " + state;
    places += (places.empty() ? "" : "; ") + dir + ": " + state;
  }
  if (const std::string list = qzusb::NetworkListPath(); !list.empty()) {
    struct stat status {};
    const auto problems = qzusb::ReadNetworkList(list).problems;
    std::string state = lstat(list.c_str(), &status) != 0 ? "missing"
                        : problems.empty()                 ? "nothing usable"
                                                           : problems.front();
    // The problem names the list first: said once, as for the folders.
    for (const std::string &named : {"network adapters in " + list + " ", list + " "})
      if (state.starts_with(named))
        state.erase(0, named.size());
    places += "; " + list + ": " + state;
  }
  return "no adapter attached (looked in " + places +
         "); to use one behind a serial server: zemo-ctl attach rfc2217://HOST:PORT; to use a serial device such as "
         "/dev/ttyUSB0, make it known with: zemo-ctl attach /dev/ttyUSB0";
}
#endif

void Settle(ConnectionHost &host, bool adapterOpen, bool &configLoaded) {
  if (!configLoaded && adapterOpen) {
    configLoaded = true;
    host.ReadConfiguration();
  }
  if (configLoaded && !adapterOpen) {
    Transport.WQ_CloseDevice(&DeviceHandle);
    configLoaded = false;
  }
}
