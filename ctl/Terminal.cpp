/*
 * Text goes to standard output or standard error, its control characters made visible where a
 * terminal would act on them. Output writes its text unchanged to standard output until a write or
 * a flush fails or LoseOutput is called. Either sets outputGone, which nothing here clears, and
 * texts from then on go to standard error.
 */
#include "Terminal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "Platform.h"

std::string Escaped(std::string_view text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A C1 character is two bytes in UTF-8: C2 9B is shown as \x9B, the second byte alone, and
    // both are consumed. C2 A9 is printable and passes.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c >= 0x20 && c != 0x7F && !c1) {
      shown += text[i];
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c1 ? static_cast<unsigned char>(text[++i]) : c);
    shown += escaped;
  }
  return shown;
}

std::string ForOutput(int fd, std::string_view text) { return platform::IsTerminal(fd) ? Escaped(text) : std::string(text); }

void Say(const std::string &message) {
  std::fprintf(stderr, "zemo-ctl: %s\n", ForOutput(STDERR_FILENO, message).c_str());
}

namespace {
std::atomic<bool> outputGone{false};
} // namespace

void Output(const std::string &text) {
  if (!outputGone) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
      return;
    outputGone = true;
  }
  // Each line escaped as standard error needs it: the text was made for the output.
  for (std::size_t at = 0; at < text.size();) {
    // Cut at newlines, which Escaped would otherwise show as \x0A. "a\nb" gives "a" with its
    // newline, then "b" without one.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::fprintf(stderr, "%s%s", ForOutput(STDERR_FILENO, text.substr(at, end - at)).c_str(),
                 end < text.size() ? "\n" : "");
    at = end + 1;
  }
  std::fflush(stderr);
}

bool OutputGone() { return outputGone; }

void LoseOutput() { outputGone = true; }

std::string Join(const std::vector<std::string> &items, const char *separator) {
  std::string text;
  for (const std::string &item : items)
    text += (text.empty() ? "" : separator) + item;
  return text;
}
