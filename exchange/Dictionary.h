#pragma once
// The adapter's parameters: every key the tool uses, its texts on the wire,
// how its value is encoded and which window control shows or supplies it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// The window's controls that the configuration passes through.
enum class Control : std::uint8_t {
  None, // the value is shown nowhere, or comes from nowhere
  pSn,
  pFw,
  cbSpeedExt,
  cbSpeedQz,
  rgParity485,
  rgParityQz,
  rgStop485,
  rgStopQz,
  sePeriod,
  rgExtInt,
  edAdr485,
  edAdrQz,
  cbFixIB,
  edProtocol, // the protocol, through the catalogue's read side
};

// How a value travels between its control and the wire.
enum class Encoding : std::uint8_t {
  Serial,   // panel caption, unsigned decimal
  Firmware, // panel caption, text (not parsed)
  Speed,    // combo box item of the speed table
  Item,     // radio group item index, below `items`
  Period,   // spin edit seconds; milliseconds on the wire
  Address,  // edit text, a whole number; below 256 when read
  Flag,     // check box: 0 off, anything else on
  Protocol, // the current protocol identifier
  Save,     // the save command
};

struct Parameter {
  std::string_view key;
  const char *query;     // null: never read
  const char *setFormat; // null: never written
  const char *answer;    // the answer pattern; null: the answer is not a number
  Encoding encoding;
  std::uint32_t items;   // Item: how many items the group has
  Control shownIn;       // None: read but not shown
  Control writtenFrom;   // None: not written
};

// In reading order; PROTOCOL232 and SAVECFG come last.
extern const std::array<Parameter, 21> Parameters;

// The window's read: nineteen queries, in sending order, as indexes into
// Parameters (Dictionary.cpp names them by key).
extern const std::array<std::uint8_t, 19> ReadOrder;

// The Save's nineteen commands, in sending order, as indexes into Parameters.
extern const std::array<std::uint8_t, 19> WriteOrder;

// The values of the keys that a radio group shows, as they are on the wire
// (each the index of its item in the group).
enum class Parity : std::uint8_t { None = 0, Even = 1, Odd = 2 };
enum class StopBits : std::uint8_t { One = 0, Two = 1 };
enum class Port : std::uint8_t { RS232 = 0, RS485 = 1 }; // ACTIVEPORT

// The speeds on the wire, by combo box item.
inline constexpr std::array<std::uint32_t, 6> Speeds{4800, 9600, 19200, 38400, 57600, 115200};

// The poll periods the window offers, in seconds (its spin edit's range).
inline constexpr std::pair<std::uint32_t, std::uint32_t> kPeriodSeconds{1, 600};

// One value for one parameter, as it travels on the wire.
struct Setting {
  const Parameter *parameter;
  std::uint32_t value;
};

// A parameter that a set command changes (SAVECFG is a command, not a setting).
bool Settable(const Parameter &parameter);

// Whether the adapter keeps `value` for a settable parameter as the window
// can set it: a speed of the table, an item below `items`, a poll period in
// the window's range (milliseconds on the wire), an address or protocol
// identifier below 256, a flag 0 or 1. Never for anything else.
bool InRange(const Parameter &parameter, std::uint64_t value);

// That range in words, for messages ("0 to 2", "one of 4800, ...").
std::string RangeText(const Parameter &parameter);

const Parameter *FindParameter(std::string_view key); // null when there is no such key
