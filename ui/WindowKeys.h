#pragma once

#include <QObject>
#include <functional>
#include <initializer_list>

class QKeyEvent;
class QPushButton;
class QTextEdit;

// The console's key presses reach the form's key-press handler before the
// console handles them itself: Enter sends line 0 before its own line break
// is inserted. The handler gets the character a key types: Enter and
// Shift+Enter 13, Ctrl+Enter 10.
class ConsoleKeys : public QObject {
public:
  static constexpr char16_t kEnterKey = 13;
  static constexpr char16_t kLineFeed = 10; // what Ctrl+Enter types
  using Handler = std::function<void(char16_t &key)>;

  // Watches `console`'s keys, for as long as the console lives.
  ConsoleKeys(QTextEdit *console, Handler handler);

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  bool KeyPress(const QKeyEvent &press);

  QTextEdit *m_console;
  Handler m_handler;
  bool m_forwardingKey = false; // a key the console handles as another
};

// Enter on a focused push button clicks it, as Space does; once per press.
class ButtonEnterKeys : public QObject {
public:
  // Watches the buttons' keys, for as long as `owner` lives.
  ButtonEnterKeys(QObject *owner, std::initializer_list<QPushButton *> buttons);

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
};
