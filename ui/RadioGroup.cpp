#include "RadioGroup.h"

#include <QRadioButton>

RadioGroup::RadioGroup(QWidget *parent) : QGroupBox(parent) {}

QList<QRadioButton *> RadioGroup::items() const {
  return findChildren<QRadioButton *>(QString(), Qt::FindDirectChildrenOnly);
}

int RadioGroup::itemIndex() const {
  const auto buttons = items();
  for (int i = 0; i < buttons.size(); ++i)
    if (buttons[i]->isChecked())
      return i;
  return -1;
}

void RadioGroup::setItemIndex(int index) {
  // Auto-exclusive buttons refuse to be unchecked one by one; lift the rule
  // while the selection is rewritten.
  for (QRadioButton *button : items())
    button->setAutoExclusive(false);
  const auto buttons = items();
  for (int i = 0; i < buttons.size(); ++i)
    buttons[i]->setChecked(i == index);
  for (QRadioButton *button : buttons)
    button->setAutoExclusive(true);
}
