#include "Console.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

namespace Console {

void AppendLine(QTextEdit *console, const QString &line) {
  QTextCursor cursor(console->document());
  cursor.movePosition(QTextCursor::End);
  // Text typed without a final line break is a line of its own: close it first.
  if (!cursor.block().text().isEmpty())
    cursor.insertBlock();
  cursor.insertText(line);
  cursor.insertBlock();
}

} // namespace Console
