/*
 * Carries out the configuration exchange's control operations on the form's widgets. The setters
 * and getters have Widget() find the widget and cast it to the kind they handle; if there is none,
 * or it is of another kind, a setter does nothing and a getter returns -1, empty text, 0 or false.
 * No values are kept here, so a getter reads what the widget holds at that moment.
 * ApplyReportedProtocol skips the lookup and goes straight to the form.
 */
#include "WindowControls.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include "RadioGroup.h"
#include "ZEMOConf.h"

QWidget *WindowControls::Widget(Control control) const {
  switch (control) {
  case Control::pSn: return m_form.pSn;
  case Control::pFw: return m_form.pFw;
  case Control::cbSpeedExt: return m_form.cbSpeedExt;
  case Control::cbSpeedQz: return m_form.cbSpeedQz;
  case Control::rgParity485: return m_form.rgParity485;
  case Control::rgParityQz: return m_form.rgParityQz;
  case Control::rgStop485: return m_form.rgStop485;
  case Control::rgStopQz: return m_form.rgStopQz;
  case Control::sePeriod: return m_form.sePeriod;
  case Control::rgExtInt: return m_form.rgExtInt;
  case Control::edAdr485: return m_form.edAdr485;
  case Control::edAdrQz: return m_form.edAdrQz;
  case Control::cbFixIB: return m_form.cbFixIB;
  case Control::edProtocol: return m_form.edProtocol;
  case Control::None: break;
  }
  // The callers need no null check of their own, as qobject_cast turns null into null.
  return nullptr;
}

// An index of -1 clears the selection in a combo box and a radio group alike.
void WindowControls::SetItemIndex(Control control, int index) {
  QWidget *widget = Widget(control);
  if (auto *box = qobject_cast<QComboBox *>(widget))
    box->setCurrentIndex(index);
  else if (auto *group = qobject_cast<RadioGroup *>(widget))
    group->setItemIndex(index);
}

// A result of -1 means either that nothing is selected or that the control has no items to select.
int WindowControls::ItemIndex(Control control) const {
  QWidget *widget = Widget(control);
  if (auto *box = qobject_cast<QComboBox *>(widget))
    return box->currentIndex();
  if (auto *group = qobject_cast<RadioGroup *>(widget))
    return group->itemIndex();
  return -1;
}

void WindowControls::SetCaption(Control control, const std::u16string &caption) {
  if (auto *panel = qobject_cast<QLabel *>(Widget(control)))
    panel->setText(QString::fromStdU16String(caption));
}

void WindowControls::SetText(Control control, const std::u16string &text) {
  if (auto *edit = qobject_cast<QLineEdit *>(Widget(control)))
    edit->setText(QString::fromStdU16String(text));
}

std::u16string WindowControls::Text(Control control) const {
  if (auto *edit = qobject_cast<QLineEdit *>(Widget(control)))
    return edit->text().toStdU16String();
  return {};
}

void WindowControls::SetValue(Control control, int value) {
  if (auto *spin = qobject_cast<QSpinBox *>(Widget(control)))
    spin->setValue(value); // brought into the spin edit's range
}

// Reads the digits in the field, without prefix or suffix, and not the spin box's stored value. If
// the range were 1 to 60, "75" would give 60, while an empty field, or a number too long for an
// int, would give 1.
int WindowControls::Value(Control control) const {
  auto *spin = qobject_cast<QSpinBox *>(Widget(control));
  if (!spin)
    return 0;
  bool number = false;
  const int value = spin->cleanText().toInt(&number);
  return number ? std::clamp(value, spin->minimum(), spin->maximum()) : spin->minimum();
}

void WindowControls::SetChecked(Control control, bool checked) {
  if (auto *box = qobject_cast<QCheckBox *>(Widget(control)))
    box->setChecked(checked);
}

bool WindowControls::Checked(Control control) const {
  auto *box = qobject_cast<QCheckBox *>(Widget(control));
  return box && box->isChecked();
}

void WindowControls::ApplyReportedProtocol(std::uint32_t reported, std::uint8_t &protocolId) {
  m_form.ApplyReportedProtocol(reported, protocolId);
}
