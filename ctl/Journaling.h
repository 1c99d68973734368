#pragma once
// zemo-ctl's use of the journal (Journal.h): opened once per run, by the
// commands that record or query it, and shared by the threads of --all
// (the journal serialises calls itself). It is opened on a thread of its
// own while the adapters are opened and read (each line is first left to
// settle, some 20 ms), and the first record waits for it.
//
// A write is written ahead: its record is in the journal before the first
// set command (waited for within the journal's bound), its outcome after the
// read-back. Recording never changes the adapter work or its exit code: a
// journal that cannot be opened or written is said once per run, on standard
// error, and the run goes on; records that the journal did not take wait in
// memory, and at the end of the run (Finish) those it still does not take are
// named. ZEMO_JOURNAL=off turns it off without a word. A build without the
// journal (ZEMO_CTL_NO_JOURNAL, NoJournal.cpp) records nothing, and says so
// only where the journal is asked.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Adapters.h"
#include "Journal.h"
#include "WriteRecord.h"

// What a restore goes back to: the record it names, and whether to that
// record's own configuration or to what the adapter held before that write.
struct Restoring {
  std::int64_t record = 0;
  zemo::journal::Restored restored = zemo::journal::Restored::Record;
};

class RunJournal {
public:
  // Begins opening the journal that ZEMO_JOURNAL names, for `use`. Whatever
  // needs it first waits for the opening (as long as the journal's own
  // bounds allow) and, unless `quiet` (the queries say it themselves), says
  // once why it cannot be written.
  explicit RunJournal(bool quiet = false, zemo::journal::Use use = zemo::journal::Use::Records);
  ~RunJournal();
  RunJournal(const RunJournal &) = delete;
  RunJournal &operator=(const RunJournal &) = delete;

  // The journal, or null when off or unavailable (then Why() says why).
#ifndef ZEMO_CTL_NO_JOURNAL
  zemo::journal::Journal *get() const { return Opened().journal.get(); }
  bool off() const { return Opened().off; }
#endif
  std::string Why() const;

  // Records a read; a write before its first set command, from the record so
  // far (its configuration before and what it is to send, where its values
  // came from, and for a restore the record it goes back to); and the write's
  // outcome, naming what Begin gave (when the write ended before its start,
  // its record too), with the keys of a restore's record that it could not
  // write back. Each returns the message to say, at most once per run, when
  // the journal could not be written; else empty.
  std::string Read(const std::string &adapter, const Readings &readings);
  std::string Begin(const std::string &adapter, const WriteRecord &record, const std::string &origin,
                    const std::optional<Restoring> &restores, zemo::journal::Began &began);
  std::string End(const std::string &adapter, const WriteRecord &record, const std::string &origin,
                  const std::optional<Restoring> &restores, const std::vector<std::string> &notRestored,
                  zemo::journal::Began &began);
  // At the end of a run that recorded: what waits in memory is tried once
  // more, within the journal's bound; says the records still not in the
  // journal, by adapter and serial number, or that every one got in after
  // the journal's failure was said.
  void Finish();

private:
  std::string Failed(const std::string &reason);

#ifndef ZEMO_CTL_NO_JOURNAL
  // The opening, once done; the first caller waits for it and says what
  // there is to say.
  const zemo::journal::Opening &Opened() const;

  bool m_quiet;
  mutable std::once_flag m_waited;
  mutable std::thread m_opener; // writes m_opening, and is joined before it is read
  zemo::journal::Opening m_opening;
  mutable std::atomic<bool> m_said{false};
#endif
};

// The journal's values of a reading: each settable key read, with its value
// or none.
zemo::journal::Values JournalValues(const Readings &readings);

// The journal's words, as history's lines and report's page say them.
// What the write `record` changed (zemo::journal::Changed), each part after
// `separator`: "changed " and the keys read back with their values, "was to
// change " and those only sent, each list as `list` words it; or "nothing
// changed" ("nothing to change", when its outcome is unknown).
std::string ChangedWords(const zemo::journal::Record &record,
                         const std::function<std::string(const std::vector<zemo::journal::Change> &)> &list,
                         const std::string &separator);
// What a restore went back to: "before write #41" (an undo of that write),
// "record #41", or "#41" for a restore recorded before the journal kept which.
std::string RestoredWords(std::int64_t id, zemo::journal::Restored restored);

#ifndef ZEMO_CTL_NO_JOURNAL
// What the journal's commands share (JournalCommands.cpp, ReportCommand.cpp, JournalAdmin.cpp):
// the journal of a query command, WrongUse when it is off or unavailable;
zemo::journal::Journal &Queried(const RunJournal &opened);
// a query's value, or WrongUse saying why there is none;
template <class T> T Answered(zemo::journal::Result<T> result) {
  if (!result)
    throw WrongUse(result.error);
  return std::move(*result.value);
}
// a line on standard output (escaped on a terminal), a JSON object on one.
void Print(const std::string &text);
void PrintJson(const nlohmann::ordered_json &object);
#endif
