#pragma once

#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <cstdio>

// An opt-in report for the start-up benchmark: with ZEMO_REPORT_FIRST_FRAME
// set, prints "first frame" on standard output once the window's first paint
// has gone to the screen. Without it nothing is watched.
class FirstFrameReport : public QObject {
public:
  static void Watch(QWidget &window) {
    if (qEnvironmentVariableIsSet("ZEMO_REPORT_FIRST_FRAME"))
      window.installEventFilter(new FirstFrameReport(&window));
  }

protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Paint) {
      watched->removeEventFilter(this);
      // The painted window is flushed to the screen before the loop runs
      // its next timer.
      QTimer::singleShot(0, this, [] {
        std::puts("first frame");
        std::fflush(stdout);
      });
    }
    return false;
  }

private:
  explicit FirstFrameReport(QObject *owner) : QObject(owner) {}
};
