#pragma once

#include <QApplication>
#include <QMessageBox>

// The application object: owns the event loop and is the one place that
// turns an exception escaping an event handler into an error box, after
// which the loop goes on.
class TApplication : public QApplication {
  Q_OBJECT
public:
  TApplication(int &argc, char **argv);

  // The title of the tool's own boxes ("ZEMO").
  static QString Title();

  // Shows the message in an error box titled Title(), ending it with a full
  // stop as the class library's default error display does.
  static void ShowException(const QString &message);

  // A modal box with an OK button only.
  static void MessageBox(const QString &text, const QString &caption, QMessageBox::Icon icon);

  bool notify(QObject *receiver, QEvent *event) override;
};
