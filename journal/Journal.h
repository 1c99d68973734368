#pragma once
// The journal: every configuration read from an adapter and every write to
// one, kept for good, so that no configuration is ever lost. No Qt.
//
// Records are appended, never changed or deleted; an undo (a restore) is a
// new write record that names the record it went back to. They are keyed by
// the adapter's serial number, and the configurations they hold are in terms
// of the dictionary's keys (Dictionary.h: "SPEEDRS485", "ADRRS485QZ"...).
//
// Where the journal lives, from ZEMO_JOURNAL:
//   unset or empty          SQLite at $XDG_DATA_HOME/zemo/journal.sqlite3, else
//                           ~/.local/share/zemo/journal.sqlite3 (folder made 0700);
//                           on Windows %LOCALAPPDATA%\ZEMO\journal.sqlite3
//   off                     no journal
//   postgresql://... or postgres://..., or a libpq key=value string (it
//   begins with a keyword and "=", as "host=db.example dbname=zemo")
//                           that PostgreSQL database, shared by a team; the
//                           password comes from the string itself or from
//                           libpq's PGPASSFILE / PGSERVICEFILE, and no
//                           message shows a piece of it; a string libpq
//                           cannot read, or would misread, is refused without
//                           a word of it; refused where the build has
//                           no PostgreSQL store (Windows), saying so
//   anything else           the path of an SQLite file (relative to the current
//                           folder when not absolute)
// An SQLite journal is refused (with the reason) when the file (or SQLite's
// -wal and -shm files beside it), or its folder, is a symbolic link, is not
// a regular file (a folder), belongs to another user (the folder: neither
// the user nor root), or when others could change that folder or one on the
// way to it; a link on the way above the folder (a home folder reached as
// /home -> /srv/home) is followed when it is the user's or root's. SQLite runs in WAL mode with synchronous=NORMAL: a process
// killed at any point loses no record appended before; a power cut may lose
// the last few, never the file's consistency.
//
// Bounds: no call waits more than kBound for the store (a busy SQLite file
// held by another writer, a PostgreSQL server that does not answer): it then
// fails with a reason. After such a failure the journal does not try the
// store again for kRetryAfter; calls in between fail at once with the same
// reason, so a dead server costs one bound, not one per record.
//
// Threads: a Journal may be called from several threads; the calls are
// served one at a time, so a call may first wait for the one in progress.
// Nothing here throws: every failure is a Result's error, a sentence naming
// the journal (never a password).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Dictionary.h"

namespace zemo::journal {

class Store;

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>; // UTC

inline constexpr auto kBound = std::chrono::seconds(2);
inline constexpr auto kRetryAfter = std::chrono::seconds(10);
inline constexpr std::size_t kMaxHistory = 10000;  // records one query returns at most
inline constexpr std::size_t kMaxText = 256;       // bytes of a name, firmware text, origin
inline constexpr std::size_t kMaxValues = 64;      // keys in one configuration

// One key of a configuration: its value, or none when the adapter gave no
// answer to its query.
struct Value {
  std::string key; // a dictionary key
  std::optional<std::uint32_t> value;
  bool operator==(const Value &) const = default;
};
using Values = std::vector<Value>; // in the order read or sent

// The settings among the Parameters rows `asked`, in that order, each with
// its value in `answers` (by Parameters row, as the exchange reads them) or
// none: what a read gave. The serial number and firmware text are a record's
// own fields, not values.
Values FromAnswers(const std::array<std::optional<std::uint32_t>, Parameters.size()> &answers,
                   std::span<const std::uint8_t> asked);
// Settings as sent, in sending order.
Values FromSettings(const std::vector<Setting> &settings);

enum class Kind : std::uint8_t { Read, Write };

enum class Verdict : std::uint8_t {
  Verified,     // saved and every key read back as sent
  Differs,      // saved, and the keys in `differing` read back otherwise
  NoAnswer,     // the adapter stopped answering
  NotConfirmed, // the save command was not answered with 1
  Interrupted,  // the write stopped part-way (the program's own reason)
};
std::string_view VerdictName(Verdict verdict); // "verified", "differs", "no answer"...

// What a read records.
struct ReadEntry {
  std::optional<TimePoint> time;       // when it was read; empty: now
  std::string adapter;                 // its name, as listed ("zemo-sim-1")
  std::optional<std::uint32_t> serial; // empty: it gave none
  std::string firmware;                // its firmware text (UTF-8; cut at kMaxText)
  Values configuration;                // each key asked, with its value or none
};

// What a write records.
struct WriteEntry {
  std::optional<TimePoint> time; // when the write began; empty: now
  std::string adapter;
  std::optional<std::uint32_t> serial;
  std::string firmware;
  Values before;                           // what the read before the write gave
  Values sent;                             // the set commands' values, in sending order
  std::optional<std::uint32_t> saveAnswer; // the value of the save command's answer
  Values readBack;                         // what was read back afterwards
  Verdict verdict = Verdict::Verified;
  std::vector<std::string> differing;      // Differs: the keys read back otherwise
  std::string origin;                      // where the values came from ("profile box.json")
  std::optional<std::int64_t> restores;    // a restore: the record whose configuration it wrote back
};

// A record as the journal keeps it.
struct Record {
  std::int64_t id = 0; // in order of appending: a higher id was appended later
  Kind kind = Kind::Read;
  TimePoint time{};
  std::string host, user, program, version; // who recorded it, with what
  std::string adapter;
  std::optional<std::uint32_t> serial;
  std::string firmware;
  // What the adapter held as last seen: the read's configuration, or the
  // write's read-back.
  Values configuration;
  // Write only (empty for a read).
  Values before, sent;
  std::optional<std::uint32_t> saveAnswer;
  Verdict verdict = Verdict::Verified;
  std::vector<std::string> differing;
  std::string origin;
  std::optional<std::int64_t> restores;
  bool operator==(const Record &) const = default;
};

// A value, or why there is none.
template <class T> struct Result {
  std::optional<T> value;
  std::string error; // set exactly when value is empty
  explicit operator bool() const { return value.has_value(); }
};

// The program that records: its name and version ("zemo-ctl", "1.0.0.0").
struct Program {
  std::string name, version;
};

class Journal;

// What opening the journal gave: the journal, or why there is none.
struct Opening {
  std::unique_ptr<Journal> journal; // null when off or unavailable
  bool off = false;                 // ZEMO_JOURNAL=off
  std::string error;                // unavailable: why, naming the journal
};

// UTC as "2024-05-01T12:34:56.123456Z" (the fraction only when not zero).
std::string FormatTime(TimePoint time);
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM", "YYYY-MM-DDTHH:MM:SS" with an optional
// fraction, a space in place of the T, and an optional trailing Z: all UTC.
// Empty for anything else, or a date that does not exist.
std::optional<TimePoint> ParseTime(std::string_view text);

class Journal {
public:
  // The journal ZEMO_JOURNAL names (above). Opening connects (PostgreSQL)
  // and applies the schema's migrations, within kBound; a journal that
  // cannot be had now may be opened again later.
  static Opening Open(const Program &program);
  // The journal at `location`, read as ZEMO_JOURNAL is.
  static Opening OpenAt(std::string_view location, const Program &program);

  ~Journal();
  Journal(const Journal &) = delete;
  Journal &operator=(const Journal &) = delete;

  // "SQLite journal /home/u/.local/share/zemo/journal.sqlite3", "PostgreSQL
  // journal zemo on db.example:5432": for messages.
  const std::string &Where() const { return m_where; }

  // Appends a record, in a transaction of its own: once this returns its id,
  // the record survives the process being killed. Fails, recording nothing,
  // for a key that is not the dictionary's (or given twice), more than
  // kMaxValues keys, no adapter name, or an adapter name or origin longer
  // than kMaxText. Texts that are not UTF-8 are kept with U+FFFD for each
  // broken byte (an overlong form, a surrogate, a code point above U+10FFFF
  // is broken too).
  Result<std::int64_t> RecordRead(const ReadEntry &entry);
  Result<std::int64_t> RecordWrite(const WriteEntry &entry);

  // The newest `limit` records (1 to kMaxHistory), newest first: of every
  // adapter when `adapterOrSerial` is empty, else those whose adapter is
  // named so or, when it is a decimal number, whose serial number it is.
  Result<std::vector<Record>> History(std::string_view adapterOrSerial, std::size_t limit);

  // The record `id`; an empty optional when there is none.
  Result<std::optional<Record>> Find(std::int64_t id);

  // The last write to `serial` (its `before` is the configuration in force
  // before it); an empty optional when it was never written.
  Result<std::optional<Record>> LastWrite(std::uint32_t serial);

  // The configuration of `serial` in force at `time`: the latest record
  // made at or before it (by its time, then its id) whose configuration holds
  // at least one value. An empty optional when there is none.
  Result<std::optional<Record>> InForceAt(std::uint32_t serial, TimePoint time);

  // Each serial's last known configuration: its newest record by id (the
  // order of appending, whatever the clocks of the machines that recorded)
  // whose configuration holds at least one value. In order of serial number,
  // for at most `limit` serials (1 to kMaxHistory) above `after` (from the
  // first when empty): a reader of every serial pages through them so.
  Result<std::vector<Record>> LastKnown(std::optional<std::uint32_t> after, std::size_t limit);

  // The store's clock, which a record's time can be held against: the
  // PostgreSQL server's, or this machine's for an SQLite file.
  Result<TimePoint> Clock();

private:
  Journal(std::unique_ptr<Store> store, std::string where, Program program);
  template <class T, class Query> Result<T> Guarded(Query query);
  Result<std::int64_t> Append(Record record);

  std::mutex m_mutex; // one call at a time reaches the store
  std::unique_ptr<Store> m_store;
  std::string m_where;
  bool m_serverClock = false; // a PostgreSQL store: Clock() asks the server
  Program m_program;
  std::string m_host, m_user;
  // The failure that keeps the store alone until m_retryAt.
  std::string m_failure;
  std::chrono::steady_clock::time_point m_retryAt{};
};

} // namespace zemo::journal
