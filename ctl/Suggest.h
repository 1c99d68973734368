#pragma once
// "Did you mean": the known word nearest to a mistyped one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The candidate closest to `word` (UTF-8) by edits of one character,
// letters compared without case, when it is close enough to be meant: at
// most two characters changed, or a third of a longer word's. Of two as
// close, one that begins with `word` (it was cut short) is taken.
std::optional<std::string> NearestOf(std::string_view word, const std::vector<std::string> &candidates);

// The option (such as "--json") that `typed` was meant to be: the nearest
// of `options`, or for a letter alone ("-j") the one option it begins.
std::optional<std::string> NearestOption(std::string_view typed, const std::vector<std::string> &options);

// " (did you mean X?)" for NearestOf, or nothing; `quote` around X.
std::string DidYouMean(const std::optional<std::string> &nearest, const char *quote = "");
std::string DidYouMean(std::string_view word, const std::vector<std::string> &candidates, const char *quote = "");
