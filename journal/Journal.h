#pragma once
// The journal: every configuration read from an adapter and every write to
// one, kept for good, so that no configuration is ever lost. No Qt.
//
// Records are appended, never changed or deleted; an undo (a restore) is a
// new write record that names the record it went back to. A write is written
// ahead: its record (what the adapter held before, what is to be sent, where
// from) is appended before its first set command, and its outcome (the
// save's answer, the read-back, the verdict) after the read-back, as a record
// of its own naming the write; the queries give a write with its outcome as
// one record, and a write whose outcome never came as "interrupted, outcome
// unknown". Records are keyed by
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
//                           a word of it; through the PostgreSQL store's
//                           module beside the program (PostgresModule.h),
//                           loaded then: refused, saying why, where it
//                           cannot be loaded (not installed, libpq missing,
//                           not the tool's own file) or the build has none
//                           (Windows, or built without libpq)
//   anything else           the path of an SQLite file (relative to the current
//                           folder when not absolute)
// An SQLite journal is refused (with the reason) when the file (or SQLite's
// -wal and -shm files beside it), or its folder, is a symbolic link, is not
// a regular file (a folder), belongs to another user (the folder: neither
// the user nor root), or when others could change that folder or one on the
// way to it; a link on the way above the folder (a home folder reached as
// /home -> /srv/home) is followed when it is the user's or root's. SQLite runs in WAL mode with synchronous=NORMAL: a process
// killed at any point loses no record appended before; a power cut may lose
// the last few (those the system had not yet written out), never the file's
// consistency; each program's close puts the log with its records on the disk (one sync), and the next opening
// copies the log into the file (a checkpoint) while the adapter is still being opened.
//
// Bounds: no call waits more than kBound for the store (a busy SQLite file
// held by another writer, a PostgreSQL server that does not answer, another
// call of this journal in progress): it then fails with a reason. A record
// the store did not take so waits in memory, in order, and is appended when
// the store answers again: by a later call, once kRetryPause has passed since
// the failure (calls in between put their records behind it at once, so a
// dead server costs one bound, not one per record), or by Flush. What a
// program finally could not write, NotWrittenYet names. A record is never
// appended twice: each has a key of its own, and one sent again after a
// commit that went unanswered is found, not added. A journal whose store does
// not answer at its opening is opened all the same, its records waiting.
//
// Records are chained, and a team's journal is made append-only in its
// database: Chain.h.
//
// Threads: a Journal may be called from several threads; the calls are
// served one at a time, so a call may first wait for the one in progress.
// Nothing here throws: every failure is a Result's error, a sentence naming
// the journal (never a password).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Chain.h"
#include "Dictionary.h"

namespace zemo::journal {

class Store;

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>; // UTC

inline constexpr auto kBound = std::chrono::seconds(2);
inline constexpr auto kRetryPause = std::chrono::seconds(2);
// Bringing an older journal up to date, once: a large SQLite file is made
// anew (about a second for each 150,000 records).
inline constexpr auto kMigrationBound = std::chrono::seconds(60);
inline constexpr std::size_t kMostWaiting = 1000; // records waiting in memory at most
inline constexpr std::size_t kMaxHistory = 10000;  // records one query returns at most
inline constexpr std::size_t kMaxText = 256;       // bytes of a name, firmware text, origin
inline constexpr std::size_t kMaxValues = 64;      // keys in one configuration
inline constexpr std::size_t kVerifyPage = 1000;   // records Verify reads at once
inline constexpr int kSchemaVersion = 5;           // what an opened journal is brought up to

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

// Outcome: a write's outcome, as appended; the queries give it with its write.
enum class Kind : std::uint8_t { Read, Write, Outcome };

enum class Verdict : std::uint8_t {
  Verified,     // saved and every key read back as sent
  Differs,      // saved, and the keys in `differing` read back otherwise
  NoAnswer,     // the adapter stopped answering
  NotConfirmed, // the save command was not answered with 1
  Interrupted,  // the write stopped part-way (the program's own reason)
  // A restore saved and every key sent read back as sent, but the keys in
  // `notRestored` could not be written back: the adapter may hold other
  // values of them than it did then. EndWrite gives it for Verified when
  // there are such keys.
  NotAllRestored,
  // A write whose outcome is not in the journal: the program was killed (or
  // lost the outcome) after the write began, so what the adapter holds since
  // is not known. Never given to EndWrite.
  OutcomeUnknown,
};
// "verified", "differs", "no answer"... "not all restored", "interrupted,
// outcome unknown"
std::string_view VerdictName(Verdict verdict);

// What a restore (a write naming a record in `restores`) wrote back: that
// record's own configuration, or what the adapter held before that write,
// its undo. Unsaid: recorded before the journal kept which.
enum class Restored : std::uint8_t { Unsaid, Record, BeforeIt };

// What a read records.
struct ReadEntry {
  std::optional<TimePoint> time;       // when it was read; empty: now
  std::string adapter;                 // its name, as listed ("zemo-sim-1")
  std::optional<std::uint32_t> serial; // empty: it gave none
  std::string firmware;                // its firmware text (UTF-8; cut at kMaxText)
  Values configuration;                // each key asked, with its value or none
};

// What a write records: BeginWrite takes its record's fields, EndWrite its
// outcome's (and the serial number and firmware text, as read back).
struct WriteEntry {
  std::optional<TimePoint> time; // when the write began; empty: now (an outcome's time is when it is given)
  std::string adapter;
  std::optional<std::uint32_t> serial;
  std::string firmware;
  Values before;                           // what the read before the write gave
  Values sent;                             // the set commands' values in sending order: to send, or sent
  std::optional<std::uint32_t> saveAnswer; // the value of the save command's answer
  Values readBack;                         // what was read back afterwards
  Verdict verdict = Verdict::Verified;
  std::vector<std::string> differing;      // Differs: the keys read back otherwise
  std::vector<std::string> notRestored;    // a restore: the keys of its record it could not write back
  std::string origin;                      // where the values came from ("profile box.json")
  std::optional<std::int64_t> restores;    // a restore: the record whose configuration it wrote back
  Restored restored = Restored::Unsaid;     // a restore: which configuration of that record
};

// A record as the journal keeps it.
struct Record {
  std::int64_t id = 0; // in order of appending: a higher id was appended later
  Kind kind = Kind::Read;
  TimePoint time{};
  std::string host, user, program, version; // who recorded it, with what
  // The user is the program's word, not the server's login role.
  bool userClaimed = true;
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
  std::vector<std::string> differing, notRestored;
  std::string origin;
  std::optional<std::int64_t> restores;
  Restored restored = Restored::Unsaid;
  // As appended: the record's own key, made unique by the program (not read
  // back), and an outcome's write's key.
  std::string key, completes;
  bool operator==(const Record &) const = default;
};

// One key a write changed: its value before (none: the adapter gave no
// answer, or it was not read) and after. `readBack`: `to` was read back
// afterwards; else it is the value sent, not read back: what the write was
// to change, whether it did or not.
struct Change {
  std::string key;
  std::optional<std::uint32_t> from, to;
  bool readBack = true;
  bool operator==(const Change &) const = default;
};

// What the write `record` changed, from its values alone, in sending order:
// each key read back with another value than it held before; and each key
// sent with another value than a known one before it and not read back
// (its outcome unknown, an adapter that stopped answering). The keys sent are
// not what changed: the window sends every key on each Save.
std::vector<Change> Changed(const Record &record);

// A value, or why there is none.
template <class T> struct Result {
  std::optional<T> value;
  std::string error; // set exactly when value is empty
  explicit operator bool() const { return value.has_value(); }
};

// A write begun: the key its outcome names it by (empty when refused), and
// its record's id or why it is not in the store (it may wait in memory).
struct Began {
  std::string key;
  Result<std::int64_t> record;
};

// A record that is not in the store: what NotWrittenYet names.
struct NotWritten {
  Kind kind = Kind::Read; // Outcome: a write's
  std::string adapter;
  std::optional<std::uint32_t> serial;
  // Its commit went out and was not answered: the store may hold it.
  bool inDoubt = false;
};

// The program that records: its name and version ("zemo-ctl", "1.0.0.0").
struct Program {
  std::string name, version;
};

class Journal;

// What a journal is opened for: its records, appended and read; its records
// read only (the store not readied for appending at the opening); or SetUp.
enum class Use : std::uint8_t { Records, Reading, SetUp };

// What opening the journal gave: the journal, or why there is none.
struct Opening {
  std::unique_ptr<Journal> journal; // null when off or refused
  bool off = false;                 // ZEMO_JOURNAL=off
  // Why there is no journal, naming it; or, with a journal, why its store
  // did not answer (its records wait in memory, see Bounds above).
  std::string error;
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
  // and applies the schema's migrations, within kBound (an older journal's,
  // within kMigrationBound); a journal refused now may be opened again later.
  // For SetUp, by its administrator: a journal not brought up to date at
  // its opening (SetUp does it), as one whose tables the administrator may
  // not read yet (a technician's, made on first use) is set up all the same.
  static Opening Open(const Program &program, Use use = Use::Records);
  // The journal at `location`, read as ZEMO_JOURNAL is.
  static Opening OpenAt(std::string_view location, const Program &program, Use use = Use::Records);

  ~Journal();
  Journal(const Journal &) = delete;
  Journal &operator=(const Journal &) = delete;

  // "SQLite journal /home/u/.local/share/zemo/journal.sqlite3", "PostgreSQL
  // journal zemo on db.example:5432": for messages. A PostgreSQL journal's
  // may lose its names once the server is first tried (PostgresNaming.h).
  std::string Where() const;

  // Appends a record, in a transaction of its own: once this returns its id,
  // the record survives the process being killed. Without an id the record
  // waits in memory (the error says why, and so) or, refused, is not kept:
  // for a key that is not the dictionary's (or given twice), more than
  // kMaxValues keys, no adapter name, an adapter name or origin longer than
  // kMaxText, or kMostWaiting records waiting already. Texts that are not
  // UTF-8 are kept with U+FFFD for each broken byte (an overlong form, a
  // surrogate, a code point above U+10FFFF is broken too).
  Result<std::int64_t> RecordRead(const ReadEntry &entry);
  // A write, before its first set command: its record, with the values to
  // send (the outcome's fields are not taken).
  Began BeginWrite(const WriteEntry &entry);
  // Its outcome, once it is done or stopped: the values sent, the save's
  // answer, the read-back, the verdict (the write's before, origin and
  // restores are not taken).
  Result<std::int64_t> EndWrite(const Began &write, const WriteEntry &entry);
  // A write recorded after the fact, its record and its outcome at once: the
  // write's id.
  Result<std::int64_t> RecordWrite(const WriteEntry &entry);

  // Tries the records waiting in memory now, whatever kRetryPause, until
  // `deadline`; how many still wait.
  std::size_t Flush(std::chrono::steady_clock::time_point deadline);
  // How many records wait in memory.
  std::size_t Waiting();
  // Every record given to this journal that is not in the store: those
  // refused, then those still waiting, in the order given.
  std::vector<NotWritten> NotWrittenYet();
  // The same said in a line: "not recorded in WHERE: zemo-sim-1 2140117
  // write, ..." and, for those in doubt, "perhaps recorded in WHERE (...):
  // ..."; empty when every record is in.
  std::string NotWrittenSaid();

  // The newest `limit` records (1 to kMaxHistory), newest first: of every
  // adapter when `adapterOrSerial` is empty, else those whose adapter is
  // named so or, when it is a decimal number, whose serial number it is.
  Result<std::vector<Record>> History(std::string_view adapterOrSerial, std::size_t limit);

  // The record `id`; an empty optional when there is none.
  Result<std::optional<Record>> Find(std::int64_t id);

  // The last write to `serial` that changed the adapter, or was to (Changed
  // names a key): its `before` is the configuration in force before it;
  // none when no write did. `since`: how many later writes (every write,
  // when none did) changed nothing.
  struct ChangingWrite {
    std::optional<Record> write;
    std::size_t since = 0;
  };
  Result<ChangingWrite> LastChange(std::uint32_t serial);

  // Every write (a restore too) appended after the record `after`, oldest
  // first, at most `limit` (1 to kMaxHistory): a reader of every write pages
  // through them so.
  Result<std::vector<Record>> Writes(std::int64_t after, std::size_t limit);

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

  // The chain's head as the store holds it, unverified.
  Result<ChainHead> Head();
  // Recomputes the chain from its first record, in pages of kVerifyPage
  // records (each read within kBound; memory bounded however many), and
  // stops at the first record at fault. An error only when the store cannot
  // be read; a record that cannot be read is a fault.
  Result<Verification> Verify();
  // Who may write the journal, as the store says.
  Result<Access> WhoWrites();
  // PostgreSQL, run once by the team's administrator, as a role that may
  // create roles: makes the journal's tables (if need be) and gives them to
  // kOwnerRole, a role no one logs in as; lets kTechniciansRole read and
  // append, nothing more; the triggers refuse every change. Again after an
  // update of the tool that brings a newer schema. Refused for SQLite.
  Result<Access> SetUp();
  // PostgreSQL, by the administrator: makes the login role `role` one of
  // kTechniciansRole; false when it was one already.
  Result<bool> Grant(std::string_view role);

private:
  using Steady = std::chrono::steady_clock;
  struct Pending {
    Record record;
    bool inDoubt = false;
    bool awaited = true; // the call that gave it waits for its outcome
  };

  Journal(std::string location, bool postgres, std::string where, Program program, Use use);
  // The store, opened and brought up to date if it is not yet; throws
  // StoreError.
  Store &Opened(Steady::time_point deadline);
  // Takes `where` (when not empty) for Where().
  void Named(const std::string &where);
  // Whether the store is left alone for now, after a failure to answer.
  bool Pausing() const;
  // Why a call did not get its turn within its bound.
  std::string Busy() const;
  template <class T, class Query> Result<T> Guarded(Query query);
  // Runs `work` on the store as Guarded does, within kBound: why it could
  // not, or empty.
  std::string Within(const std::function<void(Store &store, Steady::time_point deadline)> &work);
  // The same for what `work` gives: it, or why not.
  template <class T> Result<T> Within(const std::function<T(Store &store, Steady::time_point deadline)> &work) {
    std::optional<T> value;
    std::string error = Within([&](Store &store, Steady::time_point deadline) { value = work(store, deadline); });
    if (!error.empty())
      return {std::nullopt, std::move(error)};
    return {std::move(value), {}};
  }
  // Checks `record`, puts it behind those waiting, and appends what waits as
  // far as the store takes it within kBound: the record's id, or why not.
  // `kept`: set when it was taken (not refused).
  Result<std::int64_t> Append(Record record, bool *kept = nullptr);
  // Appends what waits, in order, until the store fails or `deadline`;
  // `force`: also while Pausing. With m_turn held.
  void Drain(Steady::time_point deadline, bool force);
  std::int64_t Insert(Record record, bool &inDoubt, Steady::time_point deadline);
  // A record's key, unique: this journal's random prefix and a count.
  std::string NewKey();

  // The store's turn: one call at a time reaches it; the others wait for
  // their turn at most until their deadline.
  std::timed_mutex m_turn;
  std::string m_location; // a PostgreSQL connection string, or the SQLite file's absolute path
  bool m_postgres;
  std::unique_ptr<Store> m_store; // null until opened
  Use m_use;                      // SetUp: not brought up to date at the opening
  mutable std::mutex m_naming; // guards m_where
  std::string m_where;
  Program m_program;
  std::string m_host, m_user;
  std::optional<std::string> m_loginUser; // PostgreSQL: the session's login role, each record's user
  const std::string m_keyPrefix;
  std::atomic<std::uint64_t> m_keys{0};
  // The store's last failure to answer, and when; under m_turn.
  std::string m_failure;
  Steady::time_point m_failedAt{};
  // Under m_queue: what waits in memory, in order; what was refused; the
  // outcome of each record drained whose call waits for it, by key.
  std::mutex m_queue;
  std::deque<Pending> m_pending;
  std::vector<NotWritten> m_refused;
  std::map<std::string, Result<std::int64_t>> m_done;
};

} // namespace zemo::journal
