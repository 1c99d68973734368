#pragma once
// Reading the adapter's whole configuration into the window, and writing the
// window's settings back and saving them: nineteen exchanges each, driven by
// the parameter dictionary.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Dictionary.h"

// The control operations the configuration needs of the window. Item
// indexes are -1 when nothing is selected.
class ConfigurationControls {
public:
  virtual void SetItemIndex(Control control, int index) = 0; // combo box or radio group
  virtual int ItemIndex(Control control) const = 0;
  virtual void SetCaption(Control control, const std::u16string &caption) = 0; // panel
  virtual void SetText(Control control, const std::u16string &text) = 0;       // edit
  virtual std::u16string Text(Control control) const = 0;
  virtual void SetValue(Control control, int value) = 0; // spin edit: brought into its range
  // The spin edit's value: its minimum when its text is not a whole number.
  virtual int Value(Control control) const = 0;
  virtual void SetChecked(Control control, bool checked) = 0;
  virtual bool Checked(Control control) const = 0;
  // Shows a protocol the adapter reports, when the catalogue knows it: its
  // name, the enabled states, and `protocolId` takes it. Otherwise nothing.
  virtual void ApplyReportedProtocol(std::uint32_t reported, std::uint8_t &protocolId) = 0;

protected:
  ~ConfigurationControls() = default;
};

// The class library's strict conversion failed: the text is not a signed
// 32-bit whole number. The message is "'<text>' is not a valid integer value".
class ConversionError : public std::runtime_error {
public:
  explicit ConversionError(const std::u16string &text);
};

// Leading blanks, an optional sign and decimal digits, within the signed
// 32-bit range.
std::int32_t StrToInt(const std::u16string &text);

// The set command of `parameter` carrying `value` (the fixed text for SAVECFG).
std::string SetCommand(const Parameter &parameter, std::uint32_t value);

// Applies one value, as the adapter reports it, to the control that shows
// `parameter` when the value is one the control can show; otherwise, and for
// a parameter shown nowhere, nothing changes. A protocol goes through
// ApplyReportedProtocol.
void ShowValue(ConfigurationControls &controls, const Parameter &parameter, std::uint32_t value,
               std::uint8_t &protocolId);

// What the adapter gave for each key, by Parameters row; empty where it gave
// no value or was not asked.
using Answers = std::array<std::optional<std::uint32_t>, Parameters.size()>;

struct ReadBack {
  Answers values;
  std::u16string firmware; // the firmware text, as the panel shows it
  bool answered = false;   // some query got a reply at all
};

// Asks for the nineteen keys of ReadOrder in order; each accepted, in-range
// answer is applied to its control, anything else leaves it unchanged. The
// firmware panel is always set. Returns the value of every accepted answer,
// shown or not.
ReadBack ReadConfiguration(ConfigurationControls &controls, std::uint8_t &protocolId);

struct Written {
  std::vector<Setting> settings;    // in sending order
  std::optional<std::uint32_t> saved; // the value of the answer to "SAVECFG=1;"
};

// What a Save is to send, as the controls give it, before anything is sent:
// the eighteen settings in sending order, or those before an address whose
// text is not a whole number, with that error.
struct Planned {
  std::vector<Setting> settings;
  std::optional<ConversionError> error;
};
Planned PlanConfiguration(const ConfigurationControls &controls, std::uint8_t protocolId);

// Sends the eighteen settings and "SAVECFG=1;". Only the save's answer is
// examined, and only after it was sent. Throws ConversionError at an address
// whose text is not a whole number; the rows before it have been sent, none
// after.
Written WriteConfiguration(const ConfigurationControls &controls, const std::uint8_t &protocolId);
// The same into `written`, filled as each row goes out: after a
// ConversionError it holds the settings sent before it.
void WriteConfiguration(const ConfigurationControls &controls, const std::uint8_t &protocolId, Written &written);
// The same of a plan made before.
void WriteConfiguration(const Planned &planned, Written &written);

// A setting that did not read back as it was written.
struct Difference {
  const Parameter *parameter;
  std::uint32_t written;
  std::optional<std::uint32_t> readBack; // empty: no value came
};

// The settings of `written` that ReadConfiguration asks for (all but
// PROTOCOL232) whose value in `readBack` differs from the one written, in the
// order of `written`.
std::vector<Difference> Differences(const std::vector<Setting> &written, const Answers &readBack);
