#include "settle.h"

#include <algorithm>

namespace qzusb {

void DiscardUntilQuiet(Clock::time_point opened, bool leftovers, const DiscardInput& discard) {
  const auto deadline = opened + kSettleBound;
  auto quietSince = opened;
  for (;;) {
    const auto until = std::min(quietSince + (leftovers ? kSettleGap : kQuietGap), deadline);
    const auto left = std::max(std::chrono::ceil<Millis>(until - Clock::now()), Millis(0));
    const long discarded = discard(left);
    if (discarded < 0) return;  // gone: the next transfer says so
    if (discarded > 0) {
      leftovers = true;
      quietSince = Clock::now();
    } else if (Clock::now() >= until) {
      return;  // quiet long enough, or the bound reached
    }
    if (Clock::now() >= deadline) return;
  }
}

}  // namespace qzusb
