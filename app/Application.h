#pragma once

#include <QApplication>

#include "ErrorDisplay.h"

// The application object: owns the event loop, and is the default error
// display (ErrorDisplay.h) that shows any exception escaping one of the
// tool's handlers in an error box.
class TApplication : public QApplication, public ErrorDisplay {
  Q_OBJECT
public:
  TApplication(int &argc, char **argv);
};
