#include "WindowKeys.h"

#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QTextEdit>

#include "BlockingSequence.h"
#include "ErrorDisplay.h"
#include "Transport.h"

namespace {
bool IsReturnKey(const QKeyEvent &press) {
  return press.key() == Qt::Key_Return || press.key() == Qt::Key_Enter;
}
// The modifiers that change what a key means (the keypad's does not).
Qt::KeyboardModifiers Modifiers(const QKeyEvent &press) { return press.modifiers() & ~Qt::KeypadModifier; }
} // namespace

ConsoleKeys::ConsoleKeys(QTextEdit *console, Handler handler)
    : QObject(console), m_console(console), m_handler(std::move(handler)) {
  console->installEventFilter(this);
}

bool ConsoleKeys::eventFilter(QObject *watched, QEvent *event) {
  if (watched != m_console || event->type() != QEvent::KeyPress)
    return false;
  return KeyPress(*static_cast<QKeyEvent *>(event));
}

bool ConsoleKeys::KeyPress(const QKeyEvent &press) {
  if (m_forwardingKey)
    return false;
  const Qt::KeyboardModifiers modifiers = Modifiers(press);
  char16_t key = press.text().isEmpty() ? 0 : press.text().at(0).unicode();
  if (IsReturnKey(press))
    key = modifiers == Qt::NoModifier || modifiers == Qt::ShiftModifier ? kEnterKey
          : modifiers == Qt::ControlModifier                             ? kLineFeed
                                                                         : 0;
  // Enter with an adapter open is an exchange, which holds the window. The
  // console handles the key within it, so that its line break and its
  // scrolling are done before the user's input of meanwhile is dropped.
  std::optional<BlockingSequence> exchange;
  if (key == kEnterKey && DeviceHandle != 0)
    exchange.emplace(BlockingSequence::Cursor::Unchanged);
  if (key != 0)
    ErrorDisplay::Guarded([this, &key] { m_handler(key); });
  const bool shiftEnter = IsReturnKey(press) && modifiers == Qt::ShiftModifier;
  if (!exchange && !shiftEnter)
    return false; // the key goes on to the console
  // Shift+Enter breaks the line as Enter does: a soft break would make two
  // lines on screen of what is sent as one.
  QKeyEvent plain(press.type(), press.key(), press.modifiers() & ~Qt::ShiftModifier, press.text(),
                  press.isAutoRepeat(), press.count());
  m_forwardingKey = true;
  QCoreApplication::sendEvent(m_console, &plain);
  m_forwardingKey = false;
  return true;
}

ButtonEnterKeys::ButtonEnterKeys(QObject *owner, std::initializer_list<QPushButton *> buttons) : QObject(owner) {
  for (QPushButton *button : buttons)
    button->installEventFilter(this);
}

bool ButtonEnterKeys::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() != QEvent::KeyPress)
    return false;
  const auto &press = *static_cast<QKeyEvent *>(event);
  auto *button = qobject_cast<QPushButton *>(watched);
  if (!button || !IsReturnKey(press) || Modifiers(press) != Qt::NoModifier)
    return false;
  if (!press.isAutoRepeat())
    button->click();
  return true;
}
