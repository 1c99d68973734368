#include "WindowJournal.h"

#include <QCoreApplication>
#include <QString>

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
// A build without the journal (a Windows build without its SQLite,
// journal/CMakeLists.txt): nothing is recorded and nothing said.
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

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <condition_variable>
#include <deque>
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

// A record in the window's terms; the journal thread makes it the journal's.
struct WindowJournal::Entry {
  Clock::time_point time; // a read's end, a Save's beginning
  std::string adapter;
  std::optional<ReadBack> seen; // whence the serial number and firmware text
  bool write = false;
  std::optional<ReadBack> read; // a read; a write's read-back (none: stopped before its save command)
  // A write only.
  std::optional<ReadBack> before;
  Written written;
  zemo::journal::Verdict verdict = zemo::journal::Verdict::Verified;
  std::vector<std::string> differing;
};

namespace {

// UTF-8 on every system (Windows' getenv gives the ANSI code page's text).
std::string Location() { return qEnvironmentVariable("ZEMO_JOURNAL").toStdString(); }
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

} // namespace

// The thread that writes the records in the order given. It loads the
// journal's module and opens the journal at the first record, so that
// neither the start-up nor a Save waits for either; an opening that failed
// is tried again only after the journal's own pause (kRetryAfter), as a
// store that failed is.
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
#elif defined(_WIN32)
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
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

  // Why the journal cannot be had; empty when it is open.
  std::string Open() {
    if (m_journal)
      return {};
    if (!m_openFailure.empty() && std::chrono::steady_clock::now() < m_retryOpenAt)
      return m_openFailure;
#ifdef _WIN32
    m_module = &zemo_journal_module; // linked in
#else
    if (!m_module) {
      ModuleHandle library = LoadOwnLibrary(kJournalModuleFile);
      m_module = library ? static_cast<const JournalModule *>(dlsym(library, kJournalModuleTable)) : nullptr;
      if (!m_module) { // the library stays loaded, as the transport library does
        const char *why = dlerror();
        m_openFailure = std::string("the journal's library ") + kJournalModuleFile + " cannot be loaded" +
                        (why ? std::string(": ") + why : std::string());
      }
    }
#endif
    if (m_module) {
      m_journal = {m_module->open(m_location, Program{"zemo-conf", ZEMO_VERSION_TEXT}, m_openFailure),
                   m_module->close};
      if (m_journal)
        return {};
    }
    m_retryOpenAt = std::chrono::steady_clock::now() + kRetryAfter;
    return m_openFailure;
  }

  Values Configuration(const ReadBack &read) const { return m_module->fromAnswers(read.values, ReadOrder); }

  // Why the entry was not recorded; empty when it was.
  std::string Write(const Entry &entry) {
    if (std::string why = Open(); !why.empty())
      return why;
    const TimePoint time = std::chrono::time_point_cast<std::chrono::microseconds>(entry.time);
    const auto firmware = [](const ReadBack &read) { return QString::fromStdU16String(read.firmware).toStdString(); };
    Result<std::int64_t> id;
    if (!entry.write) {
      id = m_module->recordRead(*m_journal, ReadEntry{time, entry.adapter, SerialNumber(*entry.read),
                                                       firmware(*entry.read), Configuration(*entry.read)});
    } else {
      WriteEntry write;
      write.time = time;
      write.adapter = entry.adapter;
      if (entry.seen) {
        write.serial = SerialNumber(*entry.seen);
        write.firmware = firmware(*entry.seen);
      }
      if (entry.before)
        write.before = Configuration(*entry.before);
      write.sent = m_module->fromSettings(entry.written.settings);
      write.saveAnswer = entry.written.saved;
      if (entry.read)
        write.readBack = Configuration(*entry.read);
      write.verdict = entry.verdict;
      write.differing = entry.differing;
      id = m_module->recordWrite(*m_journal, write);
    }
    return id ? std::string() : id.error;
  }

  WindowJournal &m_owner;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Entry> m_pending;
  bool m_writing = false, m_stopping = false;
  // The thread's own.
  const std::string m_location;
  const JournalModule *m_module = nullptr;
  std::unique_ptr<Journal, void (*)(Journal *)> m_journal{nullptr, nullptr};
  std::string m_openFailure;
  std::chrono::steady_clock::time_point m_retryOpenAt{};
  std::thread m_thread; // last: it starts once the rest is made
};

WindowJournal::WindowJournal(QTextEdit *console) : m_console(console), m_location(Location()) {}

WindowJournal::~WindowJournal() { m_writer.reset(); }

WindowJournal::Entry WindowJournal::Begun(Clock::time_point time, const Written *written) const {
  Entry entry;
  entry.time = time;
  entry.adapter = m_adapter;
  entry.write = written != nullptr;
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

void WindowJournal::Saving() { m_saveBegan = Clock::now(); }

// The adapter written to is the one the window last read, unless the
// read-back gives another serial number (a real adapter swapped on the same
// port): then there is no configuration before of it.
void WindowJournal::Saved(const Written &written, const ReadBack &readBack) {
  if (Off(m_location))
    return;
  Guarded([&] {
    Entry entry = Begun(m_saveBegan, &written);
    entry.seen = readBack.answered || !m_lastRead ? readBack : *m_lastRead;
    entry.read = readBack;
    if (m_lastRead && (!SerialNumber(*entry.seen) || !SerialNumber(*m_lastRead) ||
                       SerialNumber(*entry.seen) == SerialNumber(*m_lastRead)))
      entry.before = m_lastRead;
    // As the console's last line says it: no answer, else not confirmed
    // and the keys that differ, either or both, else verified.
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
    entry.seen = entry.before = m_lastRead;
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
  const bool idle = !m_writer || m_writer->WaitIdle(bound);
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  return idle;
}

#endif
