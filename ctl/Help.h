#pragma once
// zemo-ctl's texts that teach: the top-level help's account of profiles,
// keys and exit codes (also the manual page's), and the protocol menu's
// presets.

#include <string>

#include <nlohmann/json.hpp>

// The exit codes; with --all, the worst of the adapters' is the program's.
enum Exit : int { kDone = 0, kFailed = 1, kWrongUse = 2, kDiffers = 3, kNoAdapter = 4, kKept = 5, kInterrupted = 130 };

// What follows the list of commands in `zemo-ctl --help`: profiles, every
// settable key with its meaning and its values in words, the exit codes.
std::string TopLevelFooter();

// The protocol menu, group by group: identifier and caption of each item.
std::string PresetsText();
// The same as a JSON array of {"group", "id", "caption"}, in menu order.
nlohmann::ordered_json PresetsJson();
