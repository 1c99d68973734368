#pragma once

// The peripheral protocols the tool knows, by the identifier that the adapter
// keeps under PROTOCOL485 and PROTOCOL232.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "Dictionary.h"

// The current protocol identifier; 0 names no protocol. A menu pick or a
// protocol reported by the adapter sets it, and a Save sends it.
extern std::uint8_t ProtocolId;

// Enabled states of sePeriod, edAdr485 and edAdrQz, always set together and
// in that order.
struct Enabled {
  bool period, adr485, adrQz;
};

// The line format of the link to the QZ host (rgParityQz, rgStopQz).
struct QzFormat {
  Parity parity;
  StopBits stop;
};

// One protocol. An empty cell (null text, empty optional) means that the row
// has no such part, or that it leaves the control unchanged. Values are as on
// the wire (a speed in bit/s, Parity::Odd), texts UTF-8.
struct ProtocolRow {
  std::uint8_t id;
  std::optional<int> group;  // menu group 1 to 3; empty when the menu does not offer it
  const char *caption;       // menu caption, also shown by a pick
  const char *readName;      // shown when the adapter reports the protocol
  std::optional<Enabled> onPick;
  std::optional<Enabled> onRead;
  // The preset that a pick applies.
  std::optional<std::uint32_t> speedExt; // cbSpeedExt, bit/s: one of Speeds
  std::optional<Parity> parity485;       // rgParity485
  std::optional<QzFormat> qzFormat;
  std::optional<Port> extInt; // rgExtInt
  std::optional<int> adrQz;
  std::optional<int> adr485;
  std::optional<int> period;
  std::optional<bool> fixIB; // false: a pick disables cbFixIB
};

extern const std::array<ProtocolRow, 29> ProtocolCatalogue;

// The protocol menu: three sub-menus, for groups 1 to 3, with these captions,
// and its items from top to bottom by identifier, each in its row's group.
// The window builds the menu from this, zemo-ctl lists it.
extern const std::array<const char *, 3> MenuGroupCaptions;
extern const std::array<std::uint8_t, 27> MenuOrder;

// The row whose identifier equals id over all 32 bits, or null.
const ProtocolRow *FindProtocol(std::uint32_t id);

// The row whose menu caption is `caption` (UTF-8, exactly), or null.
const ProtocolRow *FindProtocolByCaption(std::string_view caption);

// The row whose menu caption or read-side name is `name` (UTF-8, exactly),
// or null: what the read side shows names a protocol as well as the menu.
const ProtocolRow *FindProtocolByName(std::string_view name);

// What a menu pick of `row` sets, as dictionary keys and values on the wire:
// each control the preset sets, in the order the pick sets them, gives its
// value to every key that a Save writes from that control (cbSpeedExt to
// SPEEDRS485 and SPEEDRS232, and so on); the protocol keys come last, with
// the row's identifier. Empty for a row the menu does not offer.
std::vector<Setting> PickSettings(const ProtocolRow &row);
