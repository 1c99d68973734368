// show_form.h - showing the window as the loop does, and waiting for its
// show handler: the window connects to its adapter once it has been drawn;
// the lines of its console.
#pragma once

#include <QSignalSpy>
#include <QStringList>
#include <QTextEdit>

#include "ZEMOConf.h"

// Shows `form` and waits until its show handler has run to its end; false
// when that did not happen within a minute (a silent adapter's read takes
// about ten seconds).
inline bool ShowAndWait(TForm1 &form) {
  QSignalSpy handled(&form, &TForm1::ShowHandled);
  form.show();
  return handled.wait(60000);
}

// The console's lines, as a classic edit control lists them.
inline QStringList consoleLines(const TForm1 &form) {
  QStringList lines = form.REDbg->toPlainText().split('\n');
  lines.removeLast(); // the empty paragraph after the last line break
  return lines;
}
