// libQZUSB's answer framing (ReadAnswer) over a port that plays a script.
// Input: two bytes give the room for the answer (1 to 512), then steps, each
// a control byte: c % 8 == 0 a read that times out, c % 8 == 1 the adapter
// vanishing, otherwise (c >> 3) + 1 bytes arriving, taken from what follows.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "answer_framing.h"
#include "fuzz_check.h"

namespace {

using qzusb::IoResult;
using qzusb::Millis;

constexpr Millis kFirstWait(500);

class ScriptedPort final : public qzusb::Port {
 public:
  explicit ScriptedPort(std::string_view script) : m_script(script) {}

  IoResult Read(char* buffer, std::size_t size, Millis wait, std::size_t& got) override {
    got = 0;
    m_waits.push_back(wait);
    FUZZ_CHECK(size > 0);
    if (m_pending.empty() && !m_gone) NextStep();
    if (m_gone) return Result(IoResult::kGone);
    if (m_pending.empty()) return Result(IoResult::kTimedOut);
    // Bytes that do not fit stay waiting, as on a terminal.
    got = std::min(size, m_pending.size());
    std::copy_n(m_pending.begin(), got, buffer);
    m_delivered.append(m_pending, 0, got);
    m_last_read = std::string_view(m_delivered).substr(m_delivered.size() - got);
    m_pending.erase(0, got);
    return Result(IoResult::kOk);
  }
  IoResult Write(const char*, std::size_t, Millis, std::size_t& written) override {
    written = 0;
    return IoResult::kGone;
  }
  void Purge() override {}

  const std::string& delivered() const { return m_delivered; }
  const std::vector<Millis>& waits() const { return m_waits; }
  std::string_view last_read() const { return m_last_read; }
  IoResult last_result() const { return m_last_result; }

 private:
  void NextStep() {
    if (m_script.empty()) return;  // a quiet line from here on
    const unsigned char control = static_cast<unsigned char>(m_script.front());
    m_script.remove_prefix(1);
    if (control % 8 == 0) return;
    if (control % 8 == 1) {
      m_gone = true;
      return;
    }
    const std::size_t length = std::min<std::size_t>((control >> 3) + 1, m_script.size());
    m_pending.assign(m_script.substr(0, length));
    m_script.remove_prefix(length);
  }
  IoResult Result(IoResult result) {
    if (result != IoResult::kOk) m_last_read = {};
    m_last_result = result;
    return result;
  }

  std::string_view m_script;
  std::string m_pending;
  std::string m_delivered;
  std::string_view m_last_read;
  std::vector<Millis> m_waits;
  IoResult m_last_result = IoResult::kTimedOut;
  bool m_gone = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max = (data[0] | data[1] << 8) % 512 + 1;
  ScriptedPort port(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));

  // Exactly `max` bytes of room, so that a byte written past it is caught.
  const auto bytes = std::make_unique<char[]>(max);
  const auto started = std::chrono::steady_clock::now();
  const qzusb::Answer answer = qzusb::ReadAnswer(port, bytes.get(), max, kFirstWait);
  const bool late = std::chrono::steady_clock::now() - started >= kFirstWait;  // a very slow run

  // What arrived, in order, and nothing else, whether whole or dropped.
  FUZZ_CHECK(answer.size == 0 || answer.dropped == 0);
  const std::string_view taken(bytes.get(), answer.size + answer.dropped);
  FUZZ_CHECK(taken.size() <= max);
  FUZZ_CHECK(taken == port.delivered());
  // The read time-out bounds the first read, and what is left of one more
  // the others.
  FUZZ_CHECK(port.waits().front() == kFirstWait);
  FUZZ_CHECK(std::all_of(port.waits().begin() + 1, port.waits().end(),
                         [](Millis wait) { return wait > Millis(0) && wait <= kFirstWait; }));

  // It stops at the first ";" and not before.
  const std::string_view last = port.last_read();
  const std::string_view before_last = taken.substr(0, taken.size() - last.size());
  FUZZ_CHECK(before_last.find(qzusb::kAnswerEnd) == std::string_view::npos);
  const bool ended = last.find(qzusb::kAnswerEnd) != std::string_view::npos;
  if (answer.io == IoResult::kOk) {
    // Whole: its end came, or the room is full.
    FUZZ_CHECK(answer.size > 0);
    FUZZ_CHECK(ended || answer.size == max);
  } else {
    // Nothing whole: what came, if anything, is dropped, and only when a read
    // found nothing more (or the time was up).
    FUZZ_CHECK(answer.size == 0);
    FUZZ_CHECK(!ended && answer.dropped < max);
    FUZZ_CHECK(port.last_result() != IoResult::kOk || late);
    FUZZ_CHECK((answer.io == IoResult::kGone) == (port.last_result() == IoResult::kGone));
  }
  return 0;
}
