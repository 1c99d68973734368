// What a write changed, from its record's values (Journal.h).
#include <algorithm>

#include "Journal.h"

namespace zemo::journal {
namespace {

const Value *Find(const Values &values, std::string_view key) {
  const auto found = std::ranges::find(values, key, &Value::key);
  return found == values.end() ? nullptr : &*found;
}

} // namespace

std::vector<Change> Changed(const Record &record) {
  std::vector<Change> changes;
  if (record.kind != Kind::Write)
    return changes;
  for (const std::uint8_t row : WriteOrder) {
    if (!Settable(Parameters[row]))
      continue;
    const std::string key(Parameters[row].key);
    const Value *before = Find(record.before, key), *after = Find(record.configuration, key),
                *sent = Find(record.sent, key);
    const std::optional<std::uint32_t> from = before ? before->value : std::nullopt;
    if (after && after->value) {
      if (after->value != from)
        changes.push_back({key, from, after->value, true});
    } else if (sent && sent->value && from && sent->value != from) {
      // Sent and not read back: what it was to change. A key whose value
      // before is not known (the window does not read PROTOCOL232) is not
      // said to change: it may have held that value already.
      changes.push_back({key, from, sent->value, false});
    }
  }
  return changes;
}

} // namespace zemo::journal
