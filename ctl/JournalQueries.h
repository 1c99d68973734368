#pragma once
// What the journal's commands (JournalCommands.cpp, ReportCommand.cpp) share:
// the journal asked, a query's answer, and a record's values and times as
// their lines and JSON give them.
#include <unistd.h>

#include <cstdio>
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

// The journal of a query command; WrongUse when it is off or unavailable.
inline journal::Journal &Queried(const RunJournal &opened) {
  if (!opened.get())
    throw WrongUse(opened.Why());
  return *opened.get();
}

// A query's value, or WrongUse saying why there is none.
template <class T> T Answered(journal::Result<T> result) {
  if (!result)
    throw WrongUse(result.error);
  return std::move(*result.value);
}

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

inline std::string Who(const journal::Record &record) {
  return record.user + "@" + record.host + " (" + record.program + " " + record.version + ")";
}

inline void Print(const std::string &text) { std::printf("%s\n", ForOutput(STDOUT_FILENO, text).c_str()); }
inline void PrintJson(const ordered_json &object) {
  std::printf("%s\n", object.dump(-1, ' ', false, ordered_json::error_handler_t::replace).c_str());
}

} // namespace journal_queries
