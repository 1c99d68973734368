// The start-up benchmark's baseline: the least a Qt Widgets window costs. One
// label, so that fonts are loaded as in any window; its first frame reported
// as zemo-conf reports its own.
#include <QApplication>
#include <QLabel>

#include "FirstFrame.h"

int main(int argc, char **argv) {
  QApplication application(argc, argv);
  QLabel label(QStringLiteral("ZEMO"));
  FirstFrameReport::Watch(label);
  label.show();
  return application.exec();
}
