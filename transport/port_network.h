// port_network.h - adapters behind a serial server (network_list.h), as
// ports: what port_posix.cpp lists after the local adapters and opens when
// no local adapter has the name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "port.h"

namespace qzusb {

// The names in the user's list of network adapters, in name order, less
// those in `local` (a local adapter's name is the local one's). Reads the
// list only: nothing is connected.
std::vector<std::string> ListNetworkAdapterNames(const std::vector<std::string>& local);

// Opens the network adapter `name` of the list, within 2 s. QZUSB_E_NODEV
// when the list has none of that name.
int32_t OpenNetworkPort(const std::string& name, std::unique_ptr<Port>& port);

}  // namespace qzusb
