#pragma once
// What zemo-ctl prints: texts that came from outside (an adapter's answer, a
// profile's key) could carry control characters that act on a terminal
// (clear the screen, set its title...). On a terminal they are shown
// escaped; into a file or a pipe they go as they are.

#include <string>
#include <string_view>
#include <vector>

// `text` with each control character (C0, DEL, and C1 in UTF-8) as \xNN.
std::string Escaped(std::string_view text);

// `text` as it may go to the file descriptor `fd`: escaped on a terminal.
std::string ForOutput(int fd, std::string_view text);

// "zemo-ctl: MESSAGE" on standard error, one line.
void Say(const std::string &message);

// `text` on standard output, at once (flushed). Once a write to it has
// failed (its reader gone: a closed pipe, a terminal hung up), or LoseOutput
// was called, what would go there goes to standard error instead, where what
// can still be said is said. For the runs that change adapters, whose results
// must not be lost with their reader.
void Output(const std::string &text);
bool OutputGone();
void LoseOutput();

// The items one after another, `separator` between them.
std::string Join(const std::vector<std::string> &items, const char *separator);
