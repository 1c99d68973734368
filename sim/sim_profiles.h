#pragma once
// zemo-ctl profiles for work against zemo-sim: every setting as the
// simulator starts, and every setting unlike that.

namespace zemo::sim {

inline constexpr const char *kStartProfile = R"({
  "SPEEDRS485": 9600, "SPEEDRS485QZ": 9600, "SPEEDRS232": 9600,
  "PARITYRS485": 0, "PARITYRS232": 0, "PARITYRS485QZ": 0,
  "STOPRS485": 0, "STOPRS232": 0, "STOPRS485QZ": 0,
  "POLLPERIODRS485": 1000, "POLLPERIODRS232": 1000, "ACTIVEPORT": 1,
  "ADRRS485": 1, "ADRRS232": 1, "ADRRS485QZ": 10,
  "PROTOCOL485": 3, "PROTOCOL232": 3, "FIXWEIGHTIB": 0
})";

inline constexpr const char *kFullProfile = R"({
  "SPEEDRS485": 19200, "SPEEDRS485QZ": 115200, "SPEEDRS232": 4800,
  "PARITYRS485": 2, "PARITYRS232": 1, "PARITYRS485QZ": 1,
  "STOPRS485": 1, "STOPRS232": 1, "STOPRS485QZ": 1,
  "POLLPERIODRS485": 5000, "POLLPERIODRS232": 7000, "ACTIVEPORT": 0,
  "ADRRS485": 12, "ADRRS232": 200, "ADRRS485QZ": 234,
  "PROTOCOL485": 8, "PROTOCOL232": 8, "FIXWEIGHTIB": 1
})";

} // namespace zemo::sim
