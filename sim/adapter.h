// adapter.h - the adapter's side of the text protocol, as zemo-sim plays it.
//
// Commands are ASCII and end at ";":
//   query   KEY=?;       answer  #KEY=<value>;
//   set     KEY=<n>;     answer  #KEY=<value now held>;
// A set whose value the adapter does not accept (a speed other than 4800,
// 9600, 19200, 38400, 57600 or 115200; parity above 2; stop bits or active
// port above 1; an address or protocol identifier above 255), that names a
// read-only key (SNUMBER, FWVERSION) or a key the adapter refuses (Refuse)
// is refused: the answer carries the value kept. Poll periods and FIXWEIGHTIB take any number.
//   FWVERSION=?;  answers #FWVERSION=<version text>;
//   SAVECFG=1;    saves the settings and answers #SAVECFG=1; (0 when the
//                 state could not be saved, or for any value but 1).
// An unknown key, a query of SAVECFG, or a malformed command (no "=", a value
// that is not an unsigned 32-bit decimal number, over 256 bytes) gets the one
// error answer kErrorAnswer. White space around a command is ignored, and so
// is what came before a pause inside one (kCommandGap).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zemo::sim {

constexpr std::string_view kErrorAnswer = "#ERROR;";

// What a key accepts in a set command.
enum class Accepts {
  kAnyNumber,  // poll periods, FIXWEIGHTIB
  kSpeed,      // one of the six speeds
  kParity,     // 0 none, 1 even, 2 odd
  kFlag,       // 0 or 1: stop bits, active port
  kByte,       // 0 to 255: addresses, protocol identifiers
  kNothing,    // read-only: SNUMBER, FWVERSION
  kSave,       // SAVECFG: the command, not a setting
};

struct KeyInfo {
  std::string_view key;
  Accepts accepts;
  uint32_t initial;  // a realistic out-of-the-box value
};

// The 21 keys of the adapter, in the order the tool reads them.
inline constexpr std::array<KeyInfo, 21> kKeys{{
    {"SNUMBER", Accepts::kNothing, 2140117},
    {"FWVERSION", Accepts::kNothing, 0},
    {"SPEEDRS485", Accepts::kSpeed, 9600},
    {"SPEEDRS485QZ", Accepts::kSpeed, 9600},
    {"SPEEDRS232", Accepts::kSpeed, 9600},
    {"PARITYRS485", Accepts::kParity, 0},
    {"PARITYRS232", Accepts::kParity, 0},
    {"PARITYRS485QZ", Accepts::kParity, 0},
    {"STOPRS485", Accepts::kFlag, 0},
    {"STOPRS232", Accepts::kFlag, 0},
    {"STOPRS485QZ", Accepts::kFlag, 0},
    {"POLLPERIODRS232", Accepts::kAnyNumber, 1000},
    {"POLLPERIODRS485", Accepts::kAnyNumber, 1000},
    {"ACTIVEPORT", Accepts::kFlag, 1},
    {"ADRRS485", Accepts::kByte, 1},
    {"ADRRS232", Accepts::kByte, 1},
    {"ADRRS485QZ", Accepts::kByte, 10},
    {"FIXWEIGHTIB", Accepts::kAnyNumber, 0},
    {"PROTOCOL485", Accepts::kByte, 3},
    {"PROTOCOL232", Accepts::kByte, 3},
    {"SAVECFG", Accepts::kSave, 0},
}};

// Longest command kept; anything longer is answered with kErrorAnswer.
constexpr std::size_t kMaxCommand = 256;

// A pause longer than this between two bytes of a command starts a new
// command, dropping what came before, as the adapter's firmware does.
constexpr std::chrono::milliseconds kCommandGap{20};

// Cuts a byte stream into commands at ";". Pieces of a command may arrive in
// several Feed calls, and one call may carry several commands; leftovers of a
// command that was never finished go at the next pause (kCommandGap).
class CommandReader {
 public:
  using Clock = std::chrono::steady_clock;
  struct Command {
    std::string text;  // as received, ";" included, white space around trimmed
    bool too_long = false;
  };
  // `bytes` arrived at `arrived`.
  std::vector<Command> Feed(std::string_view bytes, Clock::time_point arrived);

 private:
  std::string m_pending;
  bool m_too_long = false;
  Clock::time_point m_last_byte;
};

// One adapter's settings and its answers to commands.
class Adapter {
 public:
  // Called on "SAVECFG=1;" with the settings to keep; true when saved.
  using SaveFunction = std::function<bool(const std::vector<std::pair<std::string, uint32_t>>&)>;

  Adapter(uint32_t serial, std::string firmware, SaveFunction save);

  // The answer to one command (text as CommandReader gives it).
  std::string Answer(const CommandReader::Command& command);

  // Stores `value` under `key` if the adapter accepts it; used for the
  // starting configuration. False when refused or the key is not a setting.
  bool Set(std::string_view key, uint32_t value);

  // Makes every set command of `key` refused, as an adapter whose firmware
  // does not take that setting. False when `key` is not a setting.
  bool Refuse(std::string_view key);

  // Makes the FWVERSION answer `length` bytes long by padding the version
  // text (for testing how readers cope with long answers).
  void PadFirmwareAnswer(std::size_t length) { m_answer_length = length; }

  // The settings SAVECFG keeps: every key that a set command can change.
  std::vector<std::pair<std::string, uint32_t>> Settings() const;

 private:
  std::string FirmwareAnswer() const;

  std::array<uint32_t, kKeys.size()> m_values{};
  std::array<bool, kKeys.size()> m_refused{};
  std::string m_firmware;
  SaveFunction m_save;
  std::size_t m_answer_length = 0;
};

// A decimal unsigned 32-bit number: digits only, no sign, no blanks.
std::optional<uint32_t> ParseNumber(std::string_view text);

}  // namespace zemo::sim
