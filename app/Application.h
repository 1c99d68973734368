#pragma once

#include <QApplication>
#include <QMessageBox>
#include <utility>

// The application object: owns the event loop and shows, in an error box,
// any exception that escapes one of the tool's handlers, after which the loop
// goes on. Exceptions must not travel through Qt's event dispatch: every
// handler that Qt calls is run through Guarded, which stops them there.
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

  // Shows the exception being handled (inside a catch block).
  static void ShowCurrentException() noexcept;

  // Runs `handler` where Qt calls it; what it throws ends in the error box.
  template <class Handler> static void Guarded(Handler &&handler) noexcept {
    try {
      handler();
    } catch (...) {
      ShowCurrentException();
    }
  }

  // A slot that runs `handler` guarded, for connect().
  template <class Handler> static auto Guard(Handler handler) {
    return [handler = std::move(handler)]() mutable { Guarded(handler); };
  }
};
