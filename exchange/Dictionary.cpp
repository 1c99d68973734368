/*
 * Holds the table that drives the exchanges: for each adapter parameter its commands, answer
 * pattern, encoding and controls. The reading and writing orders are listed as keys but turned
 * into row numbers while compiling, so a wrong key cannot reach a running program. The functions
 * work on single rows: one finds a row by key, the others derive from its encoding or controls
 * whether it can be set, which values it takes and how to word that range. The table is constant,
 * so pointers to its rows stay valid while the program runs.
 */
#include "Dictionary.h"

#include <algorithm>
#include <string>

// clang-format off
constexpr std::array<Parameter, 21> Parameters{{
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
    {"PROTOCOL232",     "PROTOCOL232=?;",       "PROTOCOL232=%u;",       "#PROTOCOL232=%u;",     Encoding::Protocol, 0, Control::None,        Control::edProtocol},
    {"SAVECFG",         nullptr,                "SAVECFG=1;",            "#SAVECFG=%u;",         Encoding::Save,     0, Control::None,        Control::None},
}};
// clang-format on
static_assert(std::ranges::none_of(Parameters, [](const Parameter &parameter) { return parameter.key.empty(); }),
              "a row for every parameter that Dictionary.h counts");

namespace {

// The rows of `keys` in Parameters, by key; a key that is not there does not
// compile, nor do more or fewer keys than the order's size in Dictionary.h.
template <std::size_t N> consteval std::array<std::uint8_t, N> RowsOf(const std::string_view (&keys)[N]) {
  // For ReadOrder the result starts 0, 1, 2, 3, as its keys follow the table; WriteOrder ends 18,
  // 19, 17, 20, because it puts both protocols before FIXWEIGHTIB.
  std::array<std::uint8_t, N> rows{};
  for (std::size_t i = 0; i < N; ++i) {
    const auto row = std::ranges::find(Parameters, keys[i], &Parameter::key);
    // The function runs only in the compiler, where reaching a throw is an error; that is what
    // turns a misspelt key into a failed build.
    if (row == Parameters.end())
      throw "no such key in Parameters";
    rows[i] = static_cast<std::uint8_t>(row - Parameters.begin());
  }
  return rows;
}

} // namespace

// PROTOCOL232 is read only to verify a write, since the window shows one
// protocol, the RS-485 side's.
const std::array<std::uint8_t, 19> ReadOrder = RowsOf({
    "SNUMBER", "FWVERSION", "SPEEDRS485", "SPEEDRS485QZ", "SPEEDRS232", "PARITYRS485", "PARITYRS232",
    "PARITYRS485QZ", "STOPRS485", "STOPRS232", "STOPRS485QZ", "POLLPERIODRS232", "POLLPERIODRS485", "ACTIVEPORT",
    "ADRRS485", "ADRRS232", "ADRRS485QZ", "FIXWEIGHTIB", "PROTOCOL485",
});

// The poll periods RS-485 first, the protocols before FIXWEIGHTIB, the save last.
const std::array<std::uint8_t, 19> WriteOrder = RowsOf({
    "SPEEDRS485", "SPEEDRS485QZ", "SPEEDRS232", "PARITYRS485", "PARITYRS232", "PARITYRS485QZ", "STOPRS485",
    "STOPRS232", "STOPRS485QZ", "POLLPERIODRS485", "POLLPERIODRS232", "ACTIVEPORT", "ADRRS485", "ADRRS232",
    "ADRRS485QZ", "PROTOCOL485", "PROTOCOL232", "FIXWEIGHTIB", "SAVECFG",
});

// Goes by the control and not by the set format, since SAVECFG has a format but carries no
// setting. It refuses SNUMBER, FWVERSION and SAVECFG.
bool Settable(const Parameter &parameter) {
  return parameter.writtenFrom != Control::None;
}

// The value comes in as 64 bits so that a number too big for 32 is judged whole: 4294967297 is
// refused for a flag, where cutting it to 32 bits would have left 1. Keep the cases in step with
// RangeText, which words the same limits.
bool InRange(const Parameter &parameter, std::uint64_t value) {
  switch (parameter.encoding) {
  case Encoding::Speed:
    return std::find(Speeds.begin(), Speeds.end(), value) != Speeds.end();
  case Encoding::Item:
    return value < parameter.items;
  case Encoding::Period:
    // The bounds are in seconds, the value in milliseconds. Both ends are in range, and so are
    // values between whole seconds.
    return value >= kPeriodSeconds.first * 1000ull && value <= kPeriodSeconds.second * 1000ull;
  case Encoding::Address:
  case Encoding::Protocol:
    return value < 256;
  case Encoding::Flag:
    return value <= 1;
  case Encoding::Serial:
  case Encoding::Firmware:
  case Encoding::Save:
    break;
  }
  // Rows that are not settings accept no value, so even the 1 of "SAVECFG=1;" is out of range
  // here.
  return false;
}

std::string RangeText(const Parameter &parameter) {
  switch (parameter.encoding) {
  case Encoding::Speed: {
    std::string text = "one of";
    // The first speed follows a space and the later ones a comma. The test compares values, so the
    // first speed must not occur again in Speeds.
    for (const std::uint32_t speed : Speeds)
      text += (speed == Speeds.front() ? " " : ", ") + std::to_string(speed);
    return text;
  }
  case Encoding::Item:
    // The last index is one below the count, 3 items giving "0 to 2", so an Item row needs at
    // least one item.
    return "0 to " + std::to_string(parameter.items - 1);
  case Encoding::Period:
    // Multiplied out because the range is that of the number in the command, not of the seconds in
    // the spin edit.
    return std::to_string(kPeriodSeconds.first * 1000) + " to " + std::to_string(kPeriodSeconds.second * 1000) +
           " (milliseconds)";
  case Encoding::Address:
  case Encoding::Protocol:
    return "0 to 255";
  case Encoding::Flag:
    return "0 or 1";
  case Encoding::Serial:
  case Encoding::Firmware:
  case Encoding::Save:
    break;
  }
  return "nothing: it is not a setting";
}

// Compares whole keys, case included: "SPEEDRS485" finds row 2, not the row of "SPEEDRS485QZ", and
// an unknown key gives null. The result points into Parameters itself, as the settings passed to
// Differences must.
const Parameter *FindParameter(std::string_view key) {
  const auto row = std::find_if(Parameters.begin(), Parameters.end(),
                                [key](const Parameter &parameter) { return parameter.key == key; });
  return row == Parameters.end() ? nullptr : &*row;
}
