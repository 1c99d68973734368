// answer_framing.h - where one answer from the adapter ends: at its ";".
#pragma once

#include <cstddef>

#include "port.h"

namespace qzusb {

// Every answer of the adapter ends with this.
constexpr char kAnswerEnd = ';';

struct Answer {
  IoResult io;          // kOk for a whole answer
  std::size_t size;     // the bytes of a whole answer, 0 otherwise
  std::size_t dropped;  // the bytes of an answer cut short, left in place for the trace
};

// Reads one answer into bytes[0, max), max > 0. Waits up to `wait` for its
// first bytes, then takes more, a pause inside it notwithstanding, until a
// read brings a ";" or max bytes are in: a whole answer. An answer cut short
// (no ";" by `wait` after its first bytes, or the adapter vanishing) reads
// as a wrong value ("#ADRRS485QZ=7" of "#ADRRS485QZ=77;"), so it is dropped:
// kTimedOut or kGone, size 0, its bytes counted in `dropped`.
Answer ReadAnswer(Port& port, char* bytes, std::size_t max, Millis wait);

}  // namespace qzusb
