// history and restore: the journal's commands (Journaling.h); report is in
// ReportCommand.cpp.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "Commands.h"
#include "Help.h"
#include "JournalQueries.h"
#include "Profile.h"
#include "Terminal.h"

using namespace journal_queries;

namespace {

// "ADRRS485QZ 10 -> 234, SPEEDRS485 9600 -> 19200": each key's value before
// and after (or to be sent), as the adapter keeps it.
std::string ChangesText(const std::vector<journal::Change> &changes) {
  const auto value = [](const std::optional<std::uint32_t> &v) { return v ? std::to_string(*v) : "no answer"; };
  std::vector<std::string> said;
  for (const journal::Change &change : changes)
    said.push_back(change.key + " " + value(change.from) + " -> " + value(change.to));
  return Join(said, ", ");
}

// The changes that were read back (or, with `readBack` false, those only
// sent), as --json gives them; null for a read.
ordered_json ChangesJson(const journal::Record &record, bool readBack) {
  if (record.kind != journal::Kind::Write)
    return nullptr;
  ordered_json changes = ordered_json::array();
  for (const journal::Change &change : journal::Changed(record))
    if (change.readBack == readBack)
      changes.push_back({{"key", change.key}, {"from", Json(change.from)}, {"to", Json(change.to)}});
  return changes;
}

// A restore is stored as a write that has `restores` set, so its name is derived here; code that
// tests for Kind::Write covers restores too.
const char *KindName(const journal::Record &record) {
  return record.kind == journal::Kind::Read ? "read" : record.restores ? "restore" : "write";
}

// A record's line for history: id, time, kind, adapter, serial, who, and a
// write's verdict with what it changed, from its values before and after
// (the keys sent are not what changed: the window sends all of them).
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
  line += ChangedWords(record, ChangesText, ", ");
  if (record.restores)
    line += ", back to " + RestoredWords(*record.restores, record.restored);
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
          {"changed", ChangesJson(record, true)},
          {"wasToChange", ChangesJson(record, false)},
          {"saveAnswer", Json(record.saveAnswer)},
          {"differing", record.differing},
          {"notRestored", record.notRestored},
          {"origin", record.origin},
          {"restores", record.restores ? ordered_json(*record.restores) : nullptr},
          {"restoresBefore", !record.restores || record.restored == journal::Restored::Unsaid
                                 ? nullptr
                                 : ordered_json(record.restored == journal::Restored::BeforeIt)}};
}

// What a restore writes back, and what of the record it cannot.
struct RestorePlan {
  journal::Record source;
  std::vector<Setting> settings;        // in sending order, each value as the adapter held it
  std::vector<std::pair<std::string, std::string>> unknown; // each key it cannot restore, and why
  journal::Restored restored = journal::Restored::Record; // its configuration, or what was there before it
  std::size_t since = 0; // an undo: the later writes, which changed nothing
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
  if (beforeLastWrite) { // the last write that changed it: an undo of one that changed nothing restores nothing
    const auto last = Answered(journal.LastChange(serial));
    if (!last.write && last.since == 0)
      throw WrongUse("no write to " + of + " is in the journal: nothing to restore");
    if (!last.write)
      throw WrongUse((last.since == 1 ? std::string("the one write") : "none of the " + std::to_string(last.since) +
                                                                            " writes") +
                     " to " + of + " in the journal changed " + (last.since == 1 ? "nothing" : "it") +
                     ": nothing to restore");
    RestorePlan plan = Plan(*last.write, last.write->before, &last.write->sent);
    plan.restored = journal::Restored::BeforeIt;
    plan.since = last.since;
    return plan;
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

} // namespace

int History(const std::optional<std::string> &adapterOrSerial, bool asJson, std::size_t limit) {
  const RunJournal opened(true, journal::Use::Reading);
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
        const bool undo = plan.restored == journal::Restored::BeforeIt;
        const std::string source = RestoredWords(plan.source.id, plan.restored);
        if (plan.settings.empty())
          throw WrongUse((undo ? "the journal holds no value " + source : source + " holds no value") +
                         " to write back");
        std::vector<std::string> notRestored;
        for (const auto &[key, why] : plan.unknown)
          notRestored.push_back(key);
        const std::string origin = (undo ? "undo of write #" : "restore of record #") + std::to_string(plan.source.id);
        AdapterResult result = WriteJournaled(held, plan.settings, progress, opened, origin,
                                              Restoring{plan.source.id, plan.restored}, notRestored);
        if (result.exit != kDone && result.exit != kDiffers)
          return result;
        if (!plan.unknown.empty())
          NotRestored(plan, result);
        result.line += ", back to " + source + " of " + Shown(plan.source.time);
        if (plan.since) { // the later writes changed nothing: this one is the undo's
          const std::string later = plan.since == 1 ? "1 later write" : std::to_string(plan.since) + " later writes";
          result.line += ", the last write that changed it (" + later + " changed nothing)";
        }
        result.object["restores"] = plan.source.id;
        result.object["restoresBefore"] = undo;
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
