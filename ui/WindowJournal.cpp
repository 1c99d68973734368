#include "WindowJournal.h"

#include <QCoreApplication>
#include <QString>

#include "Console.h"

void WindowJournal::Report(const std::string &failure, bool recovered) noexcept {
  try {
    if (failure.empty()) {
      if (m_unavailable && recovered)
        Console::AppendLine(m_console, QStringLiteral("Журнал снова доступен: ожидавшие записи записаны"));
      m_unavailable = false;
    } else if (!m_unavailable) {
      m_unavailable = true;
      // One line, whatever the store's own reason holds (libpq's may span several).
      Console::AppendLine(m_console,
                          QStringLiteral("Журнал не записан: ") + QString::fromStdString(failure).simplified());
    }
  } catch (...) {
    // No memory left for the line: the adapter work goes on all the same.
  }
}

#ifndef ZEMO_WITH_JOURNAL
// A build without the journal (a Windows build without its SQLite,
// journal/CMakeLists.txt): nothing is recorded and nothing said.
struct WindowJournal::Writer {};
struct WindowJournal::Entry {};
WindowJournal::WindowJournal(QTextEdit *console) : m_console(console) {}
WindowJournal::~WindowJournal() = default;
void WindowJournal::Opened(const std::string &) {}
void WindowJournal::Read(const ReadBack &) {}
void WindowJournal::Saving(const std::vector<Setting> &) {}
void WindowJournal::Saved(const Written &, const ReadBack &) {}
void WindowJournal::Stopped(const Written &) {}
void WindowJournal::Relocate(const std::string &) {}
bool WindowJournal::WaitIdle(std::chrono::milliseconds) { return true; }
bool WindowJournal::WaitWritten(std::chrono::milliseconds) { return true; }
void WindowJournal::Add(Entry &&) {}
#else

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "JournalModule.h"
#include "Transport.h"
#include "zemo_version.h"

using namespace zemo::journal;
using Clock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

// A record in the window's terms; the journal thread makes it the journal's.
struct WindowJournal::Entry {
  enum Kind { Read, Write, Outcome } kind = Read;
  Clock::time_point time; // a read's end, a Save's beginning
  std::string adapter;
  int save = 0;                 // a Save's write and outcome: which
  std::optional<ReadBack> seen; // whence the serial number and firmware text
  std::optional<ReadBack> read; // a read; an outcome's read-back (none: stopped before its save command)
  // A Save's: the configuration before, and the settings planned. An outcome
  // has them too, to be recorded whole should its write not be.
  std::optional<ReadBack> before;
  std::vector<Setting> planned;
  Written written; // an outcome's: what went out, the save's answer
  zemo::journal::Verdict verdict = zemo::journal::Verdict::Verified;
  std::vector<std::string> differing;
};

namespace {

// UTF-8 on every system (Windows' getenv gives the ANSI code page's text).
std::string Location() { return qEnvironmentVariable("ZEMO_JOURNAL").toStdString(); }
// ZEMO_JOURNAL's value that turns the journal off, as the journal reads it:
// then nothing at all is done, no thread, no record built.
bool Off(const std::string &location) { return location == "off"; }

// Of the close's bound, what is kept for naming what was not written.
constexpr auto kCloseMargin = std::chrono::milliseconds(250);

// Records waiting at most for the thread: a store that does not answer
// holds one record for its bound, and takes the others into the journal's
// own memory at once, so the queue stays short unless the journal is stuck.
constexpr std::size_t kMostPending = 1000;

std::optional<std::uint32_t> SerialNumber(const ReadBack &read) {
  for (std::size_t row = 0; row < Parameters.size(); ++row)
    if (Parameters[row].encoding == Encoding::Serial)
      return read.values[row];
  return std::nullopt;
}

std::string FirmwareText(const ReadBack &read) { return QString::fromStdU16String(read.firmware).toStdString(); }

} // namespace

// The thread that writes the records in the order given. It loads the
// journal's module and opens the journal at the first record, so that
// neither the start-up nor a Save waits for either; an opening that failed is
// tried again kRetryPause later, as a store that failed is. What it shares
// with the window lives as long as the longer of the two: a thread past its
// bound at the close is left to end with the process.
struct WindowJournal::Writer {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Entry> pending;
    bool writing = false, stopping = false, ended = false;
    std::uint64_t given = 0, handled = 0; // records, handed over and done with
    std::size_t waiting = 0;              // records waiting in the journal's memory
    WindowJournal *owner;                 // null once the window is gone
    Steady::time_point closeBy{};         // stopping: the end of the close's bound
  };

  Writer(WindowJournal &owner, std::string location) : m_shared(std::make_shared<Shared>()) {
    m_shared->owner = &owner;
    m_thread = std::thread([shared = m_shared, location = std::move(location)] { Thread(*shared, location).Run(); });
  }
  ~Writer() {
    std::unique_lock lock(m_shared->mutex);
    m_shared->stopping = true;
    m_shared->owner = nullptr;
    m_shared->closeBy = Steady::now() + kCloseBound;
    m_shared->changed.notify_all();
    if (m_shared->changed.wait_until(lock, m_shared->closeBy, [this] { return m_shared->ended; })) {
      lock.unlock();
      m_thread.join();
    } else { // a call of the journal's past its bound: the process ends without the thread
      lock.unlock();
      m_thread.detach();
      std::fprintf(stderr, "zemo-conf: the journal was not done within %lld ms of the close: records of this "
                           "session may not be in it\n",
                   static_cast<long long>(kCloseBound.count()));
    }
  }

  // False when too many records wait already: this one is not kept.
  bool Add(Entry &&entry) {
    {
      const std::lock_guard lock(m_shared->mutex);
      if (m_shared->pending.size() >= kMostPending)
        return false;
      m_shared->pending.push_back(std::move(entry));
      ++m_shared->given;
    }
    m_shared->changed.notify_all();
    return true;
  }

  // Until every record handed over is written, or waits in the journal.
  void WaitHandled(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_shared->mutex);
    m_shared->changed.wait_for(lock, bound, [this] { return m_shared->handled == m_shared->given; });
  }

  bool WaitIdle(std::chrono::milliseconds bound, bool written) {
    std::unique_lock lock(m_shared->mutex);
    return m_shared->changed.wait_for(lock, bound, [&] {
      return m_shared->pending.empty() && !m_shared->writing && (!written || m_shared->waiting == 0);
    });
  }

private:
  // The thread's own: the journal, and the Saves begun in it.
  class Thread {
  public:
    Thread(Shared &shared, std::string location) : m_shared(shared), m_location(std::move(location)) {}

    void Run() {
#ifdef __linux__
      // Background work: the window and the adapter's own line come first.
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
#elif defined(_WIN32)
      SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#endif
      for (;;) {
        std::optional<Entry> entry;
        {
          std::unique_lock lock(m_shared.mutex);
          // Woken by a record, the close, or (records waiting in the
          // journal) the time to try it again.
          const auto woken = [this] { return m_shared.stopping || !m_shared.pending.empty(); };
          if (m_shared.waiting == 0)
            m_shared.changed.wait(lock, woken);
          else
            m_shared.changed.wait_for(lock, kRetryPause, woken);
          if (!m_shared.pending.empty()) {
            entry = std::move(m_shared.pending.front());
            m_shared.pending.pop_front();
            m_shared.writing = true;
          } else if (m_shared.stopping) {
            break;
          }
        }
        std::string failure;
        bool recovered = false;
        try {
          if (entry) {
            failure = Write(*entry);
            recovered = failure.empty() && m_failed;
            ReportFirstRecord(failure);
          } else if (m_journal) { // records wait in the journal: the pause is over
            m_module->flush(*m_journal, Steady::now() + kBound);
            recovered = m_failed && m_module->waiting(*m_journal) == 0;
          }
        } catch (const std::exception &error) {
          failure = error.what();
        } catch (...) {
          failure = "unknown error";
        }
        m_failed = m_failed ? !recovered : !failure.empty();
        Done(failure, recovered);
      }
      Close();
    }

  private:
    // For the start-up benchmark, as FirstFrame.h reports the first frame:
    // with ZEMO_REPORT_FIRST_FRAME, "first record" on standard output once
    // the first record is in the journal.
    void ReportFirstRecord(const std::string &failure) {
      if (m_recorded || !failure.empty() || !m_journal || m_module->waiting(*m_journal) != 0)
        return;
      m_recorded = true;
      if (qEnvironmentVariableIsSet("ZEMO_REPORT_FIRST_FRAME")) {
        std::puts("first record");
        std::fflush(stdout);
      }
    }

    // The outcome reaches the window before WaitIdle sees this record done.
    void Done(const std::string &failure, bool recovered) {
      const std::size_t waiting = m_journal ? m_module->waiting(*m_journal) : 0;
      const std::lock_guard lock(m_shared.mutex);
      if (WindowJournal *owner = m_shared.owner; owner && (!failure.empty() || recovered || m_shared.writing)) {
        try {
          QMetaObject::invokeMethod(owner, [owner, failure, recovered] { owner->Report(failure, recovered); },
                                    Qt::QueuedConnection);
        } catch (...) {
          // No memory left to tell the window: the record's outcome goes unsaid.
        }
      }
      m_shared.handled += m_shared.writing;
      m_shared.writing = false;
      m_shared.waiting = waiting;
      m_shared.changed.notify_all();
    }

    // The window has closed and every record was handed over: what waits
    // gets the rest of the close's bound, and what is still not written is
    // named on standard error.
    void Close() {
      if (m_journal) {
        const Steady::time_point closeBy = [this] {
          const std::lock_guard lock(m_shared.mutex);
          return m_shared.closeBy;
        }();
        m_module->flush(*m_journal, closeBy - kCloseMargin); // the naming's time kept
        if (const std::string lost = m_module->notWrittenSaid(*m_journal); !lost.empty())
          std::fprintf(stderr, "zemo-conf: %s\n", lost.c_str());
      }
      const std::lock_guard lock(m_shared.mutex);
      m_shared.ended = true;
      m_shared.changed.notify_all();
    }

    // Why the journal cannot be had; empty when it is open.
    std::string Open() {
      if (m_journal)
        return {};
      if (!m_openFailure.empty() && Steady::now() < m_retryOpenAt)
        return m_openFailure;
#ifdef _WIN32
      m_module = &zemo_journal_module; // linked in
#else
      if (!m_module) {
        std::string why;
        if (ModuleHandle library = LoadOwnModule(kJournalModuleFile, why)) {
          m_module = static_cast<const JournalModule *>(dlsym(library, kJournalModuleTable));
          if (!m_module) // the library stays loaded, as the transport library does
            why = std::string(kJournalModuleFile) + " holds no journal";
        }
        if (!m_module)
          m_openFailure = std::string("the journal's library ") + kJournalModuleFile + " cannot be loaded: " + why;
      }
#endif
      if (m_module) {
        m_journal = {m_module->open(m_location, Program{"zemo-conf", ZEMO_VERSION_TEXT}, m_openFailure),
                     m_module->close};
        if (m_journal)
          return {};
      }
      m_retryOpenAt = Steady::now() + kRetryPause;
      return m_openFailure;
    }

    Values Configuration(const ReadBack &read) const { return m_module->fromAnswers(read.values, ReadOrder); }

    // What a Save's write and its outcome share, from `entry`.
    WriteEntry Of(const Entry &entry, const std::optional<ReadBack> &seen) const {
      WriteEntry write;
      write.time = std::chrono::time_point_cast<std::chrono::microseconds>(entry.time);
      write.adapter = entry.adapter;
      if (seen) {
        write.serial = SerialNumber(*seen);
        write.firmware = FirmwareText(*seen);
      }
      if (entry.before)
        write.before = Configuration(*entry.before);
      return write;
    }

    // Why the entry was not recorded; empty when it was.
    std::string Write(const Entry &entry) {
      if (std::string why = Open(); !why.empty())
        return why;
      if (entry.kind == Entry::Read) {
        const auto id = m_module->recordRead(
            *m_journal, ReadEntry{std::chrono::time_point_cast<std::chrono::microseconds>(entry.time), entry.adapter,
                                  SerialNumber(*entry.read), FirmwareText(*entry.read), Configuration(*entry.read)});
        return id ? std::string() : id.error;
      }
      std::string why;
      auto began = m_begun.find(entry.save);
      if (began == m_begun.end()) { // the write itself, or an outcome whose write was not handed over
        WriteEntry write = Of(entry, entry.before);
        write.sent = m_module->fromSettings(entry.planned);
        Began begun = m_module->beginWrite(*m_journal, write);
        why = begun.record ? std::string() : begun.record.error;
        began = m_begun.emplace(entry.save, std::move(begun)).first;
      }
      if (entry.kind == Entry::Write)
        return why;
      WriteEntry outcome = Of(entry, entry.seen);
      outcome.sent = m_module->fromSettings(entry.written.settings);
      outcome.saveAnswer = entry.written.saved;
      if (entry.read)
        outcome.readBack = Configuration(*entry.read);
      outcome.verdict = entry.verdict;
      outcome.differing = entry.differing;
      const auto id = m_module->endWrite(*m_journal, began->second, outcome);
      m_begun.erase(began);
      return !why.empty() ? why : id ? std::string() : id.error;
    }

    Shared &m_shared;
    const std::string m_location;
    const JournalModule *m_module = nullptr;
    std::unique_ptr<Journal, void (*)(Journal *)> m_journal{nullptr, nullptr};
    std::string m_openFailure;
    Steady::time_point m_retryOpenAt{};
    std::map<int, Began> m_begun; // the Saves whose outcome has not come
    bool m_failed = false;        // a failure was said and nothing has gone through since
    bool m_recorded = false;      // the first record is in the journal
  };

  std::shared_ptr<Shared> m_shared;
  std::thread m_thread;
};

WindowJournal::WindowJournal(QTextEdit *console) : m_console(console), m_location(Location()) {}

WindowJournal::~WindowJournal() { m_writer.reset(); }

WindowJournal::Entry WindowJournal::Begun(Clock::time_point time, const Written *written) const {
  Entry entry;
  entry.time = time;
  entry.adapter = m_adapter;
  if (written)
    entry.written = *written;
  return entry;
}

void WindowJournal::Opened(const std::string &adapter) {
  m_adapter = adapter;
  m_lastRead.reset();
}

void WindowJournal::Read(const ReadBack &read) {
  if (Off(m_location))
    return;
  Guarded([&] {
    if (read.answered)
      m_lastRead = read;
    Entry entry = Begun(Clock::now());
    entry.seen = entry.read = read;
    Add(std::move(entry));
  });
}

// The adapter written to is the one the window last read.
void WindowJournal::Saving(const std::vector<Setting> &planned) {
  m_saveBegan = Clock::now();
  ++m_saves;
  if (Off(m_location))
    return;
  Guarded([&] {
    Entry entry = Begun(m_saveBegan);
    entry.kind = Entry::Write;
    entry.save = m_saves;
    entry.seen = entry.before = m_lastRead;
    entry.planned = planned;
    Add(std::move(entry));
  });
  if (m_writer)
    m_writer->WaitHandled(kAheadBound);
}

// As the console's last line says it: no answer, else not confirmed and
// the keys that differ, either or both, else verified. The serial number
// and firmware text are the read-back's, should it give another adapter's
// (a real adapter swapped on the same port).
void WindowJournal::Saved(const Written &written, const ReadBack &readBack) {
  if (Off(m_location))
    return;
  Guarded([&] {
    Entry entry = Begun(m_saveBegan, &written);
    entry.kind = Entry::Outcome;
    entry.save = m_saves;
    entry.seen = readBack.answered || !m_lastRead ? readBack : *m_lastRead;
    entry.before = m_lastRead;
    entry.planned = written.settings;
    entry.read = readBack;
    entry.verdict = zemo::journal::Verdict::NoAnswer;
    if (readBack.answered) {
      for (const Difference &difference : Differences(written.settings, readBack.values))
        entry.differing.emplace_back(difference.parameter->key);
      entry.verdict = written.saved != 1u         ? zemo::journal::Verdict::NotConfirmed
                      : !entry.differing.empty() ? zemo::journal::Verdict::Differs
                                                  : zemo::journal::Verdict::Verified;
      m_lastRead = readBack;
    }
    Add(std::move(entry));
  });
}

// Interrupted: the write stopped part-way, before its save command, for the
// window's own reason (an address that is no number). Of the journal's
// verdicts the one that says nothing was saved; "not confirmed" would claim
// a save command that never went out.
void WindowJournal::Stopped(const Written &written) {
  if (Off(m_location))
    return;
  Guarded([&] {
    Entry entry = Begun(m_saveBegan, &written);
    entry.kind = Entry::Outcome;
    entry.save = m_saves;
    entry.seen = entry.before = m_lastRead;
    entry.planned = written.settings;
    entry.verdict = zemo::journal::Verdict::Interrupted;
    Add(std::move(entry));
  });
}

void WindowJournal::Add(Entry &&entry) {
  if (!m_writer)
    m_writer = std::make_unique<Writer>(*this, m_location);
  if (!m_writer->Add(std::move(entry)))
    Report(std::to_string(kMostPending) + " records wait for the journal already; this one is dropped");
}

void WindowJournal::Relocate(const std::string &location) {
  m_writer.reset();
  m_location = location;
  m_unavailable = false;
}

bool WindowJournal::WaitIdle(std::chrono::milliseconds bound) {
  const bool idle = !m_writer || m_writer->WaitIdle(bound, false);
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  return idle;
}

bool WindowJournal::WaitWritten(std::chrono::milliseconds bound) {
  const bool written = !m_writer || m_writer->WaitIdle(bound, true);
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  return written;
}

#endif
