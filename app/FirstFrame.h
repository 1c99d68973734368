#pragma once

#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <cstdio>

// An opt-in report for the start-up benchmark: with ZEMO_REPORT_FIRST_FRAME
// set, prints a line ("first frame" unless told otherwise) on standard output
// once the window's next paint has gone to the screen. Without it nothing is
// watched.
class FirstFrameReport : public QObject {
public:
  static void Watch(QWidget &window, const char *line = "first frame") {
    if (qEnvironmentVariableIsSet("ZEMO_REPORT_FIRST_FRAME"))
      window.installEventFilter(new FirstFrameReport(&window, line));
  }

protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Paint) {
      watched->removeEventFilter(this);
      // The painted window is flushed to the screen before the loop runs
      // its next timer.
      QTimer::singleShot(0, this, [this] {
        std::puts(m_line);
        std::fflush(stdout);
        deleteLater();
      });
    }
    return false;
  }

private:
  FirstFrameReport(QObject *owner, const char *line) : QObject(owner), m_line(line) {}
  const char *m_line;
};
