#pragma once

#include <QMessageBox>
#include <QString>
#include <utility>

// The application's default error display: any exception that escapes one of
// the tool's handlers is shown in an error box, after which the loop goes on.
// Exceptions must not travel through Qt's event dispatch: every handler that
// Qt calls is run through Guarded, which stops them there. The window's
// handlers use it here; the application object (app/) is one.
class ErrorDisplay {
public:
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
