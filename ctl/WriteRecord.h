#pragma once
// The write of one adapter, and the record of everything it did and saw (what
// a journal of writes keeps). The adapter is read whole first; only the
// values of the profile that it does not hold are sent, then "SAVECFG=1;",
// which is sent even when nothing else is: after an interrupted write the
// running values may differ from the saved ones, and no query tells them
// apart. Then it is read whole again and every value of the profile compared.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Adapters.h"
#include "Configuration.h"

enum class Verdict {
  Verified,     // the save answered 1, every value of the profile read back equal
  Differs,      // the save answered 1; `differences` names what read back otherwise
  NotConfirmed, // the save was not answered with 1; `differences` may name keys too
  NoAnswer,     // the adapter left a command unanswered; nothing was sent after it
  Interrupted,  // stopped by the user before its end; nothing was sent after that
};

// A value of a profile that the adapter does not hold, as far as a reading
// shows: a write sends it.
struct Change {
  const Parameter *parameter;
  std::optional<std::uint32_t> current; // empty: the adapter gave no value for it
  std::uint32_t wanted;
};

struct WriteRecord {
  Readings before;                    // the whole configuration before anything was sent
  std::vector<Setting> planned;       // the set commands to send, once the adapter was read
  std::vector<Setting> sent;          // the set commands that went out, in order
  bool saveSent = false;              // "SAVECFG=1;" went out
  std::optional<std::uint32_t> saved; // the value the save was answered with
  Readings after;                     // the whole configuration read back after the save
  Verdict verdict = Verdict::NoAnswer;
  std::vector<Difference> differences; // the profile's keys that read back otherwise, in reading order

  // Verified without a set command: the adapter held the profile already.
  bool Unchanged() const { return verdict == Verdict::Verified && sent.empty(); }
  // The serial number the adapter gave, before or else after.
  std::optional<std::uint32_t> Serial() const;
};

// The settings of `profile` whose value `readings` does not show, in the
// profile's order. A key for which the adapter gave no value is one of them:
// its value is not known (an adapter that does not answer PROTOCOL232's
// query, which the window never asks, is sent it every time).
std::vector<Change> Changes(const Readings &readings, const std::vector<Setting> &profile);

// What a write asks and tells on its way: `start` is asked once the adapter
// has been read, with the record so far (before, planned), just before its
// first change (the first set command, or the save); false stops the write
// there, with nothing sent (Interrupted). `reached` is told each Stage as the
// write gets there.
struct WriteSteps {
  std::function<bool(const WriteRecord &)> start = [](const WriteRecord &) { return true; };
  std::function<void(Stage)> reached = [](Stage) {};
};

// Writes `profile` to `adapter` as above. A silence ends the write: the
// record is returned with what was done until then (NoAnswer), not thrown.
WriteRecord WriteProfile(HeldAdapter &adapter, const std::vector<Setting> &profile, const WriteSteps &steps = {});
