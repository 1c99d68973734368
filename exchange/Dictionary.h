#pragma once
// The adapter's parameters: every key the tool uses, its texts on the wire,
// how its value is encoded and which window control shows or supplies it.

#include <array>
#include <cstdint>
#include <string_view>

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

// In reading order; the two keys only written come last.
extern const std::array<Parameter, 21> Parameters;

// The Save's nineteen commands, in sending order, as indexes into Parameters.
extern const std::array<std::uint8_t, 19> WriteOrder;

// The speeds on the wire, by combo box item.
inline constexpr std::array<std::uint32_t, 6> Speeds{4800, 9600, 19200, 38400, 57600, 115200};

const Parameter &FindParameter(std::string_view key); // the key must exist
