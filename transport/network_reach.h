// network_reach.h - what comes before a network adapter's connection: the
// user's hold on its server's port, and the server's addresses, each within
// the opening's bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "network_list.h"
#include "settle.h"
#include "unique_fd.h"

namespace qzusb {

// The user's hold on the server's port among the programs on this machine:
// a lock on ".net-HOST-PORT.lock" in the user's own device directory (not
// $QZUSB_DEVICE_DIR, so that every program of the user's meets it).
int32_t ClaimServer(const NetworkAddress& address, UniqueFd& claim);

// A server may still be finishing with a session that has just ended, and
// says meanwhile that its port is in use (ser2net: "Port already in use"),
// as if another client held it. So the claim keeps the moment its last
// session ended, for the next opening of any program of the user's.
constexpr auto kJustEnded = std::chrono::seconds(2);
void MarkSessionEnded(int claim);
bool SessionEndedLately(int claim);  // within kJustEnded

// The server's addresses as gensio takes them ("ipv4,ADDRESS,PORT,..."),
// resolved by `deadline`: getaddrinfo has no bound
// of its own, so a name is looked up on a thread that is left behind when
// the deadline comes first.
int32_t ResolveServer(const NetworkAddress& address, Clock::time_point deadline, std::string& addresses);

}  // namespace qzusb
