#include "BlockingSequence.h"

#include <QApplication>
#include <QEvent>

namespace {

// The user's doing: pointer, keys, wheel, touch, pen, shortcuts, menus and
// drops. Releases pass: one whose press was dropped does nothing, and one
// whose press came before the sequence ends what Qt has begun (a control
// pressed keeps the mouse until its release reaches it).
bool IsUserInput(QEvent::Type type) {
  switch (type) {
  case QEvent::MouseButtonPress:
  case QEvent::MouseButtonDblClick:
  case QEvent::MouseMove:
  case QEvent::NonClientAreaMouseButtonPress:
  case QEvent::NonClientAreaMouseButtonDblClick:
  case QEvent::NonClientAreaMouseMove:
  case QEvent::Wheel:
  case QEvent::KeyPress:
  case QEvent::ShortcutOverride:
  case QEvent::Shortcut:
  case QEvent::InputMethod:
  case QEvent::ContextMenu:
  case QEvent::TouchBegin:
  case QEvent::TouchUpdate:
  case QEvent::TouchEnd:
  case QEvent::TouchCancel:
  case QEvent::TabletPress:
  case QEvent::TabletMove:
  case QEvent::TabletRelease:
  case QEvent::NativeGesture:
  case QEvent::Gesture:
  case QEvent::DragEnter:
  case QEvent::DragMove:
  case QEvent::Drop:
    return true;
  default:
    return false;
  }
}

// Drops the user's input to every object of the application while it lives.
class InputDrop : public QObject {
public:
  InputDrop() { QCoreApplication::instance()->installEventFilter(this); }
  ~InputDrop() override { QCoreApplication::instance()->removeEventFilter(this); }

protected:
  bool eventFilter(QObject *, QEvent *event) override { return IsUserInput(event->type()); }
};

} // namespace

BlockingSequence::BlockingSequence(Cursor cursor) : m_waitCursor(cursor == Cursor::Wait) {
  if (m_waitCursor)
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

// Runs while the sequence's own exception may be on its way to the
// handler's guard, so nothing may leave it.
BlockingSequence::~BlockingSequence() {
  try {
    InputDrop drop;
    // Delivers what the loop has pending, then, where the window system
    // keeps a connection of its own (X), makes a round trip on it so that
    // input given up to now has come in, and delivers that too.
    QGuiApplication::sync();
  } catch (...) {
  }
  if (m_waitCursor)
    QApplication::restoreOverrideCursor();
}
