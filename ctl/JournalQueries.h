#pragma once
// What history, restore (JournalCommands.cpp) and report (ReportCommand.cpp)
// share besides Journaling.h's: a record's values, times and who made it,
// as their lines and JSON give them.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Adapters.h"
#include "Journal.h"
#include "Journaling.h"
#include "Terminal.h"

namespace journal_queries {

namespace journal = zemo::journal;
using nlohmann::ordered_json;

inline ordered_json Json(const std::optional<std::uint32_t> &value) { return value ? ordered_json(*value) : nullptr; }

inline ordered_json Json(const journal::Values &values) {
  ordered_json object = ordered_json::object();
  for (const journal::Value &value : values)
    object[value.key] = Json(value.value);
  return object;
}

// Whole, to the microsecond ("2024-05-01T12:34:56.123456Z"): given back to
// restore --at, it means that record, not one before it in the same second.
inline std::string Shown(journal::TimePoint time) { return journal::FormatTime(time); }

// The host is always the recording program's word, and so is the user
// unless the server named its login role: said so.
inline std::string Who(const journal::Record &record) {
  return record.user + "@" + record.host + " (" + (record.userClaimed ? "as claimed; " : "host as claimed; ") +
         record.program + " " + record.version + ")";
}

} // namespace journal_queries
