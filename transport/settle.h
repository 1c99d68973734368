// settle.h - how a session starts clean: what an earlier session left on
// the line is discarded before the first transfer. Shared by the terminal
// ports (port_posix.cpp) and the network ports (port_network.cpp).
#pragma once

#include <chrono>
#include <functional>

#include "port.h"

namespace qzusb {

using Clock = std::chrono::steady_clock;

// Input of an earlier session may still come after the opening: what the
// kernel held back for a reader that stopped, or an adapter in the middle of
// an answer. Before the session's first transfer, what comes is discarded
// until the line has been quiet for kQuietGap since the opening, or for
// kSettleGap once something was there, for at most kSettleBound after the
// opening. Counting from the opening lets the caller's own work after it
// (the window sets its wait cursor) stand in for part of the quiet.
// kQuietGap is longer than the 16 ms a USB serial converter may hold bytes
// back, so that the rest of an answer still on its way is not taken for quiet.
constexpr auto kQuietGap = Millis(20);
constexpr auto kSettleGap = Millis(100);
constexpr auto kSettleBound = Millis(1000);

// Waits up to `wait` for input and discards what is there: the number of
// bytes discarded (0 when none came in time), or a negative number when the
// line is gone or failed.
using DiscardInput = std::function<long(Millis wait)>;

// Discards input as above; `leftovers` when something was there at the
// opening (`opened`).
void DiscardUntilQuiet(Clock::time_point opened, bool leftovers, const DiscardInput& discard);

}  // namespace qzusb
