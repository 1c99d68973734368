#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <vector>

// Answers every message box the window opens, as a user pressing OK would,
// and keeps what each one said.
class BoxWatcher : public QObject {
public:
  struct Box {
    QString caption;
    QString text;
    QMessageBox::Icon icon;
  };

  BoxWatcher() {
    m_timer.setInterval(5);
    connect(&m_timer, &QTimer::timeout, this, [this] {
      if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
        m_boxes.push_back({box->windowTitle(), box->text(), box->icon()});
        box->accept();
      }
    });
    m_timer.start();
  }

  const std::vector<Box> &boxes() const { return m_boxes; }

private:
  QTimer m_timer;
  std::vector<Box> m_boxes;
};
