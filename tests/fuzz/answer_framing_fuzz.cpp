// libQZUSB's answer framing (ReadAnswer) over a port that plays a script.
// Input: two bytes give the room for the answer (1 to 512), then steps, each
// a control byte: c % 8 == 0 a read that times out, c % 8 == 1 the adapter
// vanishing, otherwise (c >> 3) + 1 bytes arriving, taken from what follows.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "answer_framing.h"
#include "fuzz_check.h"

namespace {

using qzusb::IoResult;
using qzusb::Millis;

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
  constexpr Millis kFirstWait(500);

  // Exactly `max` bytes of room, so that a byte written past it is caught.
  const auto bytes = std::make_unique<char[]>(max);
  std::size_t total = 0;
  const IoResult first = qzusb::ReadAnswer(port, bytes.get(), max, kFirstWait, total);
  const std::string_view answer(bytes.get(), total);

  // What arrived, in order, and nothing else.
  FUZZ_CHECK(total <= max);
  FUZZ_CHECK(answer == port.delivered());
  // The read time-out bounds the first read only; the quiet gap the others.
  FUZZ_CHECK(port.waits().front() == kFirstWait);
  FUZZ_CHECK(std::all_of(port.waits().begin() + 1, port.waits().end(),
                         [](Millis wait) { return wait == qzusb::kQuietGap; }));
  // The first read's result is the answer's.
  FUZZ_CHECK((first == IoResult::kOk) == (total > 0));

  // It stops at the first ";" and not before: at the end of the answer, when
  // the room is full, or when a read brings nothing.
  const std::string_view last = port.last_read();
  const std::string_view before_last = answer.substr(0, total - last.size());
  FUZZ_CHECK(before_last.find(qzusb::kAnswerEnd) == std::string_view::npos);
  const bool ended = last.find(qzusb::kAnswerEnd) != std::string_view::npos;
  FUZZ_CHECK(ended || total == max || port.last_result() != IoResult::kOk);
  return 0;
}
