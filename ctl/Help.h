#pragma once
// zemo-ctl's texts that teach: the top-level help's account of profiles,
// keys and exit codes (also the manual page's), and the protocol menu's
// presets.

#include <string>

#include <nlohmann/json.hpp>

#include "Dictionary.h"

// The exit codes; with --all, the worst of the adapters' is the program's.
enum Exit : int { kDone = 0, kFailed = 1, kWrongUse = 2, kDiffers = 3, kNoAdapter = 4, kKept = 5, kInterrupted = 130 };

// What follows the list of commands in `zemo-ctl --help`: profiles, every
// settable key with its meaning and its values in words, the exit codes.
std::string TopLevelFooter();

// A value of a settable key as the window shows it: a protocol by its menu
// caption (and identifier), a speed in bit/s, a poll period in seconds, the
// word of a radio item or check box; else the number.
std::string ValueInWords(const Parameter &parameter, std::uint32_t value);

// The protocol menu, group by group: identifier and caption of each item.
std::string PresetsText();
// The same as a JSON array of {"group", "id", "caption"}, in menu order.
nlohmann::ordered_json PresetsJson();
