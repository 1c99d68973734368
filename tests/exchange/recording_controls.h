// recording_controls.h - the window's controls as the configuration exchange
// sees them: what a test puts in them, and a log of every change made.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "AdapterText.h"
#include "Configuration.h"

namespace zemo::test {

inline const char *ControlName(Control control) {
  static const std::map<Control, const char *> names{
      {Control::pSn, "pSn"},           {Control::pFw, "pFw"},
      {Control::cbSpeedExt, "cbSpeedExt"}, {Control::cbSpeedQz, "cbSpeedQz"},
      {Control::rgParity485, "rgParity485"}, {Control::rgParityQz, "rgParityQz"},
      {Control::rgStop485, "rgStop485"}, {Control::rgStopQz, "rgStopQz"},
      {Control::sePeriod, "sePeriod"}, {Control::rgExtInt, "rgExtInt"},
      {Control::edAdr485, "edAdr485"}, {Control::edAdrQz, "edAdrQz"},
      {Control::cbFixIB, "cbFixIB"},   {Control::edProtocol, "edProtocol"}};
  const auto found = names.find(control);
  return found == names.end() ? "None" : found->second;
}

class RecordingControls : public ConfigurationControls {
public:
  // What the controls hold; read by the exchange, never changed by it.
  std::map<Control, int> items;
  std::map<Control, std::u16string> texts;
  int period = 1;
  bool fixIB = false;

  // Every change, as "control=value" (UTF-8).
  std::vector<std::string> log;

  void SetItemIndex(Control c, int index) override { Record(c, std::to_string(index)); }
  int ItemIndex(Control c) const override {
    const auto found = items.find(c);
    return found == items.end() ? -1 : found->second;
  }
  void SetCaption(Control c, const std::u16string &caption) override { Record(c, Utf8(caption)); }
  void SetText(Control c, const std::u16string &text) override { Record(c, Utf8(text)); }
  std::u16string Text(Control c) const override {
    const auto found = texts.find(c);
    return found == texts.end() ? std::u16string() : found->second;
  }
  // A spin edit brings what it is given into 1..600.
  void SetValue(Control c, int value) override { Record(c, std::to_string(value < 1 ? 1 : value > 600 ? 600 : value)); }
  int Value(Control) const override { return period; }
  void SetChecked(Control c, bool checked) override { Record(c, checked ? "checked" : "unchecked"); }
  bool Checked(Control) const override { return fixIB; }
  void ApplyReportedProtocol(std::uint32_t reported, std::uint8_t &) override {
    Record(Control::edProtocol, std::to_string(reported));
  }

private:
  void Record(Control c, const std::string &value) { log.push_back(std::string(ControlName(c)) + "=" + value); }
};

} // namespace zemo::test
