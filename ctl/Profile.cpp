#include "Profile.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform.h"
#include "ProtocolCatalogue.h"
#include "Suggest.h"
#include "Terminal.h"

namespace {

using nlohmann::json;
using Values = std::array<std::optional<std::uint32_t>, Parameters.size()>;

std::size_t Row(const Parameter &parameter) { return static_cast<std::size_t>(&parameter - Parameters.data()); }

std::string Shown(const json &value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A whole number not below 0; JSON's -0 is 0.
std::optional<std::uint64_t> WholeNumber(const json &value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() == 0)
    return 0;
  return std::nullopt;
}

std::vector<std::string> Names(auto &&items, auto name) {
  std::vector<std::string> names;
  for (const auto &item : items)
    if (const char *text = name(item))
      names.emplace_back(text);
  return names;
}

// What read --json adds about the adapter, which is checked for its JSON type
// and not written: its name, serial number and firmware (as SNUMBER and
// FWVERSION in what read --json printed before they had the tool's own
// names), and the name of its protocol.
constexpr std::pair<std::string_view, const char *> kDescriptive[] = {
    {"adapter", nullptr},
    {"protocolName", nullptr},
    {"serial", "the adapter's serial number"},
    {"SNUMBER", "the adapter's serial number"},
    {"firmware", "the adapter's firmware version"},
    {"FWVERSION", "the adapter's firmware version"},
};

// True for the members that describe the adapter (kDescriptive); a
// read-only value is added to `readOnly`.
bool DescribesTheAdapter(const std::string &key, const json &value, std::vector<std::string> &problems,
                         std::vector<std::string> &readOnly) {
  const auto found = std::ranges::find(kDescriptive, key, [](const auto &entry) { return entry.first; });
  if (found == std::end(kDescriptive))
    return false;
  const bool number = key == "serial" || key == "SNUMBER";
  if (!value.is_null() && (number ? !value.is_number_unsigned() : !value.is_string()))
    problems.push_back(key + " = " + Shown(value) + ": expected " + (number ? "a whole number" : "a text") +
                       " or null (it describes the adapter read; it is not written)");
  if (found->second)
    readOnly.push_back(key + " is read-only: " + found->second + " cannot be written");
  return true;
}

bool IsDigits(const std::string &text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "protocol": a pick from the menu, by identifier, caption or read-side name.
void ApplyPick(const json &value, Values &values, std::vector<std::string> &problems) {
  if (value.is_null())
    return;
  const ProtocolRow *row = nullptr;
  const auto number = WholeNumber(value);
  if (number && *number < 256)
    row = FindProtocol(static_cast<std::uint32_t>(*number));
  else if (value.is_string())
    row = FindProtocolByName(value.get<std::string>());
  const std::vector<Setting> settings = row ? PickSettings(*row) : std::vector<Setting>{};
  if (settings.empty()) {
    std::vector<std::string> names; // of the presets only
    for (const ProtocolRow &preset : ProtocolCatalogue)
      if (preset.caption)
        names.insert(names.end(), {preset.caption, preset.readName});
    std::string guess;
    if (const std::string text = value.is_string() ? value.get<std::string>() : ""; IsDigits(text)) {
      // An identifier in quotes: the number it names, if it is a preset's.
      const ProtocolRow *byId = text.size() < 4 ? FindProtocol(std::stoul(text)) : nullptr;
      guess = byId && byId->caption ? " (did you mean " + text + ", " + byId->caption + ", as a number without quotes?)"
                                    : "";
    } else if (value.is_string()) {
      guess = DidYouMean(text, names, "\"");
    }
    problems.push_back("protocol = " + Shown(value) + ": no such preset" + guess +
                       "; give the identifier, the caption or the name `zemo-ctl read` shows of an item of "
                       "`zemo-ctl presets`");
    return;
  }
  for (const Setting &setting : settings)
    values[Row(*setting.parameter)] = setting.value;
}

void ApplyKey(const std::string &key, const json &value, Values &values, std::vector<std::string> &problems,
              std::vector<std::string> &readOnly) {
  if (DescribesTheAdapter(key, value, problems, readOnly))
    return;
  const Parameter *parameter = FindParameter(key);
  if (!parameter) {
    std::vector<std::string> known = Names(Parameters, [](const Parameter &p) { return p.query ? p.key.data() : nullptr; });
    known.emplace_back("protocol");
    problems.push_back(key + ": no such key" + DidYouMean(key, known));
    return;
  }
  if (!Settable(*parameter)) {
    problems.push_back(key + ": not a setting; every write ends with it");
    return;
  }
  if (value.is_null())
    return;
  const auto number = WholeNumber(value);
  const bool negative = value.is_number_integer() && !number; // a whole number, below 0
  if (!number || !InRange(*parameter, *number)) {
    problems.push_back(key + " = " + Shown(value) + ": " + (number || negative ? "out of range" : "not a whole number") +
                       ", expected " + RangeText(*parameter));
    return;
  }
  values[Row(*parameter)] = static_cast<std::uint32_t>(*number);
}

// How deep a profile's values may nest. None need to: a value is a number,
// a text or null. The parser takes any depth, but a message that quotes a
// value recurses as deep as it nests: 32,000 levels, which 64 KiB hold,
// overflow a stack of 4 MiB.
constexpr int kMostDepth = 16;

// One JSON object; a broken one, or anything else, throws ProfileError. Keys
// given twice are added to `problems`.
json ParseObject(std::string_view text, std::vector<std::string> &problems) {
  std::set<std::string> seen;
  json object;
  std::string lastKey; // the key whose value is being parsed
  try {
    // The parser keeps the last of two equal keys; a profile that gives one
    // twice is more likely a mistake than a wish.
    object = json::parse(text, [&](int depth, json::parse_event_t event, json &parsed) {
      if (depth > kMostDepth)
        throw ProfileError({"values nested deeper than " + std::to_string(kMostDepth) +
                            " levels; a profile is one object of keys, each with a number, a text or null"});
      if (event == json::parse_event_t::key) {
        lastKey = parsed.get<std::string>();
        if (depth == 1 && !seen.insert(lastKey).second)
          problems.push_back(lastKey + ": given twice");
      }
      return true;
    });
  } catch (const json::out_of_range &) { // a number beyond what JSON numbers hold
    const Parameter *parameter = FindParameter(lastKey);
    throw ProfileError({(lastKey.empty() ? std::string("a number") : lastKey + ":") + " too large" +
                        (parameter && Settable(*parameter) ? ", expected " + RangeText(*parameter) : "")});
  } catch (const json::exception &error) {
    const std::string message = error.what();
    std::string problem = message.substr(message.find("] ") + 2); // without the library's own "[json.exception...]"
    // Text that is no JSON at all, such as what plain `read` prints.
    if (const std::size_t first = text.find_first_not_of(" \t\r\n"); first != std::string_view::npos && text[first] != '{')
      problem += "; a profile is JSON, as `zemo-ctl read --json` prints it (plain `read` is for reading)";
    throw ProfileError({problem});
  }
  if (!object.is_object())
    throw ProfileError({"expected one JSON object of keys and values, found " + std::string(object.type_name())});
  return object;
}

// The settings of a profile object, in sending order (WriteOrder).
std::vector<Setting> SettingsOf(const json &profile, std::vector<std::string> &problems) {
  Values values;
  std::vector<std::string> readOnly;
  if (const auto pick = profile.find("protocol"); pick != profile.end())
    ApplyPick(*pick, values, problems);
  for (const auto &[key, value] : profile.items())
    if (key != "protocol")
      ApplyKey(key, value, values, problems, readOnly);

  std::vector<Setting> settings;
  for (const std::uint8_t row : WriteOrder)
    if (values[row])
      settings.push_back({&Parameters[row], *values[row]});
  if (problems.empty() && settings.empty())
    problems.push_back(readOnly.empty() ? "it sets nothing" : "it sets nothing: " + Join(readOnly, "; "));
  return settings;
}

// The lines of `text` that hold more than blanks.
std::vector<std::string_view> FilledLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos)
      lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// A backup, one object a line, each for the adapter of its SNUMBER. A line
// for an adapter that could not be read ({"adapter", "error"}) holds no
// configuration and is passed over. Problems are said with the line's number
// among the filled lines, as an editor counts them when there are no blank ones.
Profile ParseBackup(const std::vector<std::string_view> &lines) {
  Profile backup;
  backup.isBackup = true;
  std::vector<std::string> problems;
  std::map<std::uint32_t, std::size_t> lineOf;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string at = "line " + std::to_string(i + 1) + ": ";
    std::vector<std::string> found;
    try {
      const json object = ParseObject(lines[i], found);
      if (object.contains("error"))
        continue;
      const auto serial = object.value("serial", object.value("SNUMBER", json()));
      std::vector<Setting> settings = SettingsOf(object, found);
      if (!serial.is_number_unsigned() || serial.get<std::uint64_t>() > UINT32_MAX) {
        found.push_back("no serial number (serial); each line of a backup is for the adapter of its serial number");
      } else if (const auto [earlier, first] = lineOf.emplace(serial.get<std::uint32_t>(), i + 1); !first) {
        found.push_back("serial number " + serial.dump() + " is on line " + std::to_string(earlier->second) + " too");
      } else if (found.empty()) {
        backup.bySerial.emplace(earlier->first, std::move(settings));
      }
    } catch (const ProfileError &error) {
      std::string problem = error.what();
      if (problem.rfind("parse error at line 1, ", 0) == 0) // the line is numbered already
        problem.erase(15, 8);
      found.push_back(problem);
    }
    for (const std::string &problem : found)
      problems.push_back(at + problem);
  }
  if (!problems.empty())
    throw ProfileError(std::move(problems));
  return backup;
}

} // namespace

ProfileError::ProfileError(std::vector<std::string> problems)
    : std::runtime_error(problems.empty() ? "" : problems.front()), m_problems(std::move(problems)) {}

Profile ParseProfile(const std::string &text) {
  // The parser takes a zero byte for the end of the text and would ignore
  // whatever follows it.
  if (const auto zero = text.find('\0'); zero != std::string::npos)
    throw ProfileError({"a zero byte at offset " + std::to_string(zero) + "; a profile is text"});
  // A first line that is a whole JSON value, followed by more: one object a
  // line, as read --all --json prints a box.
  if (const auto lines = FilledLines(text); lines.size() > 1 && json::accept(lines.front()))
    return ParseBackup(lines);
  std::vector<std::string> problems;
  Profile profile;
  profile.settings = SettingsOf(ParseObject(text, problems), problems);
  if (!problems.empty())
    throw ProfileError(std::move(problems));
  return profile;
}

namespace {

// Standard input as the user gave it, up to `most` + 1 bytes, so that a
// longer text shows.
std::optional<std::string> StandardInput(std::size_t most, std::string &why) {
  std::string text(most + 1, '\0');
  const std::size_t length = std::fread(text.data(), 1, text.size(), stdin);
  if (std::ferror(stdin)) {
    why = "cannot be read";
    return std::nullopt;
  }
  text.resize(length);
  return text;
}

} // namespace

Profile LoadProfile(const std::string &path) {
  const bool standardInput = path == "-";
  const std::string shownPath = standardInput ? "standard input" : path;
  auto refuse = [&shownPath](const std::string &why) { return ProfileError({shownPath + ": " + why}); };
  std::string why;
  const std::optional<std::string> read =
      standardInput ? StandardInput(kMostProfileBytes, why) : platform::ReadOwnFile(path, kMostProfileBytes, why);
  if (!read)
    throw refuse(why);
  const std::string &text = *read;
  if (text.size() > kMostProfileBytes)
    throw refuse("larger than " + std::to_string(kMostProfileBytes / 1024) + " KiB; no profile is that long");
  try {
    Profile profile = ParseProfile(text);
    profile.text = text;
    return profile;
  } catch (const ProfileError &error) {
    std::vector<std::string> problems;
    for (const std::string &problem : error.problems())
      problems.push_back(shownPath + ": " + problem);
    throw ProfileError(std::move(problems));
  }
}
