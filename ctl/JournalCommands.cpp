// history, restore and report: the journal's commands (Journaling.h).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "Commands.h"
#include "Help.h"
#include "Profile.h"
#include "Terminal.h"

namespace journal = zemo::journal;
using nlohmann::ordered_json;

namespace {

ordered_json Json(const std::optional<std::uint32_t> &value) { return value ? ordered_json(*value) : nullptr; }

ordered_json Json(const journal::Values &values) {
  ordered_json object = ordered_json::object();
  for (const journal::Value &value : values)
    object[value.key] = Json(value.value);
  return object;
}

std::string Keys(const journal::Values &values) {
  std::vector<std::string> keys;
  for (const journal::Value &value : values)
    keys.push_back(value.key);
  return Join(keys, " ");
}

const char *KindName(const journal::Record &record) {
  return record.kind == journal::Kind::Read ? "read" : record.restores ? "restore" : "write";
}

// Whole, to the microsecond ("2024-05-01T12:34:56.123456Z"): given back to
// restore --at, it means that record, not one before it in the same second.
std::string Shown(journal::TimePoint time) { return journal::FormatTime(time); }

// The host is always the recording program's word, and so is the user
// unless the server named its login role: said so.
std::string Who(const journal::Record &record) {
  return record.user + "@" + record.host + " (" + (record.userClaimed ? "as claimed; " : "host as claimed; ") +
         record.program + " " + record.version + ")";
}

// A record's line for history: id, time, kind, adapter, serial, who, and a
// write's verdict with the keys it changed.
std::string HistoryLine(const journal::Record &record) {
  char head[96];
  std::snprintf(head, sizeof head, "#%-7lld %-27s %-7s ", static_cast<long long>(record.id), Shown(record.time).c_str(),
                KindName(record));
  std::string line = head + ResultLine(record.adapter, Json(record.serial), Who(record));
  if (record.kind == journal::Kind::Read)
    return line;
  line += "  " + std::string(journal::VerdictName(record.verdict));
  if (!record.differing.empty())
    line += " (" + Join(record.differing, " ") + ")";
  if (!record.notRestored.empty()) // a restore's keys that it could not write back
    line += (record.verdict == journal::Verdict::NotAllRestored ? " (" : ", not restored (") +
            Join(record.notRestored, " ") + ")";
  if (record.verdict == journal::Verdict::OutcomeUnknown) // what it was to send, not known to have gone out
    line += record.sent.empty() ? ", nothing to change" : ", was to change " + Keys(record.sent);
  else
    line += record.sent.empty() ? ", nothing changed" : ", changed " + Keys(record.sent);
  if (record.restores)
    line += ", back to #" + std::to_string(*record.restores);
  return line;
}

ordered_json HistoryJson(const journal::Record &record) {
  const bool write = record.kind == journal::Kind::Write;
  return {{"id", record.id},
          {"time", journal::FormatTime(record.time)},
          {"kind", KindName(record)},
          {"adapter", record.adapter},
          {"serial", Json(record.serial)},
          {"firmware", record.firmware},
          {"user", record.user},
          {"userClaimed", record.userClaimed},
          {"host", record.host},
          {"program", record.program},
          {"version", record.version},
          {"verdict", write ? ordered_json(journal::VerdictName(record.verdict)) : nullptr},
          {"values", Json(record.configuration)},
          {"before", write ? Json(record.before) : nullptr},
          {"sent", write ? Json(record.sent) : nullptr},
          {"saveAnswer", Json(record.saveAnswer)},
          {"differing", record.differing},
          {"notRestored", record.notRestored},
          {"origin", record.origin},
          {"restores", record.restores ? ordered_json(*record.restores) : nullptr}};
}

// What a restore writes back, and what of the record it cannot.
struct RestorePlan {
  journal::Record source;
  std::vector<Setting> settings;        // in sending order, each value as the adapter held it
  std::vector<std::pair<std::string, std::string>> unknown; // each key it cannot restore, and why
};

// The plan that brings back `values` of `source`: every settable value it
// holds, as the adapter held it, even outside what a profile may give (the
// adapter's own earlier value is no profile's mistake). Each settable key it
// holds no value of is named, with why; with `sent`, only those of its keys:
// an undo needs back what the write changed.
RestorePlan Plan(const journal::Record &source, const journal::Values &values, const journal::Values *sent = nullptr) {
  RestorePlan plan{source, {}, {}};
  const std::string record = "record #" + std::to_string(source.id);
  for (const std::uint8_t row : WriteOrder) {
    const Parameter &parameter = Parameters[row];
    if (!Settable(parameter))
      continue;
    const auto value = std::ranges::find(values, parameter.key, &journal::Value::key);
    if (value != values.end() && value->value) {
      plan.settings.push_back({&parameter, *value->value});
      continue;
    }
    if (sent && std::ranges::find(*sent, parameter.key, &journal::Value::key) == sent->end())
      continue;
    // The window reads what it shows, which PROTOCOL232 is not.
    const bool unread = source.program == "zemo-conf" && std::ranges::find(ReadOrder, row) == ReadOrder.end();
    const std::string why = value == values.end()
                                ? "not known in " + record + (unread ? " (the window does not read it)" : "")
                                : "no answer to its query in " + record;
    plan.unknown.emplace_back(parameter.key, why);
  }
  return plan;
}

// What a restore of the adapter with `serial` writes, from which record; a
// refusal (WrongUse) when there is none.
RestorePlan RestoreSource(journal::Journal &journal, std::uint32_t serial, bool beforeLastWrite,
                          const std::optional<journal::TimePoint> &at, const std::optional<std::int64_t> &id,
                          const std::string &adapter) {
  const std::string of = "serial number " + std::to_string(serial);
  if (beforeLastWrite) {
    const auto last = Answered(journal.LastWrite(serial));
    if (!last)
      throw WrongUse("no write to " + of + " is in the journal: nothing to restore");
    return Plan(*last, last->before, &last->sent);
  }
  if (at) {
    const auto inForce = Answered(journal.InForceAt(serial, *at));
    if (!inForce)
      throw WrongUse("the journal has no configuration of " + of + " at or before " + journal::FormatTime(*at));
    return Plan(*inForce, inForce->configuration);
  }
  const auto found = Answered(journal.Find(*id));
  const std::string record = "record #" + std::to_string(*id);
  if (!found)
    throw WrongUse("no " + record + " in the journal (zemo-ctl history lists them)");
  if (found->serial != serial)
    throw WrongUse(record + " is of " +
                   (found->serial ? "serial number " + std::to_string(*found->serial) : "no serial number") +
                   ", not of adapter " + adapter + " (" + of + "): refused");
  return Plan(*found, found->configuration);
}

// A restore's result, written and verified as far as it went, with what of
// `plan` it could not restore: each key named with why, on standard error
// and in the object; neither verified nor unchanged, since the adapter may
// hold other values of those keys than it did then; exit kDiffers.
void NotRestored(const RestorePlan &plan, AdapterResult &result) {
  const std::string name = result.object["adapter"];
  std::vector<std::string> keys;
  ordered_json notRestored = ordered_json::array();
  for (const auto &[key, why] : plan.unknown) {
    keys.push_back(key);
    result.notes.push_back(name + ": " + key + " not restored: " + why);
    notRestored.push_back({{"key", key}, {"why", why}});
  }
  const std::string said = "not restored: " + Join(keys, " ");
  const std::string rest = result.object["unchanged"] == true ? " (the rest held already)" : " (the rest verified)";
  result.line =
      result.exit == kDiffers ? result.line + "; " + said : ResultLine(name, result.object["serial"], said + rest);
  result.object["verified"] = false;
  result.object["unchanged"] = false;
  result.object["notRestored"] = notRestored;
  result.exit = kDiffers;
}

// What a profile or backup would change of a configuration recorded for
// `serial`: the keys; empty optional when a backup has no line for it.
std::optional<std::vector<std::string>> Differing(const Profile &profile, const journal::Record &record) {
  const std::vector<Setting> *settings = &profile.settings;
  if (profile.isBackup) {
    const auto line = record.serial ? profile.bySerial.find(*record.serial) : profile.bySerial.end();
    if (line == profile.bySerial.end())
      return std::nullopt;
    settings = &line->second;
  }
  std::vector<std::string> keys;
  for (const Setting &setting : *settings) {
    std::optional<std::uint32_t> known;
    for (const journal::Value &value : record.configuration)
      if (value.key == setting.parameter->key)
        known = value.value;
    if (known != setting.value)
      keys.emplace_back(setting.parameter->key);
  }
  return keys;
}

// A CSV field, quoted when it is text (which may hold commas or quotes).
// Text a spreadsheet would take for a formula (=, +, -, @, or a tab or
// carriage return first) begins with a quote ', as the usual guidance
// against CSV injection has it, and is shown as text.
std::string Csv(const std::string &text) {
  const bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
  std::string quoted = formula ? "\"'" : "\"";
  for (const char c : text)
    quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// A record's time is taken as its read or write begins, before the record
// is appended: a time further ahead of the journal's clock than this was
// taken by a clock that is ahead.
constexpr auto kClockSlack = std::chrono::minutes(1);

// A serial number's line (or lines, or object) of report; false when it
// differs from `profile` or is not in it.
bool ReportOne(const journal::Record &record, const Profile *profile, const std::vector<std::string> &keys, bool ahead,
               bool asJson, bool asCsv) {
  // Its last write has no outcome: what the adapter holds since is not known.
  const bool unknown = record.verdict == journal::Verdict::OutcomeUnknown;
  const auto differing = profile && !unknown ? Differing(*profile, record) : std::nullopt;
  const std::string verdict = unknown             ? std::string(journal::VerdictName(record.verdict))
                              : !profile           ? ""
                              : !differing         ? "not in the backup"
                              : differing->empty() ? "matches"
                                                   : "differs: " + Join(*differing, " ");
  if (asJson) {
    ordered_json object{{"adapter", record.adapter}, {"serial", Json(record.serial)},
                        {"time", journal::FormatTime(record.time)}, {"timeAhead", ahead},
                        {"user", record.user}, {"userClaimed", record.userClaimed}, {"host", record.host},
                        {"program", record.program}, {"version", record.version},
                        {"record", record.id}, {"values", unknown ? nullptr : Json(record.configuration)}};
    if (unknown)
      object["verdict"] = verdict;
    if (profile)
      object["differs"] = differing ? ordered_json(*differing) : nullptr;
    PrintJson(object);
  } else if (asCsv) {
    const ordered_json values = Json(record.configuration);
    std::string line = (record.serial ? std::to_string(*record.serial) : "") + "," + Csv(record.adapter) + "," +
                       journal::FormatTime(record.time) + "," + (ahead ? "true" : "false") + "," + Csv(record.user) +
                       "," + Csv(record.host) + "," + Csv(record.program) + "," + Csv(record.version) + "," +
                       std::to_string(record.id);
    for (const std::string &key : keys)
      line += "," + (values.contains(key) && !values[key].is_null() ? values[key].dump() : "");
    if (profile)
      line += "," + Csv(verdict);
    Print(line);
  } else {
    std::string values;
    // What it held before that write, when what it holds since is not known.
    for (const journal::Value &value : unknown ? record.before : record.configuration)
      values += " " + value.key + "=" + (value.value ? std::to_string(*value.value) : "-");
    Print(ResultLine(record.adapter, Json(record.serial),
                     Shown(record.time) + (ahead ? " (ahead of the journal's clock)" : "") + " " + Who(record) +
                         " #" + std::to_string(record.id) + (profile || unknown ? "  " + verdict : "")));
    if (!profile)
      Print(unknown ? " before it:" + values : " " + values);
  }
  return !profile || (differing && differing->empty());
}

} // namespace

int History(const std::optional<std::string> &adapterOrSerial, bool asJson, std::size_t limit) {
  const RunJournal opened(true);
  const auto records = Answered(Queried(opened).History(adapterOrSerial.value_or(""), limit));
  if (records.empty())
    Say("no record in " + opened.get()->Where() + (adapterOrSerial ? " of " + *adapterOrSerial : ""));
  for (const journal::Record &record : records)
    asJson ? PrintJson(HistoryJson(record)) : Print(HistoryLine(record));
  return kDone;
}

int Restore(const std::string &adapter, bool beforeLastWrite, const std::optional<std::string> &at,
            const std::optional<std::int64_t> &record, bool asJson) {
  if (int{beforeLastWrite} + at.has_value() + record.has_value() != 1)
    throw WrongUse("restore needs one of --before-last-write, --at TIME or --record N");
  std::optional<journal::TimePoint> time;
  if (at && !(time = journal::ParseTime(*at)))
    throw WrongUse("--at " + *at + ": not a time; give it in UTC as 2024-05-01, 2024-05-01T12:34, 2024-05-01T12:34:56 "
                   "or, as history shows it, 2024-05-01T12:34:56.123456Z");
  RunJournal opened(true);
  journal::Journal &journal = Queried(opened); // refused before any adapter is touched
  const std::string name = ChooseAdapter(adapter, "");
  auto work = [&](const std::string &, Progress &progress) {
    return Guarded(name, "not restored", [&] {
      HeldAdapter held(name);
      const auto serial = AskSerial(held);
      if (!serial)
        return Failed(kWrongUse, name, "adapter " + name + " gives no serial number to look the journal up by",
                      "not restored");
      try {
        const RestorePlan plan = RestoreSource(journal, *serial, beforeLastWrite, time, record, name);
        const std::string source = "record #" + std::to_string(plan.source.id);
        if (plan.settings.empty())
          throw WrongUse(source + " holds no value to write back");
        std::vector<std::string> notRestored;
        for (const auto &[key, why] : plan.unknown)
          notRestored.push_back(key);
        AdapterResult result = WriteJournaled(held, plan.settings, progress, opened, "restore of " + source,
                                              plan.source.id, notRestored);
        if (result.exit != kDone && result.exit != kDiffers)
          return result;
        if (!plan.unknown.empty())
          NotRestored(plan, result);
        result.line += ", back to " + source + " of " + Shown(plan.source.time);
        result.object["restores"] = plan.source.id;
        return result;
      } catch (const WrongUse &refused) {
        return Failed(kWrongUse, name, refused.what(), "not restored");
      }
    });
  };
  const int exit = ForEachAdapter({name}, work, "restoring", false, asJson, true);
  opened.Finish();
  return exit;
}

int Report(const std::optional<std::string> &path, bool asJson, bool asCsv) {
  std::optional<Profile> profile;
  if (path)
    profile = LoadProfile(*path);
  const RunJournal opened(true);
  journal::Journal &journal = Queried(opened);
  const journal::TimePoint clock = Answered(journal.Clock());
  std::vector<std::string> keys; // the columns of CSV
  for (const std::uint8_t row : WriteOrder)
    if (Settable(Parameters[row]))
      keys.emplace_back(Parameters[row].key);
  if (asCsv)
    std::printf("serial,adapter,time,timeAhead,user,host,program,version,record,%s%s\n", Join(keys, ",").c_str(),
                profile ? ",profile" : "");
  int exit = kDone;
  std::size_t reported = 0;
  // Page by page, in order of serial number: every serial, however many.
  for (std::optional<std::uint32_t> after;;) {
    const auto page = Answered(journal.LastKnown(after, journal::kMaxHistory));
    for (const journal::Record &record : page)
      if (!ReportOne(record, profile ? &*profile : nullptr, keys, record.time > clock + kClockSlack, asJson, asCsv))
        exit = kDiffers;
    reported += page.size();
    if (page.size() < journal::kMaxHistory || !page.back().serial)
      break;
    after = page.back().serial;
  }
  if (reported == 0)
    Say("no configuration recorded in " + journal.Where());
  return exit;
}
