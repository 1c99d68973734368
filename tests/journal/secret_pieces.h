// secret_pieces.h - how the tests of the journal, zemo-ctl and the window
// judge a message: no piece of a password in it.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

namespace zemo::journal::test {

// The first piece of `secret` (4 bytes in a row, or all of a shorter one)
// that `text` holds, in any case; empty when none.
inline std::string PieceIn(const std::string &text, const std::string &secret) {
  const auto lower = [](std::string t) {
    for (char &c : t)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  const std::string lowText = lower(text), lowSecret = lower(secret);
  const std::size_t piece = std::min<std::size_t>(4, lowSecret.size());
  for (std::size_t at = 0; piece > 0 && at + piece <= lowSecret.size(); ++at)
    if (lowText.find(lowSecret.substr(at, piece)) != std::string::npos)
      return secret.substr(at, piece);
  return {};
}

} // namespace zemo::journal::test
