/*
 * WriteProfile reads the adapter, plans the settings that differ, asks steps.start, sends them and
 * the save, then reads everything again and sets the verdict. Changes serves both ends: it makes
 * the plan from the first reading and, through Compared, the differences from the second.
 */
#include "WriteRecord.h"

#include <algorithm>

#include "Exchange.h"

namespace {

// The index into Readings::values; `parameter` must be an element of Parameters itself, not a
// copy.
std::size_t Row(const Parameter &parameter) { return static_cast<std::size_t>(&parameter - Parameters.data()); }

// Each value of `profile` that `after` does not show, in reading order.
std::vector<Difference> Compared(const std::vector<Setting> &profile, const Readings &after) {
  std::vector<Difference> differences;
  for (const Change &change : Changes(after, profile))
    differences.push_back({change.parameter, change.wanted, change.current});
  // The pointers all lead into Parameters, so their order is that array's.
  std::ranges::sort(differences, {}, [](const Difference &difference) { return difference.parameter; });
  return differences;
}

} // namespace

std::optional<std::uint32_t> WriteRecord::Serial() const {
  return before.Serial() ? before.Serial() : after.Serial();
}

std::vector<Change> Changes(const Readings &readings, const std::vector<Setting> &profile) {
  std::vector<Change> changes;
  // An empty `current` is unequal to any value, so a key without a reading is included.
  for (const Setting &setting : profile)
    if (const auto current = readings.values[Row(*setting.parameter)]; current != setting.value)
      changes.push_back({setting.parameter, current, setting.value});
  return changes;
}

WriteRecord WriteProfile(HeldAdapter &adapter, const std::vector<Setting> &profile, const WriteSteps &steps) {
  WriteRecord record;
  try {
    ReadAll(adapter, record.before);
    for (const Change &change : Changes(record.before, profile))
      record.planned.push_back({change.parameter, change.wanted});
    if (!steps.start(record)) {
      record.verdict = Verdict::Interrupted;
      return record;
    }
    for (const Setting &setting : record.planned) {
      // Recorded before it is asked: if the adapter falls silent, the command still counts as
      // sent, since it may have taken effect. saveSent follows the same rule.
      record.sent.push_back(setting);
      adapter.Ask(SetCommand(*setting.parameter, setting.value));
    }
    const Parameter &save = *FindParameter("SAVECFG");
    steps.reached(Stage::kSaving);
    record.saveSent = true;
    record.saved = ParseAnswer(adapter.Ask(SetCommand(save, 1)), save.key);
    if (record.saved == 1u)
      steps.reached(Stage::kSaved);
    ReadAll(adapter, record.after);
  } catch (const AdapterSilent &) {
    // The verdict is still the one the record began with; a silence in the second reading ends
    // here too, with `saved` already filled in.
    return record; // NoAnswer
  }
  record.differences = Compared(profile, record.after);
  // The save's answer is judged first: values that all read back equal are not enough for Verified
  // without it.
  record.verdict = record.saved != 1u            ? Verdict::NotConfirmed
                   : record.differences.empty() ? Verdict::Verified
                                                 : Verdict::Differs;
  return record;
}
