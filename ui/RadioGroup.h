#pragma once

#include <QGroupBox>
#include <QList>

class QRadioButton;

// A captioned group of mutually exclusive radio buttons addressed by item
// index, as the adapter encodes parity, stop bits and the active port. Unlike
// plain exclusive buttons it can show "no item selected" (index -1), which is
// how every group starts.
class RadioGroup : public QGroupBox {
  Q_OBJECT
public:
  explicit RadioGroup(QWidget *parent = nullptr);

  int itemIndex() const;              // -1 when no item is selected
  void setItemIndex(int index);       // out of range selects nothing
  QList<QRadioButton *> items() const; // in the order they were created
};
