/*
 * Holds the fixed table of peripheral protocols and the menu's captions and order, and answers
 * questions about them. The three lookups search the table from the top and return a pointer to
 * the matching row, or null; the rows are constants, so such a pointer stays good for the whole
 * run. PickSettings turns a row into the list of keys and values to write, by way of the window
 * controls that the row presets. It only builds that list: ProtocolId, the row's enabled states
 * and its fixIB cell are left to the caller.
 */
#include "ProtocolCatalogue.h"

#include <algorithm>
#include <utility>

// No row has the identifier 0, so FindProtocol gives null for this starting value.
std::uint8_t ProtocolId = 0;

namespace {
// In the last column off is a value, not an empty cell: it disables cbFixIB, while none leaves
// that control alone.
constexpr bool on = true, off = false;
// Converts to the empty state of whichever optional a column holds. It is not Parity::None, which
// is a real setting that a pick writes.
constexpr auto none = std::nullopt;
constexpr QzFormat noneOneStop{Parity::None, StopBits::One};
} // namespace

// 60 has a read side of its own: without it an adapter set to 60 would show no
// protocol, and the next Save would overwrite its protocol with ProtocolId.
constexpr std::array<ProtocolRow, 29> ProtocolCatalogue{{
    // id, group, caption, read-side name, enabled on a pick, enabled on a read
    //   (sePeriod, edAdr485, edAdrQz),
    //   then the preset: speed, parity, QZ format, interface, QZ address, RS-485 address, period (s), cbFixIB
    {2, 3, "Bar Code", "Bar Code", Enabled{off, off, off}, Enabled{off, off, off},
     9600, Parity::None, none, Port::RS232, 234, none, none, off},
    {3, 1, "Тензо М", "Tenzo-M", Enabled{on, on, on}, Enabled{on, on, on},
     9600, Parity::None, noneOneStop, Port::RS232, 234, none, none, none},
    {5, 3, "Внешний GPS", "Внешний GPS", Enabled{off, off, off}, Enabled{off, off, off},
     9600, Parity::None, none, Port::RS232, 254, none, none, off},
    {8, 1, "CAS 5010A", "CAS 5010A", Enabled{off, off, on}, Enabled{off, off, on},
     9600, Parity::None, noneOneStop, Port::RS232, 234, none, none, none},
    {17, 2, "Pressure Pro FlexIO", "Pressure Pro FlexIO", Enabled{on, off, off}, Enabled{on, off, off},
     9600, Parity::None, none, Port::RS232, 234, none, none, off},
    {18, 1, "MIDDLE", "MIDDLE", Enabled{off, off, on}, Enabled{off, off, on},
     9600, Parity::None, noneOneStop, Port::RS232, 234, none, none, none},
    {19, 1, "МИ ВДА", "МИ ВДА", Enabled{on, off, on}, Enabled{on, off, on},
     9600, Parity::None, noneOneStop, Port::RS232, 234, none, none, none},
    {24, 3, "Скиф", "Скиф", Enabled{off, off, off}, Enabled{off, off, off},
     9600, Parity::None, noneOneStop, Port::RS485, 1, 10, none, off},
    {25, 2, "TPMS613 New", "TPMS613 New", Enabled{off, off, off}, Enabled{off, off, off},
     9600, Parity::None, none, Port::RS232, 234, none, none, off},
    {27, 1, "НВТ-1Н", "НВТ-1Н", Enabled{off, off, on}, Enabled{off, off, on},
     9600, Parity::None, noneOneStop, Port::RS232, 234, none, none, none},
    {28, 1, "DIN GE", "DIN GE", Enabled{off, off, on}, Enabled{off, off, on},
     9600, Parity::None, noneOneStop, Port::RS232, 234, none, none, none},
    {29, 2, "InCar TPM", "Incar TPM", Enabled{on, off, off}, Enabled{on, off, off},
     9600, Parity::None, noneOneStop, Port::RS232, 234, none, none, off},
    {33, 1, "SMART F1", "SMART F1", Enabled{off, off, on}, Enabled{off, off, on},
     9600, Parity::None, noneOneStop, Port::RS232, 234, none, none, none},
    {34, 1, "A12 ESS", "A12 ESS", Enabled{off, off, on}, Enabled{off, off, on},
     9600, Parity::None, noneOneStop, Port::RS232, 234, none, none, none},
    {36, none, nullptr, "36", none, Enabled{on, off, off},
     none, none, none, none, none, none, none, none},
    {37, 1, "A9", "A9", Enabled{off, off, on}, Enabled{off, off, on},
     9600, Parity::None, noneOneStop, Port::RS232, 234, none, none, none},
    {42, 1, "RITENVES", "RITENVES", Enabled{on, on, on}, Enabled{on, on, on},
     9600, Parity::None, noneOneStop, Port::RS232, 234, none, none, none},
    {46, 3, "КМАЗС", "КМАЗС", Enabled{on, on, on}, Enabled{on, on, on},
     9600, Parity::Odd, none, Port::RS485, 234, 1, 10, off},
    {50, 3, "ATZ Tank", "ATZ Tank", Enabled{on, on, on}, Enabled{on, on, on},
     9600, Parity::None, noneOneStop, Port::RS232, 1, 10, none, off},
    {53, 1, "DG400", "DG400", Enabled{off, off, on}, Enabled{off, off, on},
     9600, Parity::None, noneOneStop, Port::RS232, 234, none, none, none},
    {54, 1, "XK3118", "XK3118", Enabled{off, off, on}, Enabled{off, off, on},
     9600, Parity::None, noneOneStop, Port::RS232, 234, none, none, none},
    {55, 3, "КЕДР", "КЕДР", Enabled{on, off, on}, Enabled{on, off, on},
     9600, Parity::None, noneOneStop, Port::RS485, 1, none, none, off},
    {56, none, nullptr, "56", none, Enabled{on, off, on},
     none, none, none, none, none, none, none, none},
    {57, 1, "DigiDevice", "DigiDevice", Enabled{on, on, on}, Enabled{on, on, on},
     38400, Parity::None, noneOneStop, Port::RS232, 234, none, none, none},
    {58, 1, "ВСП-4", "ВСП-4", Enabled{on, on, on}, Enabled{off, off, on},
     9600, Parity::None, noneOneStop, Port::RS232, 234, none, none, none},
    {59, 2, "EVA PRO", "EVA PRO", Enabled{on, on, off}, Enabled{on, on, off},
     9600, Parity::None, none, Port::RS485, 234, none, none, off},
    {60, 3, "СЭТ-1М", "СЭТ-1М", Enabled{on, on, on}, Enabled{on, on, on},
     9600, Parity::Odd, none, Port::RS485, 234, none, none, off},
    {61, 1, "НВТ-9", "НВТ-9", Enabled{off, off, on}, Enabled{off, off, on},
     9600, Parity::None, noneOneStop, Port::RS232, 234, none, none, none},
    {62, 1, "XK3118K5", "XK3118K5", Enabled{off, off, on}, Enabled{off, off, on},
     9600, Parity::None, noneOneStop, Port::RS485, 234, none, none, none},
}};
// Checked at compile time, so a mistyped speed in the table stops the build. Rows with no speed
// (36 and 56) pass.
static_assert(std::ranges::all_of(ProtocolCatalogue,
                                  [](const ProtocolRow &row) {
                                    return !row.speedExt || std::ranges::find(Speeds, *row.speedExt) != Speeds.end();
                                  }),
              "a preset's speed is one of the window's");

// Groups count from 1 and this array from 0, so group 1 has the caption at index 0.
const std::array<const char *, 3> MenuGroupCaptions{"Весовые терминалы", "Датчики давления в шинах", "Разное"};

// The 29 rows less 36 and 56, which have no group: 16 items of group 1, then 4 of group 2, then 7
// of group 3. A new row with a group needs its identifier here too, and the array size raised here
// and in the header; places left over would be filled with 0, which finds no row.
const std::array<std::uint8_t, 27> MenuOrder{3,  54, 57, 34, 42, 37, 28, 8,  58, 27, 61, 53, 62, 33,
                                             19, 18, 29, 17, 25, 59, 5,  55, 50, 24, 2,  60, 46};

// The parameter is wider than the table's 8-bit identifier, so nothing is cut off: 259 finds no
// row, where its low byte alone would have matched 3.
const ProtocolRow *FindProtocol(std::uint32_t id) {
  const auto row = std::ranges::find(ProtocolCatalogue, id, &ProtocolRow::id);
  return row == ProtocolCatalogue.end() ? nullptr : &*row;
}

const ProtocolRow *FindProtocolByCaption(std::string_view caption) {
  // The null test must come first: rows 36 and 56 have no caption, and comparing a null pointer
  // with a string_view is undefined.
  const auto row = std::ranges::find_if(
      ProtocolCatalogue, [caption](const ProtocolRow &row) { return row.caption && row.caption == caption; });
  return row == ProtocolCatalogue.end() ? nullptr : &*row;
}

const ProtocolRow *FindProtocolByName(std::string_view name) {
  // Captions of the whole table go before any read-side name. "InCar TPM" is found here, "Incar
  // TPM" only by the second search; both give row 29.
  if (const ProtocolRow *row = FindProtocolByCaption(name))
    return row;
  const auto row = std::ranges::find(ProtocolCatalogue, name, [](const ProtocolRow &row) {
    // There is no null test here, so every row must have a read-side name, even one that the menu
    // does not offer.
    return std::string_view(row.readName);
  });
  return row == ProtocolCatalogue.end() ? nullptr : &*row;
}

// For row 46 the controls get, in order: speed 9600, odd parity, one stop bit, port RS485, QZ
// address 234, period 10000, RS-485 address 1, protocol 46. Its QZ format is empty, so rgParityQz
// and rgStopQz are not touched.
std::vector<Setting> PickSettings(const ProtocolRow &row) {
  if (!row.onPick)
    return {};
  std::vector<std::pair<Control, std::uint32_t>> controls; // wire values
  // Takes enumerations and integers alike, and appends, so the order of the calls below is the
  // order of the result.
  auto set = [&controls](Control control, auto value) {
    controls.emplace_back(control, static_cast<std::uint32_t>(value));
  };
  if (row.speedExt)
    set(Control::cbSpeedExt, *row.speedExt);
  if (row.parity485)
    set(Control::rgParity485, *row.parity485);
  set(Control::rgStop485, StopBits::One);
  if (row.qzFormat) {
    set(Control::rgParityQz, row.qzFormat->parity);
    set(Control::rgStopQz, row.qzFormat->stop);
  }
  if (row.extInt)
    set(Control::rgExtInt, *row.extInt);
  if (row.adrQz)
    set(Control::edAdrQz, *row.adrQz);
  // A row with a poll period sets its RS-485 address after the period.
  if (row.period)
    set(Control::sePeriod, static_cast<std::uint32_t>(*row.period) * 1000);
  if (row.adr485)
    set(Control::edAdr485, *row.adr485);
  set(Control::edProtocol, row.id);

  std::vector<Setting> settings;
  // Controls form the outer loop to keep the pick's order; keys fed by the same control follow in
  // the order of Parameters. With row 57, cbSpeedExt gives 38400 to both SPEEDRS485 and
  // SPEEDRS232. A control that no parameter is written from adds nothing.
  for (const auto &[control, value] : controls)
    for (const Parameter &parameter : Parameters)
      if (parameter.writtenFrom == control)
        settings.push_back({&parameter, value});
  return settings;
}
