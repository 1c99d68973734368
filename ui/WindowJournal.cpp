#include "WindowJournal.h"

#include <QCoreApplication>
#include <QString>
#include <cstdlib>

#include "Console.h"

void WindowJournal::Report(const std::string &failure) noexcept {
  try {
    if (failure.empty()) {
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
// The Windows build has no journal yet (journal/CMakeLists.txt): nothing is
// recorded and nothing said.
struct WindowJournal::Writer {};
struct WindowJournal::Entry {};
WindowJournal::WindowJournal(QTextEdit *console) : m_console(console) {}
WindowJournal::~WindowJournal() = default;
void WindowJournal::Opened(const std::string &) {}
void WindowJournal::Read(const ReadBack &) {}
void WindowJournal::Saving() {}
void WindowJournal::Saved(const Written &, const ReadBack &) {}
void WindowJournal::Stopped(const Written &) {}
void WindowJournal::Relocate(const std::string &) {}
bool WindowJournal::WaitIdle(std::chrono::milliseconds) { return true; }
void WindowJournal::Add(Entry &&) {}
#else

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "Journal.h"
#include "zemo_version.h"

using namespace zemo::journal;

struct WindowJournal::Entry {
  std::variant<ReadEntry, WriteEntry> record;
};

namespace {

const char *Location() {
  const char *location = std::getenv("ZEMO_JOURNAL");
  return location ? location : "";
}
// ZEMO_JOURNAL's value that turns the journal off, as the journal reads it:
// then nothing at all is done, no thread, no record built.
bool Off(const std::string &location) { return location == "off"; }

// Records waiting at most: a store that does not answer holds one record
// for its bound, and then fails the others at once, so the queue stays
// short unless the journal is stuck.
constexpr std::size_t kMostPending = 1000;

std::optional<std::uint32_t> SerialNumber(const ReadBack &read) {
  for (std::size_t row = 0; row < Parameters.size(); ++row)
    if (Parameters[row].encoding == Encoding::Serial)
      return read.values[row];
  return std::nullopt;
}

Values Configuration(const ReadBack &read) { return FromAnswers(read.values, ReadOrder); }

std::string Firmware(const ReadBack &read) { return QString::fromStdU16String(read.firmware).toStdString(); }

TimePoint Microseconds(std::chrono::system_clock::time_point time) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(time);
}

// A write to `adapter` begun at `began`, last seen as `seen` and before it as
// `before` (each null when not known): what it sent and the save's answer.
WriteEntry WriteOf(std::chrono::system_clock::time_point began, const std::string &adapter, const ReadBack *seen,
                   const ReadBack *before, const Written &written) {
  WriteEntry entry;
  entry.time = Microseconds(began);
  entry.adapter = adapter;
  if (seen) {
    entry.serial = SerialNumber(*seen);
    entry.firmware = Firmware(*seen);
  }
  if (before)
    entry.before = Configuration(*before);
  entry.sent = FromSettings(written.settings);
  entry.saveAnswer = written.saved;
  return entry;
}

} // namespace

// The thread that writes the records in the order given. The journal is
// opened there at the first record, so that neither the start-up nor a Save
// waits for it; an opening that failed is tried again only after the
// journal's own pause (kRetryAfter), as a store that failed is.
struct WindowJournal::Writer {
  Writer(WindowJournal &owner, std::string location) : m_owner(owner), m_location(std::move(location)) {
    m_thread = std::thread([this] { Run(); });
  }
  ~Writer() {
    {
      const std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }

  // False when too many records wait already: this one is not kept.
  bool Add(Entry &&entry) {
    {
      const std::lock_guard lock(m_mutex);
      if (m_pending.size() >= kMostPending)
        return false;
      m_pending.push_back(std::move(entry));
    }
    m_changed.notify_all();
    return true;
  }

  bool WaitIdle(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, bound, [this] { return m_pending.empty() && !m_writing; });
  }

private:
  void Run() {
#ifdef __linux__
    // Background work: the window and the adapter's own line come first.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
#endif
    for (;;) {
      Entry entry;
      {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
        if (m_pending.empty())
          return; // stopping, and all written
        entry = std::move(m_pending.front());
        m_pending.pop_front();
        m_writing = true;
      }
      std::string failure;
      try {
        failure = Write(entry);
      } catch (const std::exception &error) {
        failure = error.what();
      } catch (...) {
        failure = "unknown error";
      }
      // The outcome reaches the window before WaitIdle sees this record done.
      try {
        WindowJournal *owner = &m_owner;
        QMetaObject::invokeMethod(owner, [owner, failure] { owner->Report(failure); }, Qt::QueuedConnection);
      } catch (...) {
        // No memory left to tell the window: the record's outcome goes unsaid.
      }
      {
        const std::lock_guard lock(m_mutex);
        m_writing = false;
      }
      m_changed.notify_all();
    }
  }

  // Why the entry was not recorded; empty when it was.
  std::string Write(const Entry &entry) {
    if (!m_journal) {
      if (!m_openFailure.empty() && std::chrono::steady_clock::now() < m_retryOpenAt)
        return m_openFailure;
      Opening opening = Journal::OpenAt(m_location, Program{"zemo-conf", ZEMO_VERSION_TEXT});
      if (!opening.journal) {
        m_openFailure = opening.error;
        m_retryOpenAt = std::chrono::steady_clock::now() + kRetryAfter;
        return m_openFailure;
      }
      m_journal = std::move(opening.journal);
    }
    const Result<std::int64_t> id = std::visit(
        [this](const auto &record) {
          if constexpr (std::is_same_v<std::decay_t<decltype(record)>, ReadEntry>)
            return m_journal->RecordRead(record);
          else
            return m_journal->RecordWrite(record);
        },
        entry.record);
    return id ? std::string() : id.error;
  }

  WindowJournal &m_owner;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Entry> m_pending;
  bool m_writing = false, m_stopping = false;
  // The thread's own.
  const std::string m_location;
  std::unique_ptr<Journal> m_journal;
  std::string m_openFailure;
  std::chrono::steady_clock::time_point m_retryOpenAt{};
  std::thread m_thread; // last: it starts once the rest is made
};

WindowJournal::WindowJournal(QTextEdit *console) : m_console(console), m_location(Location()) {}

WindowJournal::~WindowJournal() { m_writer.reset(); }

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
    Add({ReadEntry{Microseconds(std::chrono::system_clock::now()), m_adapter, SerialNumber(read), Firmware(read), Configuration(read)}});
  });
}

void WindowJournal::Saving() { m_saveBegan = std::chrono::system_clock::now(); }

// The adapter written to is the one the window last read, unless the
// read-back gives another serial number (a real adapter swapped on the same
// port): then there is no configuration before of it.
void WindowJournal::Saved(const Written &written, const ReadBack &readBack) {
  if (Off(m_location))
    return;
  Guarded([&] {
    const ReadBack &seen = readBack.answered || !m_lastRead ? readBack : *m_lastRead;
    const bool same = m_lastRead && (!SerialNumber(seen) || !SerialNumber(*m_lastRead) ||
                                     SerialNumber(seen) == SerialNumber(*m_lastRead));
    WriteEntry entry = WriteOf(m_saveBegan, m_adapter, &seen, same ? &*m_lastRead : nullptr, written);
    entry.readBack = Configuration(readBack);
    // As the console's last line says it: no answer, else not confirmed
    // and the keys that differ, either or both, else verified.
    entry.verdict = Verdict::NoAnswer;
    if (readBack.answered) {
      for (const Difference &difference : Differences(written.settings, readBack.values))
        entry.differing.emplace_back(difference.parameter->key);
      entry.verdict = written.saved != 1u         ? Verdict::NotConfirmed
                      : !entry.differing.empty() ? Verdict::Differs
                                                  : Verdict::Verified;
      m_lastRead = readBack;
    }
    Add({std::move(entry)});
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
    const ReadBack *last = m_lastRead ? &*m_lastRead : nullptr;
    WriteEntry entry = WriteOf(m_saveBegan, m_adapter, last, last, written);
    entry.verdict = Verdict::Interrupted;
    Add({std::move(entry)});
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
  const bool idle = !m_writer || m_writer->WaitIdle(bound);
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  return idle;
}

#endif
