#include "answer_framing.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qzusb {

IoResult ReadAnswer(Port& port, char* bytes, std::size_t max, Millis first_wait, std::size_t& total) {
  std::size_t got = 0;
  const IoResult first = port.Read(bytes, max, first_wait, got);
  total = got;
  IoResult io = first;
  // One more `first_wait` bounds the rest, for a line that never goes quiet.
  const auto rest_deadline = std::chrono::steady_clock::now() + first_wait;
  bool complete = std::memchr(bytes, kAnswerEnd, total) != nullptr;
  while (io == IoResult::kOk && !complete && total < max) {
    const auto left = std::chrono::ceil<Millis>(rest_deadline - std::chrono::steady_clock::now());
    if (left <= Millis(0)) break;
    io = port.Read(bytes + total, max - total, std::min(kQuietGap, left), got);
    complete = std::memchr(bytes + total, kAnswerEnd, got) != nullptr;
    total += got;
  }
  return first;
}

}  // namespace qzusb
