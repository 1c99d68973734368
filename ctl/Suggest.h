#pragma once
// "Did you mean": the known word nearest to a mistyped one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The candidate closest to `word` (UTF-8) by edits of one character,
// letters compared without case, when it is close enough to be meant: at
// most two characters changed, or a third of a longer word's.
std::optional<std::string> NearestOf(std::string_view word, const std::vector<std::string> &candidates);

// " (did you mean X?)" for NearestOf, or nothing; `quote` around X.
std::string DidYouMean(std::string_view word, const std::vector<std::string> &candidates, const char *quote = "");
