/*
 * Turns a location into a store and carries records into it through a queue in memory. A record
 * given to Append is checked, cleaned and put at the back of m_pending; Drain, run by whichever
 * call holds m_turn, takes records from the front and has Insert write each, leaving a result in
 * m_done for the call that still waits for it. Queries go through Guarded, which takes the same
 * turn and opens the store on first need. After a failure to answer, m_failure and m_failedAt keep
 * calls off the store for a while. Locks are taken in the order m_turn, m_queue, m_naming; m_queue
 * is not held while the store works, so records can be queued meanwhile.
 */
#include "Journal.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>

#include "Dictionary.h"
#include "Platform.h"
#include "Schema.h"
#include "Store.h"

namespace zemo::journal {
namespace {

using std::chrono::steady_clock;

// Taken once at the start of a call, so waiting for the turn, opening the store and the work
// itself share one bound instead of having one each.
Deadline NextDeadline() { return steady_clock::now() + kBound; }

// A libpq key=value string begins with a keyword and "=" ("host=...").
bool IsKeywordString(std::string_view text) {
  // For "host=db" this gives 4, the index of "="; for "/srv/j" it gives 0, and for "journal" npos,
  // so both of those are paths. A relative path such as "a=b" reads as a connection string, while
  // "./a=b" does not.
  const std::size_t name = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_");
  if (name == 0 || name == std::string_view::npos)
    return false;
  // Blanks may stand before the "=", as in "host = db".
  const std::size_t equals = text.find_first_not_of(" \t", name);
  return equals != std::string_view::npos && text[equals] == '=';
}

bool IsPostgres(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://") || IsKeywordString(location);
}

// The lead bytes of UTF-8 and the bytes each takes, with the range of the
// byte after it (the one that tells an overlong form, a surrogate or a code
// point above U+10FFFF from a character); the bytes after that are 80 to BF.
struct Lead {
  unsigned char first, last;
  std::size_t length;
  unsigned char low, high;
};
constexpr Lead kLeads[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

// The length of the character at the start of `text`; 0 when it is none.
std::size_t CharacterLength(std::string_view text) {
  // As unsigned: where char is signed, a byte from 80 up would be negative and match none of the
  // ranges. Callers give a text of at least one byte.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // NUL is left out here and is in no row of kLeads, so it falls through to 0 and is replaced like
  // a broken byte.
  if (byte(0) != 0 && byte(0) < 0x80)
    return 1;
  for (const Lead &lead : kLeads) {
    if (byte(0) < lead.first || byte(0) > lead.last)
      continue;
    // The length is tested first: a sequence cut off by the end of the text must not have its
    // second byte read.
    if (text.size() < lead.length || byte(1) < lead.low || byte(1) > lead.high)
      return 0;
    for (std::size_t i = 2; i < lead.length; ++i)
      if ((byte(i) & 0xC0) != 0x80)
        return 0;
    return lead.length;
  }
  // Reached by a byte that can begin no character: NUL, 80 to C1, and F5 to FF.
  return 0;
}

// `text` as valid UTF-8 of at most `limit` bytes, without NUL: each byte of
// a broken sequence becomes U+FFFD, and a longer text is cut at a character.
// The adapter's firmware text and the names come from outside, and a store
// refuses what is not UTF-8 (PostgreSQL), or gives it back unlike the rest.
std::string Clean(std::string_view text, std::size_t limit = kMaxText) {
  std::string clean;
  for (std::size_t at = 0; at < text.size();) {
    // A broken sequence is passed one byte at a time, so a character right after it is still
    // found: E2 82 41 gives U+FFFD twice, then "A". One byte can thus become three, and a result
    // is at most three times as long as the text.
    const std::size_t length = CharacterLength(text.substr(at));
    const std::string_view character = length ? text.substr(at, length) : std::string_view("\xEF\xBF\xBD");
    // Stops before the character that would not fit, so the result stays valid UTF-8: 100 broken
    // bytes with a limit of 256 give 85 replacements, 255 bytes.
    if (clean.size() + character.size() > limit)
      break;
    clean += character;
    at += length ? length : 1;
  }
  return clean;
}

TimePoint Now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// 128 random bits as hex: what makes a journal's record keys unique
// wherever and whenever they are made. Throws when the system gives no
// randomness.
std::string RandomPrefix() {
  std::random_device random;
  std::string prefix;
  for (int i = 0; i < 4; ++i) {
    // Eight digits and the closing NUL; padded with zeros, the four parts always make a prefix of
    // 32 characters.
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    prefix += part;
  }
  return prefix;
}

std::optional<std::uint32_t> SerialNumber(std::string_view text) {
  // The largest serial number, 4294967295, has ten digits, and any ten digits fit stoull's type,
  // so it cannot throw. The range is tested after: "9999999999" gets that far and is turned away
  // there.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const unsigned long long number = std::stoull(std::string(text));
  if (number > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

std::vector<Record> Records(const std::vector<Row> &rows) {
  std::vector<Record> records;
  records.reserve(rows.size());
  for (const Row &row : rows)
    records.push_back(schema::FromRow(row));
  return records;
}

std::optional<Record> First(const std::vector<Row> &rows) {
  if (rows.empty())
    return std::nullopt;
  return schema::FromRow(rows.front());
}

// What every record says of the adapter, from a read's or a write's entry.
template <class Entry> Record Begun(Kind kind, const Entry &entry) {
  // Fields not set here keep their defaults; WriteOf, OutcomeOf and RecordRead fill in what their
  // kind has.
  Record record;
  record.kind = kind;
  record.time = entry.time.value_or(Now());
  record.adapter = entry.adapter;
  record.serial = entry.serial;
  record.firmware = entry.firmware;
  return record;
}

// What the caller asked for cannot be recorded or queried; nothing reaches
// the store.
struct Refused {
  // The reason alone: whoever catches it puts the journal's name before it.
  std::string why;
};

void CheckLimit(std::size_t limit) {
  if (limit < 1 || limit > kMaxHistory)
    throw Refused{"a count of " + std::to_string(limit) + " records, not 1 to " + std::to_string(kMaxHistory)};
}

void CheckValues(const Values &values, const char *what) {
  if (std::string why = schema::ValuesProblem(values); !why.empty())
    throw Refused{std::string(what) + ": " + why};
}

void CheckText(const std::string &text, const char *what) {
  if (text.size() > kMaxText)
    throw Refused{std::string(what) + " of " + std::to_string(text.size()) + " bytes, more than " +
                  std::to_string(kMaxText)};
}

void CheckKeys(const std::vector<std::string> &keys, const char *what) {
  for (const std::string &key : keys)
    if (!FindParameter(key))
      throw Refused{std::string(what) + " '" + key + "' that is not the adapter's"};
}

// Throws Refused when `record` cannot be appended.
void Check(const Record &record) {
  // Lengths are of the text as given, before Append cleans it. The firmware text is not tested,
  // since Clean cuts it instead of having the record refused.
  CheckText(record.adapter, "an adapter name");
  CheckText(record.origin, "an origin");
  CheckValues(record.configuration, "the configuration");
  CheckValues(record.before, "the configuration before");
  CheckValues(record.sent, "the values sent");
  CheckKeys(record.differing, "a differing key");
  CheckKeys(record.notRestored, "a key not restored");
  if (record.adapter.empty())
    throw Refused{"no adapter name"};
  // A write's own record passes here with the default verdict, which WriteOf does not fill in; its
  // verdict comes with the outcome.
  if (record.kind == Kind::Outcome && record.verdict == Verdict::OutcomeUnknown)
    throw Refused{"an outcome that is no outcome"};
}

// A write's own record, and its outcome naming the write `key`.
Record WriteOf(const WriteEntry &entry) {
  Record record = Begun(Kind::Write, entry);
  record.before = entry.before;
  record.sent = entry.sent;
  record.origin = entry.origin;
  record.restores = entry.restores;
  record.restored = entry.restored;
  return record;
}
Record OutcomeOf(const WriteEntry &entry, const std::string &key) {
  Record record = Begun(Kind::Outcome, entry);
  // Begun took the entry's time, which is when the write began.
  record.time = Now();
  record.configuration = entry.readBack;
  // Kept beside the write's own list: that one says what was to be sent, this one what was sent,
  // and a write stopped part-way may differ in the two.
  record.sent = entry.sent;
  record.saveAnswer = entry.saveAnswer;
  // Nothing unverified is called verified: a restore that left keys of its
  // record as they were did not bring the adapter back to it.
  record.verdict = entry.verdict == Verdict::Verified && !entry.notRestored.empty() ? Verdict::NotAllRestored
                                                                                   : entry.verdict;
  record.differing = entry.differing;
  record.notRestored = entry.notRestored;
  record.completes = key;
  return record;
}

} // namespace

Values FromAnswers(const std::array<std::optional<std::uint32_t>, Parameters.size()> &answers,
                   std::span<const std::uint8_t> asked) {
  Values values;
  // The range is tested before the row indexes either array. A settable row that was asked and
  // gave no answer is kept without a value, which tells it from a key never asked; rows that
  // cannot be set are left out.
  for (const std::uint8_t row : asked)
    if (row < Parameters.size() && Settable(Parameters[row]))
      values.push_back({std::string(Parameters[row].key), answers[row]});
  return values;
}

Values FromSettings(const std::vector<Setting> &settings) {
  Values values;
  // Nothing is filtered here, and each setting must point to its parameter.
  for (const Setting &setting : settings)
    values.push_back({std::string(setting.parameter->key), setting.value});
  return values;
}

Opening Journal::Open(const Program &program, Use use) {
  return OpenAt(platform::Variable("ZEMO_JOURNAL"), program, use);
}

Opening Journal::OpenAt(std::string_view location, const Program &program, Use use) {
  Opening opening;
  // Exactly this word: "OFF" would be the path of a file.
  if (location == "off") {
    opening.off = true;
    return opening;
  }
  const bool postgres = IsPostgres(location);
  // A connection string may hold a password, so messages use this plain name until the store has
  // given its own.
  std::string resolved(location), where = "PostgreSQL journal";
  if (!postgres) {
    if (resolved.empty())
      resolved = platform::DefaultPath();
    if (resolved.empty()) {
      opening.error = "no journal: no absolute folder for it in the environment (set ZEMO_JOURNAL)";
      return opening;
    }
    // As UTF-8 both ways: a plain string is the ANSI code page's on Windows.
    const std::u8string absolute =
        std::filesystem::absolute(std::u8string(resolved.begin(), resolved.end())).lexically_normal().u8string();
    // Made absolute once, since the store may be opened much later, after the program has changed
    // its current folder.
    resolved.assign(absolute.begin(), absolute.end());
    where = "SQLite journal " + resolved;
  }
  std::unique_ptr<Journal> journal;
  try {
    // The constructor is private, so make_unique cannot call it. It stands inside the try because
    // RandomPrefix may throw.
    journal.reset(new Journal(std::move(resolved), postgres, where, program, use));
    // Without m_turn, as no other thread can have the journal yet.
    journal->Opened(NextDeadline());
  } catch (const StoreError &error) {
    opening.error = error.what();
    if (!error.unanswered())
      return opening; // refused: no journal
    // Counts as a failure just now, so the first calls queue their records at once instead of each
    // waiting out the bound. The caller then gets both a journal and an error, and must look at
    // the journal to tell this from a refusal.
    journal->m_failure = error.what();
    journal->m_failedAt = steady_clock::now();
  } catch (const std::exception &error) {
    opening.error = where + ": " + error.what();
    return opening;
  }
  opening.journal = std::move(journal);
  return opening;
}

// Opens nothing. The names are cleaned once, so every record of this journal carries the same
// bytes.
Journal::Journal(std::string location, bool postgres, std::string where, Program program, Use use)
    : m_location(std::move(location)), m_postgres(postgres), m_use(use), m_where(std::move(where)),
      m_program{Clean(program.name), Clean(program.version)}, m_host(Clean(platform::HostName())),
      m_user(Clean(platform::UserName())), m_keyPrefix(RandomPrefix()) {}

// The count is atomic, so threads need no lock to get different keys. Sixteen digits after the
// prefix's 32 make a key of 48 characters, the first ending in 0000000000000001.
std::string Journal::NewKey() {
  char count[17];
  std::snprintf(count, sizeof count, "%016llx", static_cast<unsigned long long>(++m_keys));
  return m_keyPrefix + count;
}

// Defined here because the header only declares Store, and unique_ptr needs the whole type to
// delete it. It writes nothing: records still waiting are gone unless Flush got them in first.
Journal::~Journal() = default;

// Called with m_turn held, except from OpenAt. m_store is set as the last step, so when any step
// throws, the next call begins again from the start.
Store &Journal::Opened(Steady::time_point deadline) {
  if (m_store)
    return *m_store;
  std::unique_ptr<Store> store;
  if (m_postgres) {
    // Named as the store names itself, which may change once libpq has read
    // its settings (a name too like a password found in a file is not said).
    std::string where;
    try {
      store = OpenPostgresStore(m_location, deadline, where);
    } catch (const StoreError &) {
      Named(where);
      throw;
    }
    Named(where);
  } else {
    std::string openAs;
    if (const std::string why = platform::PrepareFile(m_location, openAs); !why.empty())
      throw StoreError(Where() + " refused: " + why, false);
    // Opens the path PrepareFile gave back, not m_location.
    store = OpenSqliteStore(openAs, deadline);
  }
  // An older journal may take far longer than one call's bound to bring up to date, hence the
  // second, later deadline. Other calls still wait only kBound for their turn meanwhile and are
  // told the journal is busy.
  if (m_use != Use::SetUp)
    store->Migrate(schema::Migrations(), deadline, std::max(deadline, steady_clock::now() + kMigrationBound));
  // Here, where a program opens its journal ahead (while an adapter's line
  // settles), rather than in the first record's append.
  if (m_use == Use::Records)
    schema::ReadyToAppend(*store, deadline);
  if (m_postgres) { // the user the server names each record by
    const std::vector<Row> rows = store->Run(schema::kLoginUser, {}, deadline);
    // Insert puts this name into each record before it is hashed, so a missing one cannot be
    // passed over.
    if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0])
      throw StoreError(Where() + " gave no login role", false);
    m_loginUser = *rows[0][0];
  }
  m_store = std::move(store);
  return *m_store;
}

// Has a mutex of its own, so a message can name the journal while another call holds m_turn.
std::string Journal::Where() const {
  const std::lock_guard lock(m_naming);
  return m_where;
}

void Journal::Named(const std::string &where) {
  const std::lock_guard lock(m_naming);
  // An empty name means the store gave none; the one known before stays.
  if (!where.empty())
    m_where = where;
}

std::string Journal::Busy() const {
  return Where() + " did not answer within " + std::to_string(kBound.count()) +
         " s: another call of this program's was still waiting for it";
}

// Read with m_turn held. An empty m_failure means there is nothing to wait out; after a failure at
// 10.0 s, calls leave the store alone until 12.0 s.
bool Journal::Pausing() const { return !m_failure.empty() && steady_clock::now() < m_failedAt + kRetryPause; }

// Runs `query` with the turn held and the store open, so the queries below may use m_store
// directly. It does not drain the queue: a record still waiting in memory is not among a query's
// results.
template <class T, class Query> Result<T> Journal::Guarded(Query query) {
  Result<T> result;
  const Deadline deadline = NextDeadline();
  const std::unique_lock turn(m_turn, deadline);
  if (!turn.owns_lock()) {
    result.error = Busy();
    return result;
  }
  try {
    // Fails at once with the earlier reason, without trying the store again.
    if (Pausing()) {
      result.error = m_failure;
      return result;
    }
    Opened(deadline);
    result.value = query(deadline);
    m_failure.clear();
  } catch (const Refused &refused) {
    result.error = Where() + ": not recorded: " + refused.why;
  } catch (const StoreError &error) {
    result.error = error.what();
    // Only silence starts the pause. A store that refused something did answer, and the next call
    // may try it directly.
    if (error.unanswered()) {
      m_failure = error.what();
      m_failedAt = steady_clock::now();
    }
  } catch (const std::exception &error) {
    result.error = Where() + ": " + error.what();
  }
  return result;
}

// The call knows its record by its key, not by its place in the queue, because another thread's
// Drain may be the one that writes it.
Result<std::int64_t> Journal::Append(Record record, bool *kept) {
  Result<std::int64_t> result;
  try {
    Check(record);
    record.adapter = Clean(record.adapter);
    record.firmware = Clean(record.firmware);
    record.origin = Clean(record.origin);
    record.host = m_host;
    record.user = m_user;
    record.program = m_program.name;
    record.version = m_program.version;
    // BeginWrite has set a key already, which the outcome will name; it must not be replaced.
    if (record.key.empty())
      record.key = NewKey();
  } catch (const Refused &refused) {
    result.error = Where() + ": not recorded: " + refused.why;
  }
  {
    const std::lock_guard queue(m_queue);
    // A full queue refuses the new record and drops none that waits, so what was accepted earlier
    // keeps its place.
    if (result.error.empty() && m_pending.size() >= kMostWaiting)
      result.error = Where() + ": not recorded: " + std::to_string(kMostWaiting) + " records wait for it already";
    if (!result.error.empty()) {
      m_refused.push_back({record.kind, record.adapter, record.serial, false});
      return result;
    }
    m_pending.push_back({record});
  }
  // Set before the store is tried: a record that only waits counts as kept, and its outcome may
  // name it.
  if (kept)
    *kept = true;
  const Deadline deadline = NextDeadline();
  std::string why;
  if (const std::unique_lock turn(m_turn, deadline); turn.owns_lock()) {
    Drain(deadline, false);
    // Copied while the turn is still held, since m_turn guards m_failure.
    why = m_failure;
  }
  const std::lock_guard queue(m_queue);
  // Looked up even when this call got no turn: the call that had it may have written this record
  // too.
  if (const auto done = m_done.find(record.key); done != m_done.end()) {
    result = std::move(done->second);
    m_done.erase(done);
    return result;
  }
  // Nobody will collect the result now, so Drain must not leave one in m_done. Both steps are
  // under one hold of m_queue, so the record cannot be finished between the lookup and this.
  for (Pending &pending : m_pending)
    if (pending.record.key == record.key)
      pending.awaited = false;
  // Without a recorded failure, time ran out while other work had the store.
  result.error = (why.empty() ? Busy() : why) + "; the record waits in memory and is written when the journal answers";
  return result;
}

void Journal::Drain(Steady::time_point deadline, bool force) {
  while ((force || !Pausing()) && steady_clock::now() < deadline) {
    Record record;
    {
      const std::lock_guard queue(m_queue);
      if (m_pending.empty())
        return;
      // Copied so that m_queue is free during Insert. The front stays the same record meanwhile:
      // others add at the back, and removal happens here, under m_turn.
      record = m_pending.front().record;
    }
    Result<std::int64_t> done;
    bool inDoubt = false;
    try {
      done.value = Insert(record, inDoubt, deadline);
      m_failure.clear();
    } catch (const StoreError &error) {
      if (error.unanswered()) {
        m_failure = error.what();
        m_failedAt = steady_clock::now();
        const std::lock_guard queue(m_queue);
        // Doubt stays once raised: a later attempt that fails before its commit says nothing of
        // the earlier one. The record remains at the front, so none behind it overtakes it.
        m_pending.front().inDoubt = m_pending.front().inDoubt || inDoubt;
        return;
      }
      done.error = error.what();
    } catch (const std::exception &error) {
      done.error = Where() + ": " + error.what();
    }
    const std::lock_guard queue(m_queue);
    // A record the store refuses is taken out and listed, and the loop goes on, so it does not
    // hold up those behind it.
    if (!done)
      m_refused.push_back({record.kind, record.adapter, record.serial, m_pending.front().inDoubt});
    if (m_pending.front().awaited)
      m_done.emplace(record.key, std::move(done));
    m_pending.pop_front();
  }
}

std::int64_t Journal::Insert(Record record, bool &inDoubt, Steady::time_point deadline) {
  Store &store = Opened(deadline);
  // Must come before AppendChained, because the user and whether it is claimed are both part of
  // the text the hash is made from.
  if (m_loginUser) { // as the server records it, and so hashed
    record.user = *m_loginUser;
    record.userClaimed = false;
  }
  std::vector<Row> rows;
  try {
    rows = schema::AppendChained(store, record, deadline);
  } catch (const StoreError &error) {
    // Handed out by reference, as the exception leaves no return value; Drain keeps it with the
    // waiting record.
    inDoubt = error.inDoubt();
    throw;
  }
  if (rows.empty()) { // in the store already: appended by a commit whose answer never came
    const Param key[] = {record.key};
    // A record sent a second time gets the id of its first append, so the caller sees an ordinary
    // success.
    rows = store.Run(schema::kIdOfKey, key, deadline);
  }
  if (rows.size() != 1 || !rows[0].size() || !rows[0][0])
    throw StoreError(Where() + " gave no id for the record appended", false);
  return std::stoll(*rows[0][0]);
}

// The bool is a placeholder for Guarded's value; the error is empty exactly when `work` ran to its
// end.
std::string Journal::Within(const std::function<void(Store &store, Deadline deadline)> &work) {
  return Guarded<bool>([&](Deadline deadline) {
           work(*m_store, deadline);
           return true;
         })
      .error;
}

// The deadline is the caller's own, not kBound, and one already past tries no record. The count is
// given even when the turn was not had.
std::size_t Journal::Flush(Steady::time_point deadline) {
  if (const std::unique_lock turn(m_turn, deadline); turn.owns_lock())
    Drain(deadline, true);
  return Waiting();
}

std::size_t Journal::Waiting() {
  const std::lock_guard queue(m_queue);
  return m_pending.size();
}

std::vector<NotWritten> Journal::NotWrittenYet() {
  const std::lock_guard queue(m_queue);
  std::vector<NotWritten> records = m_refused;
  for (const Pending &pending : m_pending)
    records.push_back({pending.record.kind, pending.record.adapter, pending.record.serial, pending.inDoubt});
  return records;
}

std::string Journal::NotWrittenSaid() {
  std::string lost, inDoubt;
  for (const NotWritten &record : NotWrittenYet()) {
    const char *kind = record.kind == Kind::Read ? "read" : record.kind == Kind::Write ? "write" : "outcome of its write";
    // Each record goes into one of two lists, since one that may be in the store must not be
    // called lost.
    std::string &list = record.inDoubt ? inDoubt : lost;
    list += (list.empty() ? "" : ", ") + record.adapter + " " +
            (record.serial ? std::to_string(*record.serial) : "(no serial number)") + " " + kind;
  }
  std::string said;
  if (!lost.empty())
    said = "not recorded in " + Where() + ": " + lost;
  if (!inDoubt.empty())
    said += (said.empty() ? "" : "; ") + ("perhaps recorded in " + Where() +
                                         " (it was sent them, and its answer did not come): " + inDoubt);
  return said;
}

Result<std::int64_t> Journal::RecordRead(const ReadEntry &entry) {
  Record record = Begun(Kind::Read, entry);
  record.configuration = entry.configuration;
  return Append(std::move(record));
}

Began Journal::BeginWrite(const WriteEntry &entry) {
  Record record = WriteOf(entry);
  Began began;
  // Made here and not left to Append, because the record is moved away and the caller needs its
  // key.
  record.key = NewKey();
  bool kept = false;
  const std::string key = record.key;
  began.record = Append(std::move(record), &kept);
  if (kept) // else refused: no outcome may name it
    began.key = key;
  return began;
}

Result<std::int64_t> Journal::EndWrite(const Began &write, const WriteEntry &entry) {
  // The write is among the refused already, so its outcome is not listed a second time.
  if (write.key.empty()) {
    Result<std::int64_t> refused;
    refused.error = Where() + ": not recorded: the outcome of a write whose record was refused";
    return refused;
  }
  return Append(OutcomeOf(entry, write.key));
}

Result<std::int64_t> Journal::RecordWrite(const WriteEntry &entry) {
  try { // the outcome's refusals before the write is appended
    // A trial with no key: an outcome refused after its write was appended would leave that write
    // with its outcome unknown for good.
    Check(OutcomeOf(entry, ""));
  } catch (const Refused &refused) {
    const std::lock_guard queue(m_queue);
    m_refused.push_back({Kind::Write, entry.adapter, entry.serial, false});
    return {std::nullopt, Where() + ": not recorded: " + refused.why};
  }
  Began began = BeginWrite(entry);
  if (began.key.empty())
    return began.record;
  Result<std::int64_t> outcome = EndWrite(began, entry);
  // An id is given only when both records are in the store; if the write went in and its outcome
  // did not, the caller gets the outcome's error.
  if (began.record && !outcome)
    return {std::nullopt, outcome.error};
  return began.record;
}

Result<std::vector<Record>> Journal::History(std::string_view adapterOrSerial, std::size_t limit) {
  return Guarded<std::vector<Record>>([&](Deadline deadline) {
    CheckLimit(limit);
    const auto count = static_cast<std::int64_t>(limit);
    if (adapterOrSerial.empty()) {
      const Param params[] = {count};
      return Records(m_store->Run(schema::kNewest, params, deadline));
    }
    // As names are kept: what is not UTF-8 is looked for as recorded.
    const Param byAdapter[] = {Clean(adapterOrSerial, adapterOrSerial.size() * 3), count};
    std::vector<Record> records = Records(m_store->Run(schema::kNewestOfAdapter, byAdapter, deadline));
    // A name made of digits is looked for both ways. With a limit of 3, ids 9, 7, 4 by name and 8,
    // 7, 2 by serial sort to 9, 8, 7, 7, 4, 2; the double 7 goes, and 9, 8, 7 are left. Cutting
    // before the doubles are removed could give too few.
    if (const auto serial = SerialNumber(adapterOrSerial)) {
      // An adapter may be named by its serial number: both, merged by id.
      const Param bySerial[] = {std::int64_t{*serial}, count};
      for (Record &record : Records(m_store->Run(schema::kNewestOfSerial, bySerial, deadline)))
        records.push_back(std::move(record));
      std::sort(records.begin(), records.end(), [](const Record &a, const Record &b) { return a.id > b.id; });
      records.erase(std::unique(records.begin(), records.end(),
                                [](const Record &a, const Record &b) { return a.id == b.id; }),
                    records.end());
      if (records.size() > limit)
        records.resize(limit);
    }
    return records;
  });
}

// No such record is not an error: the Result then holds a value that is itself an empty optional,
// so a caller tests both.
Result<std::optional<Record>> Journal::Find(std::int64_t id) {
  return Guarded<std::optional<Record>>([&](Deadline deadline) {
    const Param params[] = {id};
    return First(m_store->Run(schema::kById, params, deadline));
  });
}

// Walks back from the newest write in pages of 100, all under one deadline. With 250 writes that
// changed nothing it reads 100, 100 and 50, and gives no write and a `since` of 250.
Result<Journal::ChangingWrite> Journal::LastChange(std::uint32_t serial) {
  return Guarded<ChangingWrite>([&](Deadline deadline) {
    constexpr std::int64_t kPage = 100;
    ChangingWrite found;
    for (std::int64_t below = std::numeric_limits<std::int64_t>::max();;) {
      const Param params[] = {std::int64_t{serial}, below, kPage};
      const std::vector<Record> writes = Records(m_store->Run(schema::kWritesOfSerial, params, deadline));
      for (const Record &write : writes) {
        if (!Changed(write).empty()) {
          found.write = write;
          return found;
        }
        ++found.since;
      }
      // A short page is the last. This also stops at an empty one, so back() below always has a
      // record.
      if (writes.size() < kPage)
        return found;
      below = writes.back().id;
    }
  });
}

Result<std::vector<Record>> Journal::Writes(std::int64_t after, std::size_t limit) {
  return Guarded<std::vector<Record>>([&](Deadline deadline) {
    CheckLimit(limit);
    const Param params[] = {after, static_cast<std::int64_t>(limit)};
    return Records(m_store->Run(schema::kWrites, params, deadline));
  });
}

Result<std::optional<Record>> Journal::InForceAt(std::uint32_t serial, TimePoint time) {
  return Guarded<std::optional<Record>>([&](Deadline deadline) {
    // The time goes as whole microseconds since 1970, the unit TimePoint counts in.
    const Param params[] = {std::int64_t{serial}, std::int64_t{time.time_since_epoch().count()}};
    return First(m_store->Run(schema::kInForceAt, params, deadline));
  });
}

Result<std::vector<Record>> Journal::LastKnown(std::optional<std::uint32_t> after, std::size_t limit) {
  return Guarded<std::vector<Record>>([&](Deadline deadline) {
    CheckLimit(limit);
    // -1 is below every serial number, so an empty `after` leaves out not even serial 0.
    const Param params[] = {after ? std::int64_t{*after} : std::int64_t{-1}, static_cast<std::int64_t>(limit)};
    return Records(m_store->Run(schema::kLastKnown, params, deadline));
  });
}

Result<TimePoint> Journal::Clock() {
  // Asks neither for the turn nor for the store, so it answers even while the file does not.
  if (!m_postgres)
    return {Now(), {}};
  return Guarded<TimePoint>([&](Deadline deadline) {
    const std::vector<Row> rows = m_store->Run(schema::kServerClock, {}, deadline);
    const std::string text = rows.size() == 1 && rows[0].size() == 1 ? rows[0][0].value_or("") : "";
    std::int64_t microseconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), microseconds);
    // The whole text must be one number: from_chars would stop without an error at the first other
    // character, as after the 12 of "12.5".
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
      throw StoreError(Where() + " gave no time for its clock", false);
    return TimePoint(std::chrono::microseconds(microseconds));
  });
}

} // namespace zemo::journal
