#include "Exchange.h"

#include <algorithm>
#include <limits>

#include "AdapterText.h"
#include "Transport.h"

namespace {

constexpr std::size_t kFirmwarePrefix = 11; // "#FWVERSION="
constexpr std::size_t kFirmwareLength = 10;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the value of an answer "#KEY=..." begins, or nothing.
std::optional<std::size_t> ValueStart(std::string_view reply, std::string_view key) {
  // The size test comes first, so the indexing after it stays inside the reply. The 2 counts "#"
  // and "=": for the key "SPEEDRS485", ten characters, the value starts at offset 12.
  if (reply.size() < key.size() + 2 || reply[0] != '#' || reply.substr(1, key.size()) != key ||
      reply[key.size() + 1] != '=')
    return std::nullopt;
  return key.size() + 2;
}

} // namespace

std::string Exchange(const std::string &command) { return Exchange(DeviceHandle, command); }

std::string Exchange(std::uint32_t handle, const std::string &command) {
  std::int32_t ignored = 0;
  return Exchange(handle, command, ignored);
}

std::string Exchange(std::uint32_t handle, const std::string &command, std::int32_t &result) {
  uint32_t written = 0;
  const auto length = static_cast<uint32_t>(std::min<std::size_t>(command.size(), std::numeric_limits<uint32_t>::max()));
  const std::int32_t wrote = Transport.WQ_Write(handle, command.c_str(), length, &written);

  std::string reply(kReplyMax, '\0');
  uint32_t received = 0;
  const std::int32_t read = Transport.WQ_ReadNotTimeOut(handle, reply.data(), static_cast<uint32_t>(kReplyMax), &received);
  reply.resize(std::min<std::size_t>(received, kReplyMax));
  result = wrote != QZUSB_OK ? wrote : read;
  return reply;
}

std::optional<std::string> AnswerText(std::string_view reply, std::string_view key) {
  const auto start = ValueStart(reply, key);
  if (!start)
    return std::nullopt;
  const std::string_view text = reply.substr(*start);
  // The explicit length 2 keeps the zero byte in the search set, where a plain C string would end
  // before it. When neither byte is found, the whole rest is taken.
  return std::string(text.substr(0, text.find_first_of(std::string_view(";\0", 2))));
}

std::optional<std::uint32_t> ParseAnswer(std::string_view reply, std::string_view key) {
  const auto start = ValueStart(reply, key);
  if (!start)
    return std::nullopt;
  std::size_t at = *start;
  while (at < reply.size() && IsBlank(reply[at]))
    ++at;
  if (at < reply.size() && reply[at] == '+')
    ++at;
  if (at == reply.size() || !IsDigit(reply[at]))
    return std::nullopt;
  std::uint64_t value = 0;
  for (; at < reply.size() && IsDigit(reply[at]); ++at) {
    value = value * 10 + static_cast<std::uint64_t>(reply[at] - '0');
    // Tested after each digit, so the 64-bit product cannot overflow: "4294967296" is refused at
    // its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max())
      return std::nullopt; // a wrapped or clamped number would be a wrong value
  }
  return static_cast<std::uint32_t>(value);
}

std::u16string FirmwareText(std::string_view reply) {
  // Starting a substr past the end would throw, so short replies leave here.
  if (reply.size() <= kFirmwarePrefix)
    return {};
  std::string_view text = reply.substr(kFirmwarePrefix, kFirmwareLength);
  text = text.substr(0, text.find_first_of(std::string_view(";\0", 2)));
  return FromAdapterText(text);
}
