/*
 * Holds the table that drives the configuration exchanges, the order in which its rows are
 * written, and a look-up by key. Each row joins the texts sent and expected for a parameter to its
 * encoding and its controls; a null text means the row has no such command or pattern. WriteOrder
 * refers to rows by position, so inserting or moving a row means renumbering it, and SAVECFG, row
 * 20, must stay last to save the settings sent before it. One control may feed several rows:
 * cbSpeedExt supplies both SPEEDRS485 and SPEEDRS232, but shows only the former.
 */
#include "Dictionary.h"

#include <algorithm>
#include <stdexcept>

// clang-format off
const std::array<Parameter, 21> Parameters{{
    // key              query                   set format               answer pattern          encoding           items shown in              written from
    {"SNUMBER",         "SNUMBER=?;",           nullptr,                 "#SNUMBER=%u;",         Encoding::Serial,   0, Control::pSn,         Control::None},
    {"FWVERSION",       "FWVERSION=?;",         nullptr,                 nullptr,                Encoding::Firmware, 0, Control::pFw,         Control::None},
    {"SPEEDRS485",      "SPEEDRS485=?;",        "SPEEDRS485=%u;",        "#SPEEDRS485=%u;",      Encoding::Speed,    0, Control::cbSpeedExt,  Control::cbSpeedExt},
    {"SPEEDRS485QZ",    "SPEEDRS485QZ=?;",      "SPEEDRS485QZ=%u;",      "#SPEEDRS485QZ=%u;",    Encoding::Speed,    0, Control::cbSpeedQz,   Control::cbSpeedQz},
    {"SPEEDRS232",      "SPEEDRS232=?;",        "SPEEDRS232=%d;",        "#SPEEDRS232=%u;",      Encoding::Speed,    0, Control::None,        Control::cbSpeedExt},
    {"PARITYRS485",     "PARITYRS485=?;",       "PARITYRS485=%u;",       "#PARITYRS485=%u;",     Encoding::Item,     3, Control::rgParity485, Control::rgParity485},
    {"PARITYRS232",     "PARITYRS232=?;",       "PARITYRS232=%u;",       "#PARITYRS232=%u;",     Encoding::Item,     3, Control::None,        Control::rgParity485},
    {"PARITYRS485QZ",   "PARITYRS485QZ=?;",     "PARITYRS485QZ=%u;",     "#PARITYRS485QZ=%u;",   Encoding::Item,     3, Control::rgParityQz,  Control::rgParityQz},
    {"STOPRS485",       "STOPRS485=?;",         "STOPRS485=%u;",         "#STOPRS485=%u;",       Encoding::Item,     2, Control::rgStop485,   Control::rgStop485},
    {"STOPRS232",       "STOPRS232=?;",         "STOPRS232=%u;",         "#STOPRS232=%u;",       Encoding::Item,     2, Control::None,        Control::rgStop485},
    {"STOPRS485QZ",     "STOPRS485QZ=?;",       "STOPRS485QZ=%u;",       "#STOPRS485QZ=%u;",     Encoding::Item,     2, Control::rgStopQz,    Control::rgStopQz},
    {"POLLPERIODRS232", "POLLPERIODRS232=?;",   "POLLPERIODRS232=%u;",   "#POLLPERIODRS232=%u;", Encoding::Period,   0, Control::None,        Control::sePeriod},
    {"POLLPERIODRS485", "POLLPERIODRS485=?;",   "POLLPERIODRS485=%u;",   "#POLLPERIODRS485=%u;", Encoding::Period,   0, Control::sePeriod,    Control::sePeriod},
    {"ACTIVEPORT",      "ACTIVEPORT=?;",        "ACTIVEPORT=%u;",        "#ACTIVEPORT=%u;",      Encoding::Item,     2, Control::rgExtInt,    Control::rgExtInt},
    {"ADRRS485",        "ADRRS485=?;",          "ADRRS485=%u;",          "#ADRRS485=%u;",        Encoding::Address,  0, Control::edAdr485,    Control::edAdr485},
    {"ADRRS232",        "ADRRS232=?;",          "ADRRS232=%u;",          "#ADRRS232=%u;",        Encoding::Address,  0, Control::None,        Control::edAdr485},
    {"ADRRS485QZ",      "ADRRS485QZ=?;",        "ADRRS485QZ=%u;",        "#ADRRS485QZ=%u;",      Encoding::Address,  0, Control::edAdrQz,     Control::edAdrQz},
    {"FIXWEIGHTIB",     "FIXWEIGHTIB=?;",       "FIXWEIGHTIB=%u;",       "#FIXWEIGHTIB=%u;",     Encoding::Flag,     0, Control::cbFixIB,     Control::cbFixIB},
    {"PROTOCOL485",     "PROTOCOL485=?;",       "PROTOCOL485=%u;",       "#PROTOCOL485=%u;",     Encoding::Protocol, 0, Control::edProtocol,  Control::edProtocol},
    {"PROTOCOL232",     nullptr,                "PROTOCOL232=%u;",       "#PROTOCOL232=%u;",     Encoding::Protocol, 0, Control::None,        Control::edProtocol},
    {"SAVECFG",         nullptr,                "SAVECFG=1;",            "#SAVECFG=%u;",         Encoding::Save,     0, Control::None,        Control::None},
}};
// clang-format on

// SPEEDRS485, SPEEDRS485QZ, SPEEDRS232, the parities, the stop bits, the
// poll periods (RS-485 first), ACTIVEPORT, the addresses, the protocols,
// FIXWEIGHTIB, SAVECFG.
const std::array<std::uint8_t, 19> WriteOrder{2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 11, 13, 14, 15, 16, 18, 19, 17, 20};

// Returns the table's own row, not a copy, so its address can go into a Setting: Differences finds
// the row number by subtracting the start of Parameters from that address. The reference stays
// valid as long as the table does, and callers need not keep `key` alive after the call.
const Parameter &FindParameter(std::string_view key) {
  // Compares whole keys, with case: "SPEEDRS485" stops at row 2 and does not match "SPEEDRS485QZ"
  // in row 3. The first match wins, so a repeated key would hide the later row.
  const auto row = std::find_if(Parameters.begin(), Parameters.end(),
                                [key](const Parameter &parameter) { return parameter.key == key; });
  // An unknown or empty key throws instead of giving a null or default row, so callers can use the
  // result without checking it.
  if (row == Parameters.end())
    throw std::out_of_range("no parameter " + std::string(key));
  return *row;
}
