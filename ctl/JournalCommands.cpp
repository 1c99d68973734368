// history, restore and report: the journal's commands (Journaling.h).
#include <unistd.h>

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

// The journal of a query command; WrongUse when it is off or unavailable.
journal::Journal &Queried(const RunJournal &opened) {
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

// To the second: "2024-05-01T12:34:56Z", as --at takes it back.
std::string Shown(journal::TimePoint time) {
  return journal::FormatTime(std::chrono::time_point_cast<std::chrono::seconds>(time));
}

std::string Who(const journal::Record &record) {
  return record.user + "@" + record.host + " (" + record.program + " " + record.version + ")";
}

// A record's line for history: id, time, kind, adapter, serial, who, and a
// write's verdict with the keys it changed.
std::string HistoryLine(const journal::Record &record) {
  char head[96];
  std::snprintf(head, sizeof head, "#%-7lld %-20s %-7s ", static_cast<long long>(record.id), Shown(record.time).c_str(),
                KindName(record));
  std::string line = head + ResultLine(record.adapter, Json(record.serial), Who(record));
  if (record.kind == journal::Kind::Read)
    return line;
  line += "  " + std::string(journal::VerdictName(record.verdict));
  if (!record.differing.empty())
    line += " (" + Join(record.differing, " ") + ")";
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
          {"host", record.host},
          {"program", record.program},
          {"version", record.version},
          {"verdict", write ? ordered_json(journal::VerdictName(record.verdict)) : nullptr},
          {"values", Json(record.configuration)},
          {"before", write ? Json(record.before) : nullptr},
          {"sent", write ? Json(record.sent) : nullptr},
          {"saveAnswer", Json(record.saveAnswer)},
          {"differing", record.differing},
          {"origin", record.origin},
          {"restores", record.restores ? ordered_json(*record.restores) : nullptr}};
}

void Print(const std::string &text) { std::printf("%s\n", ForOutput(STDOUT_FILENO, text).c_str()); }
void PrintJson(const ordered_json &object) {
  std::printf("%s\n", object.dump(-1, ' ', false, ordered_json::error_handler_t::replace).c_str());
}

// The settings that bring back `values`: each writable key with a value, in
// sending order.
std::vector<Setting> SettingsOf(const journal::Values &values) {
  std::vector<Setting> settings;
  for (const std::uint8_t row : WriteOrder) {
    const Parameter &parameter = Parameters[row];
    for (const journal::Value &value : values)
      if (Settable(parameter) && value.key == parameter.key && value.value && InRange(parameter, *value.value))
        settings.push_back({&parameter, *value.value});
  }
  return settings;
}

// The record whose configuration a restore of the adapter with `serial`
// writes, and that configuration; a refusal (WrongUse) when there is none.
std::pair<journal::Record, journal::Values> RestoreSource(journal::Journal &journal, std::uint32_t serial,
                                                          bool beforeLastWrite,
                                                          const std::optional<journal::TimePoint> &at,
                                                          const std::optional<std::int64_t> &id,
                                                          const std::string &adapter) {
  const std::string of = "serial number " + std::to_string(serial);
  if (beforeLastWrite) {
    const auto last = Answered(journal.LastWrite(serial));
    if (!last)
      throw WrongUse("no write to " + of + " is in the journal: nothing to restore");
    return {*last, last->before};
  }
  if (at) {
    const auto inForce = Answered(journal.InForceAt(serial, *at));
    if (!inForce)
      throw WrongUse("the journal has no configuration of " + of + " at or before " + journal::FormatTime(*at));
    return {*inForce, inForce->configuration};
  }
  const auto found = Answered(journal.Find(*id));
  const std::string record = "record #" + std::to_string(*id);
  if (!found)
    throw WrongUse("no " + record + " in the journal (zemo-ctl history lists them)");
  if (found->serial != serial)
    throw WrongUse(record + " is of " +
                   (found->serial ? "serial number " + std::to_string(*found->serial) : "no serial number") +
                   ", not of adapter " + adapter + " (" + of + "): refused");
  return {*found, found->configuration};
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
std::string Csv(const std::string &text) {
  std::string quoted = "\"";
  for (const char c : text)
    quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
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
    throw WrongUse("--at " + *at + ": not a time; give it in UTC as 2024-05-01, 2024-05-01T12:34 or 2024-05-01T12:34:56");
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
        const auto [source, values] = RestoreSource(journal, *serial, beforeLastWrite, time, record, name);
        const std::vector<Setting> settings = SettingsOf(values);
        if (settings.empty())
          throw WrongUse("record #" + std::to_string(source.id) + " holds no value to write back");
        const std::string origin = "restore of record #" + std::to_string(source.id);
        AdapterResult result = WriteJournaled(held, settings, progress, opened, origin, source.id);
        if (result.exit == kDone || result.exit == kDiffers) {
          result.line += ", back to record #" + std::to_string(source.id) + " of " + Shown(source.time);
          result.object["restores"] = source.id;
        }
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
  const auto records = Answered(Queried(opened).LastKnown(journal::kMaxHistory));
  if (records.empty())
    Say("no configuration recorded in " + opened.get()->Where());
  std::vector<std::string> keys; // the columns of CSV
  for (const std::uint8_t row : WriteOrder)
    if (Settable(Parameters[row]))
      keys.emplace_back(Parameters[row].key);
  if (asCsv)
    std::printf("serial,adapter,time,user,host,program,version,record,%s%s\n", Join(keys, ",").c_str(),
                profile ? ",profile" : "");
  int exit = kDone;
  for (const journal::Record &record : records) {
    // Its last write has no outcome: what the adapter holds since is not known.
    const bool unknown = record.verdict == journal::Verdict::OutcomeUnknown;
    const auto differing = profile && !unknown ? Differing(*profile, record) : std::nullopt;
    if (profile && (!differing || !differing->empty()))
      exit = kDiffers;
    const std::string verdict = unknown      ? std::string(journal::VerdictName(record.verdict))
                                : !profile   ? ""
                                : !differing ? "not in the backup"
                                : differing->empty() ? "matches"
                                                     : "differs: " + Join(*differing, " ");
    if (asJson) {
      ordered_json object{{"adapter", record.adapter}, {"serial", Json(record.serial)},
                          {"time", journal::FormatTime(record.time)}, {"user", record.user},
                          {"host", record.host}, {"program", record.program},
                          {"version", record.version}, {"record", record.id},
                          {"values", unknown ? nullptr : Json(record.configuration)}};
      if (unknown)
        object["verdict"] = verdict;
      if (profile)
        object["differs"] = differing ? ordered_json(*differing) : nullptr;
      PrintJson(object);
    } else if (asCsv) {
      const ordered_json values = Json(record.configuration);
      std::string line = (record.serial ? std::to_string(*record.serial) : "") + "," + Csv(record.adapter) + "," +
                         journal::FormatTime(record.time) + "," + Csv(record.user) + "," + Csv(record.host) + "," +
                         Csv(record.program) + "," + Csv(record.version) + "," + std::to_string(record.id);
      for (const std::string &key : keys)
        line += "," + (values.contains(key) && !values[key].is_null() ? values[key].dump() : "");
      if (profile)
        line += "," + Csv(verdict);
      Print(line);
    } else {
      std::string values;
      for (const journal::Value &value : record.configuration)
        values += " " + value.key + "=" + (value.value ? std::to_string(*value.value) : "-");
      Print(ResultLine(record.adapter, Json(record.serial),
                       Shown(record.time) + " " + Who(record) + " #" + std::to_string(record.id) +
                           (profile || unknown ? "  " + verdict : "")));
      if (unknown) // what it held before that write
        for (const journal::Value &value : record.before)
          values += " " + value.key + "=" + (value.value ? std::to_string(*value.value) : "-");
      if (!profile)
        Print(unknown ? " before it:" + values : " " + values);
    }
  }
  return exit;
}
