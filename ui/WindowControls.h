#pragma once

#include <cstdint>
#include <string>

#include "Configuration.h"

class QWidget;
class TForm1;

// The form's controls as the configuration exchange sees them: the narrow
// set of control operations that reading and writing the configuration use
// (Configuration.h), each on the control that shows a parameter.
class WindowControls final : public ConfigurationControls {
public:
  explicit WindowControls(TForm1 &form) : m_form(form) {}

  void SetItemIndex(Control control, int index) override;
  int ItemIndex(Control control) const override;
  void SetCaption(Control control, const std::u16string &caption) override;
  void SetText(Control control, const std::u16string &text) override;
  std::u16string Text(Control control) const override;
  void SetValue(Control control, int value) override;
  int Value(Control control) const override;
  void SetChecked(Control control, bool checked) override;
  bool Checked(Control control) const override;
  // The form shows it, as the protocol catalogue says.
  void ApplyReportedProtocol(std::uint32_t reported, std::uint8_t &protocolId) override;

private:
  QWidget *Widget(Control control) const;

  TForm1 &m_form;
};
