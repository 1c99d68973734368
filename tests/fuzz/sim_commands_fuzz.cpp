// zemo-sim's side of the protocol: a byte stream cut into commands, and each
// command answered, as the simulator serves one adapter. The first byte sets
// the size of the pieces the stream arrives in; the rest is the stream.
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "adapter.h"
#include "fuzz_check.h"

namespace {

using zemo::sim::Adapter;
using zemo::sim::CommandReader;

constexpr uint32_t kSerial = 2140117;
constexpr std::string_view kFirmware = "ZEMO-2.14";

// ParseNumber against a reading of its own: 1 to 10 digits within 32 bits.
void CheckParseNumber(std::string_view text) {
  const bool digits = !text.empty() && text.size() <= 10 &&
                      text.find_first_not_of("0123456789") == std::string_view::npos;
  uint64_t reference = 0;
  if (digits) std::from_chars(text.data(), text.data() + text.size(), reference);
  const bool valid = digits && reference <= UINT32_MAX;
  const auto parsed = zemo::sim::ParseNumber(text);
  FUZZ_CHECK(parsed.has_value() == valid);
  if (valid) FUZZ_CHECK(*parsed == reference);
}

// Every piece arrives at one instant: no pause, so no command is cut short.
const CommandReader::Clock::time_point kArrived{};

std::vector<CommandReader::Command> FeedInPieces(std::string_view stream, std::size_t piece) {
  CommandReader reader;
  std::vector<CommandReader::Command> commands;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    auto more = reader.Feed(stream.substr(at, piece), kArrived);
    commands.insert(commands.end(), more.begin(), more.end());
  }
  return commands;
}

std::optional<uint32_t> HeldValue(const Adapter& adapter, std::string_view key) {
  for (const auto& [name, value] : adapter.Settings()) {
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 16 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  // How the bytes arrive does not change the commands.
  const auto commands = CommandReader().Feed(stream, kArrived);
  const auto pieced = FeedInPieces(stream, piece);
  FUZZ_CHECK(commands.size() == static_cast<std::size_t>(std::count(stream.begin(), stream.end(), ';')));
  FUZZ_CHECK(pieced.size() == commands.size());

  Adapter adapter(kSerial, std::string(kFirmware), [](const auto&) { return true; });
  // Takes every accepted set through Adapter::Set: the answers must store
  // exactly what Set accepts.
  Adapter reference(kSerial, std::string(kFirmware), nullptr);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const CommandReader::Command& command = commands[i];
    FUZZ_CHECK(pieced[i].text == command.text && pieced[i].too_long == command.too_long);
    FUZZ_CHECK(command.text.find(';') == command.text.size() - 1);
    FUZZ_CHECK(command.text.size() <= zemo::sim::kMaxCommand + 4);

    const std::string answer = adapter.Answer(command);
    FUZZ_CHECK(answer.size() >= 3 && answer.front() == '#' && answer.find(';') == answer.size() - 1);
    if (command.too_long) FUZZ_CHECK(answer == zemo::sim::kErrorAnswer);
    if (answer == zemo::sim::kErrorAnswer) {
      FUZZ_CHECK(adapter.Settings() == reference.Settings());
      continue;
    }

    // "#KEY=<value>;" for the command's own key.
    const std::string_view text(command.text);
    const std::string_view key = text.substr(0, text.find('='));
    const std::string_view argument = text.substr(key.size() + 1, text.size() - key.size() - 2);
    FUZZ_CHECK(answer.starts_with("#" + std::string(key) + "="));
    const std::string_view value = std::string_view(answer).substr(key.size() + 2, answer.size() - key.size() - 3);
    const auto set_to = zemo::sim::ParseNumber(argument);
    if (argument != "?") {
      CheckParseNumber(argument);
      FUZZ_CHECK(set_to.has_value());  // a malformed number gets the error answer
    }
    if (key == "FWVERSION") {
      FUZZ_CHECK(value == kFirmware);
      continue;
    }
    CheckParseNumber(value);
    const auto number = zemo::sim::ParseNumber(value);
    FUZZ_CHECK(number.has_value());
    if (key == "SNUMBER") {
      FUZZ_CHECK(*number == kSerial);
    } else if (key == "SAVECFG") {
      FUZZ_CHECK(*number == (set_to == 1u ? 1u : 0u));
    } else {
      if (set_to) reference.Set(key, *set_to);
      FUZZ_CHECK(HeldValue(adapter, key) == number);
    }
    FUZZ_CHECK(adapter.Settings() == reference.Settings());
  }
  return 0;
}
