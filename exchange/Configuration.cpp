/*
 * Moves the adapter's configuration between its console commands and the window's controls, one
 * row of Parameters per exchange. Reading walks ReadOrder: a query goes out, its reply is parsed,
 * and an accepted value is turned into what its control displays. Writing has two stages: the
 * controls are first turned into a plan of values, then the plan is sent, followed by the save
 * command. Settings point to their rows and answers are stored by row number, so a later read can
 * be compared with what was written.
 */
#include "Configuration.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "AdapterText.h"
#include "Exchange.h"

namespace {

std::u16string Decimal(std::uint32_t value) {
  const std::string digits = std::to_string(value);
  return {digits.begin(), digits.end()};
}

// The result doubles as the combo box index, so the box must list its speeds in the order of
// Speeds; -1 means the speed is not offered.
int SpeedItem(std::uint32_t speed) {
  const auto found = std::find(Speeds.begin(), Speeds.end(), speed);
  return found == Speeds.end() ? -1 : static_cast<int>(found - Speeds.begin());
}

// The value a set command carries, taken from its control. The speed holder
// keeps the last speed sent when a speed box has no selection.
std::uint32_t ValueToSend(const ConfigurationControls &controls, const Parameter &parameter,
                          std::uint8_t protocolId, std::uint32_t &speedHolder) {
  const Control control = parameter.writtenFrom;
  switch (parameter.encoding) {
  case Encoding::Speed:
    // The holder carries over from row to row: with a speed picked in cbSpeedExt and none in
    // cbSpeedQz, SPEEDRS485QZ goes out with the speed of SPEEDRS485, the row before it in
    // WriteOrder.
    if (const int item = controls.ItemIndex(control); item >= 0 && item < static_cast<int>(Speeds.size()))
      speedHolder = Speeds[static_cast<std::size_t>(item)];
    return speedHolder;
  case Encoding::Item:
    return static_cast<std::uint32_t>(controls.ItemIndex(control)); // none selected: 4294967295
  case Encoding::Period:
    // The control counts seconds, the command milliseconds: 5 becomes 5000.
    return static_cast<std::uint32_t>(controls.Value(control)) * 1000;
  case Encoding::Address:
    return static_cast<std::uint32_t>(StrToInt(controls.Text(control)));
  case Encoding::Flag:
    return controls.Checked(control) ? 1 : 0;
  case Encoding::Protocol:
    return protocolId;
  case Encoding::Serial:
  case Encoding::Firmware:
  case Encoding::Save:
    break;
  }
  return 0;
}

} // namespace

void ShowValue(ConfigurationControls &controls, const Parameter &parameter, std::uint32_t v, std::uint8_t &protocolId) {
  const Control control = parameter.shownIn;
  switch (parameter.encoding) {
  case Encoding::Serial:
    controls.SetCaption(control, Decimal(v));
    break;
  case Encoding::Speed:
    if (const int item = SpeedItem(v); item >= 0)
      controls.SetItemIndex(control, item);
    break;
  case Encoding::Item:
    if (v < parameter.items)
      controls.SetItemIndex(control, static_cast<int>(v));
    break;
  case Encoding::Period:
    // Part seconds are dropped, so 5999 is handed over as 5.
    controls.SetValue(control, static_cast<int>(v / 1000)); // the spin edit brings it into range
    break;
  case Encoding::Address:
    if (v < 256)
      controls.SetText(control, Decimal(v));
    break;
  case Encoding::Flag:
    controls.SetChecked(control, v != 0);
    break;
  case Encoding::Protocol:
    controls.ApplyReportedProtocol(v, protocolId);
    break;
  case Encoding::Firmware:
  case Encoding::Save:
    break;
  }
}

// Needs a row with a set format, which SNUMBER and FWVERSION do not have.
std::string SetCommand(const Parameter &parameter, std::uint32_t value) {
  char command[128];
  if (parameter.encoding == Encoding::Save)
    return parameter.setFormat;
  // The set formats are the dictionary's own constants: "%u", or "%d" for
  // SPEEDRS232, which gives the same digits for every speed offered.
  std::snprintf(command, sizeof command, parameter.setFormat, value);
  return command;
}

// Built by appending: GCC 12 takes "'" + std::string for an overlapping copy
// (-Wrestrict) in optimised builds.
static std::string ConversionMessage(const std::u16string &text) {
  std::string message = "'";
  message += Utf8(text);
  message += "' is not a valid integer value";
  return message;
}

ConversionError::ConversionError(const std::u16string &text)
    : std::runtime_error(ConversionMessage(text)) {}

std::int32_t StrToInt(const std::u16string &text) {
  std::size_t at = 0;
  while (at < text.size() && text[at] == u' ')
    ++at;
  const bool negative = at < text.size() && text[at] == u'-';
  if (at < text.size() && (text[at] == u'-' || text[at] == u'+'))
    ++at;
  // Catches empty text, blanks alone and a lone sign, which would otherwise come out as 0.
  if (at == text.size())
    throw ConversionError(text);
  std::int64_t magnitude = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < u'0' || text[at] > u'9')
      throw ConversionError(text);
    magnitude = magnitude * 10 + (text[at] - u'0');
    // Checked after each digit, so the 64-bit magnitude cannot overflow however long the text is.
    // The extra 1 admits 2147483648, needed for -2147483648; without a minus sign the test after
    // the loop refuses it.
    if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1)
      throw ConversionError(text);
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max())
    throw ConversionError(text);
  return static_cast<std::int32_t>(value);
}

ReadBack ReadConfiguration(ConfigurationControls &controls, std::uint8_t &protocolId) {
  ReadBack read;
  for (const std::uint8_t row : ReadOrder) {
    const Parameter &parameter = Parameters[row];
    const std::string reply = Exchange(parameter.query);
    read.answered = read.answered || !reply.empty();
    if (parameter.encoding == Encoding::Firmware) {
      read.firmware = FirmwareText(reply);
      controls.SetCaption(parameter.shownIn, read.firmware);
      continue;
    }
    // Stored whether or not a control shows it, so that Differences can also compare rows such as
    // SPEEDRS232.
    read.values[row] = ParseAnswer(reply, parameter.key);
    if (read.values[row] && parameter.shownIn != Control::None)
      ShowValue(controls, parameter, *read.values[row], protocolId);
  }
  return read;
}

Written WriteConfiguration(const ConfigurationControls &controls, const std::uint8_t &protocolId) {
  Written written;
  WriteConfiguration(controls, protocolId, written);
  return written;
}

Planned PlanConfiguration(const ConfigurationControls &controls, std::uint8_t protocolId) {
  Planned planned;
  std::uint32_t speedHolder = 0; // no speed chosen yet: 0, which an adapter refuses
  try {
    for (const std::uint8_t row : WriteOrder)
      if (const Parameter &parameter = Parameters[row]; parameter.encoding != Encoding::Save)
        planned.settings.push_back({&parameter, ValueToSend(controls, parameter, protocolId, speedHolder)});
  } catch (const ConversionError &error) {
    // The settings gathered so far stay in the plan: bad text in edAdr485 stops it at ADRRS485,
    // the thirteenth row, leaving twelve.
    planned.error = error;
  }
  return planned;
}

void WriteConfiguration(const ConfigurationControls &controls, const std::uint8_t &protocolId, Written &written) {
  WriteConfiguration(PlanConfiguration(controls, protocolId), written);
}

void WriteConfiguration(const Planned &planned, Written &written) {
  for (const Setting &setting : planned.settings) {
    Exchange(SetCommand(*setting.parameter, setting.value));
    written.settings.push_back(setting);
  }
  // Thrown after the earlier settings went out but before the save, so an incomplete set is not
  // followed by SAVECFG.
  if (planned.error)
    throw *planned.error;
  const Parameter &save = *FindParameter("SAVECFG");
  written.saved = ParseAnswer(Exchange(SetCommand(save, 1)), save.key);
}

std::vector<Difference> Differences(const std::vector<Setting> &written, const Answers &readBack) {
  std::vector<Difference> differences;
  for (const Setting &setting : written) {
    // The row number is the pointer's distance from the start of Parameters, so a setting must
    // point into that array, not at a copy of a row.
    const auto row = static_cast<std::uint8_t>(setting.parameter - Parameters.data());
    const bool asked = std::find(ReadOrder.begin(), ReadOrder.end(), row) != ReadOrder.end();
    // An empty optional is unequal to any number, so a setting that got no answer is reported too.
    if (asked && readBack[row] != setting.value)
      differences.push_back({setting.parameter, setting.value, readBack[row]});
  }
  return differences;
}
