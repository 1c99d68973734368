#pragma once
// zemo-ctl's use of the journal (Journal.h): opened once per run, by the
// commands that record or query it, and shared by the threads of --all
// (the journal serialises calls itself).
//
// Recording never changes the adapter work or its exit code: a journal that
// cannot be opened or written is said once per run, on standard error, and
// the run goes on. ZEMO_JOURNAL=off turns it off without a word. A build
// without the journal (ZEMO_CTL_NO_JOURNAL, NoJournal.cpp) records nothing,
// and says so only where the journal is asked.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "Adapters.h"
#include "Journal.h"
#include "WriteRecord.h"

class RunJournal {
public:
  // Opens the journal that ZEMO_JOURNAL names; with `quiet`, a journal
  // that cannot be opened is not said here (the queries say it themselves).
  explicit RunJournal(bool quiet = false);

  // The journal, or null when off or unavailable (then Why() says why).
#ifndef ZEMO_CTL_NO_JOURNAL
  zemo::journal::Journal *get() const { return m_opening.journal.get(); }
  bool off() const { return m_opening.off; }
#endif
  std::string Why() const;

  // Records a read, or a write (with where its values came from, and for a
  // restore the record it went back to). Returns the message to say, at
  // most once per run, when the journal could not be written; else empty.
  std::string Read(const std::string &adapter, const Readings &readings);
  std::string Write(const std::string &adapter, const WriteRecord &record, const std::string &origin,
                    std::optional<std::int64_t> restores = std::nullopt);

private:
  std::string Failed(const std::string &reason);

#ifndef ZEMO_CTL_NO_JOURNAL
  zemo::journal::Opening m_opening;
  std::atomic<bool> m_said{false};
#endif
};

// The journal's values of a reading: each settable key read, with its value
// or none.
zemo::journal::Values JournalValues(const Readings &readings);
