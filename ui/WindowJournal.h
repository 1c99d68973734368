#pragma once
// The window's journal: each read of an adapter and each Save, recorded
// silently in the journal that ZEMO_JOURNAL names (journal/Journal.h) as
// program "zemo-conf". The records are written on a thread of their own, so
// a journal that is slow or gone never holds the window: a Save is said in
// the console as ever. A Save is written ahead: its record is handed to that
// thread before its first set command, and the Save waits for it to be in
// the journal at most kAheadBound; its outcome follows after the read-back. A
// journal that cannot be written is said in one line after a Save,
// "Журнал не записан: <why>", once until a record goes through again; the
// records wait in memory meanwhile, are tried again every kRetryPause, and
// when they are in, "Журнал снова доступен: ожидавшие записи записаны" says
// so. At the window's close what waits has until kCloseBound to be written;
// what is still not, is named on standard error. ZEMO_JOURNAL=off: nothing is
// recorded and nothing said.

#include <QObject>
#include <chrono>
#include <vector>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "Configuration.h"

class QTextEdit;

class WindowJournal : public QObject {
public:
  // Records to the journal ZEMO_JOURNAL names; says its failures in `console`.
  explicit WindowJournal(QTextEdit *console);
  // What waits is written first, within kCloseBound of the close: the
  // journal's thread is left to end with the process past it.
  ~WindowJournal() override;
  static constexpr auto kCloseBound = std::chrono::milliseconds(2500);
  // A Save's wait for its record, before it sends anything: far more than a
  // record takes (well under a millisecond; a few on a loaded machine), so
  // that a kill after the first set command finds it recorded, and short
  // enough that a slow journal holds no Save long.
  static constexpr auto kAheadBound = std::chrono::milliseconds(100);
  WindowJournal(const WindowJournal &) = delete;
  WindowJournal &operator=(const WindowJournal &) = delete;

  // The window has opened this adapter (its name as listed); its reads and
  // Saves are recorded under that name until the next opening.
  void Opened(const std::string &adapter);
  // A start-up or hot-plug read of it.
  void Read(const ReadBack &read);
  // A Save begins, to send `planned`: its record, before the first set
  // command, waited for at most kAheadBound; the configuration before is the
  // window's last read of the adapter.
  void Saving(const std::vector<Setting> &planned);
  // A Save's outcome: what it sent, the save's answer and the read-back.
  void Saved(const Written &written, const ReadBack &readBack);
  // A Save stopped before its save command: `written` went out, nothing was saved.
  void Stopped(const Written &written);

  // Where records go from now on, as ZEMO_JOURNAL gives it; what is pending
  // is written first. For the benchmark, which times both sides in one window.
  void Relocate(const std::string &location);
  // Waits until every record given has been handed to the journal, written
  // or waiting there with its failure said; false when `bound` came first.
  bool WaitIdle(std::chrono::milliseconds bound);
  // Waits until no record waits in the journal either; false when `bound`
  // came first.
  bool WaitWritten(std::chrono::milliseconds bound);

private:
  struct Writer; // the thread and its queue: the journal's own types stay out of the window
  struct Entry;  // a record to write
  // A record of the adapter opened, begun at `time`: a write of `written`, or a read.
  Entry Begun(std::chrono::system_clock::time_point time, const Written *written = nullptr) const;
  void Add(Entry &&entry);
  // On the window's thread: the journal's failure (said once), or that a
  // record went through (`recovered`: the records that waited too).
  void Report(const std::string &failure, bool recovered = false) noexcept;
  // Runs `record` so that nothing it throws (no memory left) reaches the
  // Save: it is said as the journal's failure.
  template <class Record> void Guarded(Record record) noexcept {
    try {
      record();
    } catch (const std::exception &error) {
      Report(error.what());
    } catch (...) {
      Report("unknown error");
    }
  }

  QTextEdit *m_console;
  std::string m_location;
  std::unique_ptr<Writer> m_writer; // made at the first record
  std::string m_adapter;
  std::optional<ReadBack> m_lastRead; // of m_adapter, answered: the "before" of its next Save
  std::chrono::system_clock::time_point m_saveBegan{};
  int m_saves = 0;                    // the Saves begun: each outcome names its own
  bool m_unavailable = false;         // the journal's failure has been said
};
