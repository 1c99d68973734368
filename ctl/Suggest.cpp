#include "Suggest.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace {

// Characters of UTF-8 text, each folded to lower case for Latin and Cyrillic
// capitals; a byte that begins no character counts as one.
std::u32string Folded(std::string_view text) {
  std::u32string characters;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // The mask keeps the payload bits of the lead byte: for D0 96, length 2, 0xD0 & 0x1F is 0x10,
    // and with 0x16 from the second byte c becomes 0x416, folded below to 0x436.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if ((c >= U'A' && c <= U'Z') || (c >= U'А' && c <= U'Я'))
      c += 0x20;
    characters.push_back(c);
    i += length;
  }
  return characters;
}

// Levenshtein distance in a single row: before round i, row[j] holds the edits from the first i -
// 1 characters of a to the first j of b. Two swapped letters count as two edits.
std::size_t Distance(const std::u32string &a, const std::u32string &b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

} // namespace

std::optional<std::string> NearestOf(std::string_view word, const std::vector<std::string> &candidates) {
  const std::u32string typed = Folded(word);
  const std::size_t allowed = std::max<std::size_t>(2, typed.size() / 3);
  std::optional<std::string> nearest;
  std::size_t best = 0;
  bool continues = false; // whether the nearest begins with what was typed
  for (const std::string &candidate : candidates) {
    const std::u32string folded = Folded(candidate);
    const std::size_t distance = Distance(typed, folded);
    // A word every character of which is changed is another word, not a slip.
    if (distance > allowed || distance >= typed.size())
      continue;
    // Of two as near, the one that goes on from what was typed: a word cut
    // short (ADRRS485Q) is a commoner slip than a letter too many.
    const bool goesOn = folded.starts_with(typed);
    if (!nearest || distance < best || (distance == best && goesOn && !continues)) {
      best = distance;
      nearest = candidate;
      continues = goesOn;
    }
  }
  return nearest;
}

std::optional<std::string> NearestOption(std::string_view typed, const std::vector<std::string> &options) {
  // "-v" for "--version": a letter alone stands for the one option it begins.
  if (typed.size() == 2 && typed[0] == '-' && typed[1] != '-') {
    std::optional<std::string> only;
    for (const std::string &option : options)
      if (option.size() > 2 && option[2] == typed[1]) {
        // A second option with this letter makes it ambiguous, so nothing is suggested.
        if (only)
          return std::nullopt;
        only = option;
      }
    return only;
  }
  return NearestOf(typed, options);
}

std::string DidYouMean(const std::optional<std::string> &nearest, const char *quote) {
  return nearest ? std::string(" (did you mean ") + quote + *nearest + quote + "?)" : std::string();
}

std::string DidYouMean(std::string_view word, const std::vector<std::string> &candidates, const char *quote) {
  return DidYouMean(NearestOf(word, candidates), quote);
}
