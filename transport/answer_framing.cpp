/*
 * Collects one answer from a port across several reads, under a single deadline set after the
 * first read.
 */
#include "answer_framing.h"

#include <chrono>
#include <cstring>

namespace qzusb {

Answer ReadAnswer(Port& port, char* bytes, std::size_t max, Millis wait) {
  std::size_t got = 0;
  IoResult io = port.Read(bytes, max, wait, got);
  std::size_t total = got;
  // The rest must come within one more `wait`, however it pauses.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool whole = std::memchr(bytes, kAnswerEnd, total) != nullptr;
  while (io == IoResult::kOk && !whole && total < max) {
    // Rounded up: 0.4 ms left still waits 1 ms, and zero means the deadline has passed.
    const auto left = std::chrono::ceil<Millis>(deadline - std::chrono::steady_clock::now());
    if (left <= Millis(0)) {
      io = IoResult::kTimedOut;
      break;
    }
    io = port.Read(bytes + total, max - total, left, got);
    whole = std::memchr(bytes + total, kAnswerEnd, got) != nullptr;
    total += got;
  }
  // Tested before io, so an end mark or full buffer counts even if that read failed.
  if (whole || total == max) return {IoResult::kOk, total, 0};
  return {io == IoResult::kOk ? IoResult::kTimedOut : io, 0, total};
}

}  // namespace qzusb
