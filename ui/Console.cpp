#include "Console.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

namespace Console {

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
  QTextCursor caret(console->document());
  caret.setPosition(anchor);
  caret.setPosition(position, QTextCursor::KeepAnchor);
  console->setTextCursor(caret);
}

} // namespace Console
