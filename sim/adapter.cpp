/*
 * Plays the adapter's end of the text protocol: received bytes are cut into commands, and each
 * command is turned into one answer. The reader keeps an unfinished command between calls, while
 * the adapter keeps one value and one refusal mark per key, both indexed by the key's position in
 * kKeys. A set command changes a value only after its number parses and passes the key's rule, and
 * the answer is then built from the stored value, so a refused set shows what was kept.
 */
#include "adapter.h"

#include <algorithm>

namespace zemo::sim {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::array<uint32_t, 6> kSpeeds{4800, 9600, 19200, 38400, 57600, 115200};
constexpr std::string_view kFirmwarePrefix = "#FWVERSION=";

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // The second search cannot fail, as a non-blank character was found above. For " A=1\r\n" first
  // is 1 and the last is 3, giving 3 characters.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::optional<std::size_t> IndexOf(std::string_view key) {
  const auto it = std::find_if(kKeys.begin(), kKeys.end(),
                               [key](const KeyInfo& info) { return info.key == key; });
  if (it == kKeys.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kKeys.begin());
}

bool Accepted(Accepts accepts, uint32_t value) {
  switch (accepts) {
    case Accepts::kAnyNumber:
      return true;
    case Accepts::kSpeed:
      return std::find(kSpeeds.begin(), kSpeeds.end(), value) != kSpeeds.end();
    case Accepts::kParity:
      return value <= 2;
    case Accepts::kFlag:
      return value <= 1;
    case Accepts::kByte:
      return value <= 255;
    case Accepts::kNothing:
    case Accepts::kSave:
      return false;
  }
  // Reached only by a value that is none of the enumerators.
  return false;
}

std::string NumberAnswer(std::string_view key, uint32_t value) {
  return "#" + std::string(key) + "=" + std::to_string(value) + ";";
}

}  // namespace

std::optional<uint32_t> ParseNumber(std::string_view text) {
  // Ten digits are enough for 4294967295, and keep the sum far inside 64 bits. Leading zeros count
  // towards the ten.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::vector<CommandReader::Command> CommandReader::Feed(std::string_view bytes, Clock::time_point arrived) {
  // The pause is measured between calls, since all bytes of one call share an arrival time.
  // Exactly 20 ms still continues the command.
  if (!bytes.empty() && arrived - m_last_byte > kCommandGap) {
    m_pending.clear();
    m_too_long = false;
  }
  // An empty call leaves the time alone, so it cannot hide a pause.
  if (!bytes.empty()) m_last_byte = arrived;
  std::vector<Command> commands;
  for (const char c : bytes) {
    if (c != ';') {
      if (m_pending.size() < kMaxCommand) {
        m_pending += c;
      } else {
        m_too_long = true;
      }
      continue;
    }
    // The limit counts bytes before trimming, blanks included: 256 before the ";" pass, and the
    // 257th is dropped and marks the command.
    commands.push_back({std::string(Trim(m_pending)) + (m_too_long ? "..." : "") + ";", m_too_long});
    m_pending.clear();
    m_too_long = false;
  }
  return commands;
}

Adapter::Adapter(uint32_t serial, std::string firmware, SaveFunction save)
    : m_firmware(std::move(firmware)), m_save(std::move(save)) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) m_values[i] = kKeys[i].initial;
  m_values[*IndexOf("SNUMBER")] = serial;
}

std::string Adapter::Answer(const CommandReader::Command& command) {
  if (command.too_long) return std::string(kErrorAnswer);
  std::string_view text(command.text);
  // Needs a text that is not empty, which Feed ensures by appending the ";" to each command.
  text.remove_suffix(1);  // the ";"
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) return std::string(kErrorAnswer);
  const std::string_view key = text.substr(0, equals);
  const std::string_view argument = text.substr(equals + 1);
  const auto index = IndexOf(key);
  if (!index) return std::string(kErrorAnswer);
  const Accepts accepts = kKeys[*index].accepts;

  if (argument == "?") {
    if (accepts == Accepts::kSave) return std::string(kErrorAnswer);
    if (key == "FWVERSION") return FirmwareAnswer();
    return NumberAnswer(key, m_values[*index]);
  }
  const auto value = ParseNumber(argument);
  if (!value) return std::string(kErrorAnswer);
  if (accepts == Accepts::kSave) {
    // The save function is called only for the value 1 and only if one was given; otherwise the
    // answer is 0.
    const bool saved = *value == 1 && m_save && m_save(Settings());
    return NumberAnswer(key, saved ? 1 : 0);
  }
  // Comes after the number check, so "FWVERSION=5;" gets the version but "FWVERSION=x;" gets the
  // error answer.
  if (key == "FWVERSION") return FirmwareAnswer();
  // With 9600 held, "SPEEDRS485=9601;" changes nothing and is answered "#SPEEDRS485=9600;".
  if (Accepted(accepts, *value) && !m_refused[*index]) m_values[*index] = *value;
  return NumberAnswer(key, m_values[*index]);
}

// Does not look at the refusal marks, so a refused key can still be given its starting value.
bool Adapter::Set(std::string_view key, uint32_t value) {
  const auto index = IndexOf(key);
  if (!index || !Accepted(kKeys[*index].accepts, value)) return false;
  m_values[*index] = value;
  return true;
}

bool Adapter::Refuse(std::string_view key) {
  const auto index = IndexOf(key);
  if (!index || kKeys[*index].accepts == Accepts::kNothing || kKeys[*index].accepts == Accepts::kSave) return false;
  m_refused[*index] = true;
  return true;
}

std::vector<std::pair<std::string, uint32_t>> Adapter::Settings() const {
  std::vector<std::pair<std::string, uint32_t>> settings;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const Accepts accepts = kKeys[i].accepts;
    if (accepts != Accepts::kNothing && accepts != Accepts::kSave) {
      settings.emplace_back(kKeys[i].key, m_values[i]);
    }
  }
  return settings;
}

std::string Adapter::FirmwareAnswer() const {
  std::string answer = std::string(kFirmwarePrefix) + m_firmware;
  // One byte is reserved for the ";". With version "1.0" the text is 14 bytes; a length of 20 pads
  // it to 19 with five dots. A longer answer is never cut, and length 0 means no padding.
  if (answer.size() + 1 < m_answer_length) answer.resize(m_answer_length - 1, '.');
  return answer + ";";
}

}  // namespace zemo::sim
