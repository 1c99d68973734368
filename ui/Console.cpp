#include "Console.h"

#include <QAbstractTextDocumentLayout>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <cmath>

namespace Console {

namespace {

// Scrolls the console as little as brings the whole of `line` into view; the
// caret stays where it is.
void ScrollIntoView(QTextEdit *console, const QTextBlock &line) {
  if (!line.isValid())
    return; // the user has removed it meanwhile
  const QRectF rect = console->document()->documentLayout()->blockBoundingRect(line);
  QScrollBar *bar = console->verticalScrollBar();
  const int height = console->viewport()->height();
  const int top = static_cast<int>(std::floor(rect.top()));
  const int bottom = static_cast<int>(std::ceil(rect.bottom()));
  if (bottom > bar->value() + height)
    bar->setValue(bottom - height);
  if (top < bar->value())
    bar->setValue(top);
}

} // namespace

void AppendLine(QTextEdit *console, const QString &line) {
  // The user's caret and selection stay where they were, also at the very
  // end, where the new line goes: a key being handled (Enter in the
  // console) acts there afterwards. Text is only added after them.
  const QTextCursor before = console->textCursor();
  const int anchor = before.anchor(), position = before.position();
  QTextCursor cursor(console->document());
  cursor.movePosition(QTextCursor::End);
  // Text typed without a final line break is a line of its own: close it first.
  if (!cursor.block().text().isEmpty())
    cursor.insertBlock();
  cursor.insertText(line);
  cursor.insertBlock();
  const QTextBlock appended = cursor.block().previous();
  QTextCursor caret(console->document());
  caret.setPosition(anchor);
  caret.setPosition(position, QTextCursor::KeepAnchor);
  console->setTextCursor(caret);
  // Into view now, and again once the event in hand is done: a key being
  // handled scrolls to the caret after this.
  ScrollIntoView(console, appended);
  QTimer::singleShot(0, console, [console = QPointer<QTextEdit>(console), appended] {
    if (console)
      ScrollIntoView(console, appended);
  });
}

} // namespace Console
