#pragma once

#include <QString>

class QTextEdit;

// The console keeps the line model of a classic edit control: its text is a
// list of lines, each ended by a line break, and appending adds a line after
// the last one. A QTextEdit holds one paragraph per line plus the empty
// paragraph after the last break, where the caret waits. Each line appended
// is scrolled into view; the caret stays where the user left it.
namespace Console {

void AppendLine(QTextEdit *console, const QString &line);

} // namespace Console
