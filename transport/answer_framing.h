// answer_framing.h - where one answer from the adapter ends: at its ";", or,
// for text without one, when the line goes quiet.
#pragma once

#include <cstddef>

#include "port.h"

namespace qzusb {

// An answer without ";" ends when the line stays quiet this long. Longer than
// the 16 ms a USB serial converter may hold bytes back, so a pause inside one
// answer is not taken for its end.
constexpr auto kQuietGap = Millis(20);
constexpr char kAnswerEnd = ';';

// Reads one answer into bytes[0, max), max > 0. Waits up to `first_wait` for
// its first bytes, then takes more until a read brings a ";", a read finds
// the line quiet for kQuietGap, max bytes are in, the adapter vanishes, or
// one more `first_wait` has passed (a line that never goes quiet).
// Returns what the first read gave; `total` counts every byte placed.
IoResult ReadAnswer(Port& port, char* bytes, std::size_t max, Millis first_wait, std::size_t& total);

}  // namespace qzusb
