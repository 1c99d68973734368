#include "answer_framing.h"

#include <cstring>

namespace qzusb {

IoResult ReadAnswer(Port& port, char* bytes, std::size_t max, Millis first_wait, std::size_t& total) {
  std::size_t got = 0;
  const IoResult first = port.Read(bytes, max, first_wait, got);
  total = got;
  IoResult io = first;
  bool complete = std::memchr(bytes, kAnswerEnd, total) != nullptr;
  while (io == IoResult::kOk && !complete && total < max) {
    io = port.Read(bytes + total, max - total, kQuietGap, got);
    complete = std::memchr(bytes + total, kAnswerEnd, got) != nullptr;
    total += got;
  }
  return first;
}

}  // namespace qzusb
