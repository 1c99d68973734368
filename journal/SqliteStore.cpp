// The journal in an SQLite file: WAL mode, so that readers never wait for a
// writer and a killed process loses no committed record; a busy timeout, so
// that several writers (the window and many zemo-ctl) take turns instead of
// failing; the schema's version in PRAGMA user_version.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "Store.h"

namespace zemo::journal {
namespace {

using std::chrono::steady_clock;

// How many of SQLite's steps run between two looks at the deadline.
constexpr int kProgressSteps = 1000;

// SQLite's memory, set once for the process before its first connection.
// Each page cache (the journal's, and one for every temporary table a
// statement opens, as the append's RETURNING does) otherwise begins with a
// block of 20 pages, about 87 KiB, all of it written at once: some 260 KiB
// for an append that reads a few pages. Pages are then allocated one by one
// as they are read. SQLite takes its settings only before it starts: set
// later (someone else in this process using it first), they are refused and
// its defaults stay, which change nothing but the memory taken.
void ConfigureSqliteOnce() {
  [[maybe_unused]] static const int configured = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
}

struct Closer {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
  void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};

class SqliteStore final : public Store {
public:
  SqliteStore(const std::string &path, Deadline deadline) : m_where("SQLite journal " + path) {
    // NOFOLLOW: a symbolic link put in the file's place after the caller's
    // check is refused, not followed.
    ConfigureSqliteOnce();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    sqlite3 *db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    m_db.reset(db);
    if (opened != SQLITE_OK)
      Fail("cannot be opened", opened);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_progress_handler(db, kProgressSteps, &SqliteStore::PastDeadline, this);
    // WAL: a commit appends to the log, and a process killed in the middle of
    // one leaves the records before it whole. synchronous=NORMAL keeps that
    // (and the file's consistency at a power cut) without waiting for the
    // disk at each record; the close puts the run's records on the disk
    // (~SqliteStore). No checkpoint at the close: it would wait for the disk
    // twice more (the log, then the file) as the run ends; the next opening
    // does it instead (Prepare, BeginLog).
    SwitchToWal(deadline);
    Pragma("PRAGMA synchronous = NORMAL", nullptr, deadline);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }

  // The log on the disk, with every record this connection committed: what
  // synchronous=FULL does at each commit, done once, so that a power cut
  // just after a run takes none of its records away. (A sync that fails
  // leaves them where a close's checkpoint that fails would have.)
  ~SqliteStore() override {
    sqlite3_file *log = nullptr;
    if (sqlite3_file_control(m_db.get(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log &&
        log->pMethods)
      log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  }

  void Migrate(std::span<const Migration> steps, Deadline deadline, Deadline longer) override {
    // A journal up to date needs no lock: a writer holding the file does not
    // keep it from being opened.
    if (Version(steps, deadline) == static_cast<long>(steps.size()))
      return;
    // IMMEDIATE: the write lock first, so that two processes opening a new
    // journal at once take turns, the second finding the schema made.
    m_bound = kMigrationBound;
    Exec("BEGIN IMMEDIATE", longer);
    try {
      const long version = Version(steps, longer);
      for (auto step = steps.begin() + version; step != steps.end(); ++step) {
        for (const std::string_view sql : step->sqlite)
          Exec(std::string(sql), longer);
        if (step->then)
          step->then(*this, step->thenSqlite, longer);
      }
      // A pragma takes no parameter; the number is this program's own.
      Exec("PRAGMA user_version = " + std::to_string(steps.size()), longer);
      Exec("COMMIT", longer);
      m_bound = kBound;
    } catch (...) {
      sqlite3_exec(m_db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      m_bound = kBound;
      throw;
    }
  }

  // IMMEDIATE: the write lock at the start, waited for as the busy timeout
  // allows; a commit in WAL mode needs no further lock. Both prepared once,
  // as a record's every append runs them.
  void Transaction(const std::function<void()> &work, Deadline deadline) override {
    Run("BEGIN IMMEDIATE", {}, deadline);
    try {
      work();
      Run("COMMIT", {}, deadline);
    } catch (...) {
      sqlite3_exec(m_db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  std::vector<Row> Run(std::string_view sql, std::span<const Param> params, Deadline deadline) override {
    Arm(deadline);
    sqlite3_stmt *statement = Prepared(sql);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    for (std::size_t i = 0; i < params.size(); ++i) {
      // "$1", "$2"...; built in place, as GCC 12's optimiser takes "$" +
      // to_string for an overlapping copy (-Wrestrict).
      char name[24] = "$";
      std::to_chars(name + 1, name + sizeof name - 1, i + 1);
      const int index = sqlite3_bind_parameter_index(statement, name);
      if (index == 0)
        continue; // a parameter the statement does not use
      int result = SQLITE_OK;
      if (const auto *number = std::get_if<std::int64_t>(&params[i]))
        result = sqlite3_bind_int64(statement, index, *number);
      else if (const auto *text = std::get_if<std::string>(&params[i]))
        result = sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
      else
        result = sqlite3_bind_null(statement, index);
      if (result != SQLITE_OK)
        Fail("cannot take a statement's parameter");
    }
    std::vector<Row> rows;
    for (;;) {
      const int result = sqlite3_step(statement);
      if (result == SQLITE_DONE)
        break;
      if (result != SQLITE_ROW) {
        sqlite3_reset(statement);
        Fail(result == SQLITE_INTERRUPT ? "did not finish" : "could not be written or read", result);
      }
      Row &row = rows.emplace_back();
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
        if (text)
          row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
        else
          row.emplace_back(std::nullopt);
      }
    }
    sqlite3_reset(statement);
    return rows;
  }

  void Prepare(std::span<const std::string_view> statements, Deadline deadline) override {
    Arm(deadline);
    for (const std::string_view sql : statements)
      Prepared(sql);
    BeginLog(deadline);
  }

private:
  // Readying the store for appending, at the opening, while the adapter is
  // still being opened: the records that earlier runs left in the log are
  // copied into the file, as far as no reader still uses them (a checkpoint
  // that waits for no one), and the log is begun anew with a write that
  // changes nothing (the schema's version, as it is), as SQLite puts a new
  // log's header on the disk at its first write: here rather than at the
  // run's first record. Both only save time: another writer holding the
  // lock, or a failure, leaves them to the record, which does the same.
  void BeginLog(Deadline deadline) {
    sqlite3_wal_checkpoint_v2(m_db.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    const std::vector<Row> version = Run("PRAGMA user_version", {}, deadline);
    if (version.size() != 1 || version[0].size() != 1 || !version[0][0])
      return;
    sqlite3_busy_timeout(m_db.get(), 0);
    const std::string unchanged = "PRAGMA user_version = " + *version[0][0];
    sqlite3_exec(m_db.get(), unchanged.c_str(), nullptr, nullptr, nullptr);
  }

  // The schema's version; refused when newer than `steps`.
  long Version(std::span<const Migration> steps, Deadline deadline) {
    return SchemaVersion(Run("PRAGMA user_version", {}, deadline), steps.size(), m_where);
  }

  // The deadline for the next statement: the busy handler waits for another
  // writer's lock until then, and the progress handler stops a statement
  // still running then.
  void Arm(Deadline deadline) {
    m_deadline = deadline;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
    sqlite3_busy_timeout(m_db.get(), static_cast<int>(std::clamp<long long>(left, 1, 1000 * kMigrationBound.count())));
  }

  static int PastDeadline(void *store) { return steady_clock::now() >= static_cast<SqliteStore *>(store)->m_deadline; }

  sqlite3_stmt *Prepared(std::string_view sql) {
    std::string key(sql);
    if (const auto found = m_statements.find(key); found != m_statements.end())
      return found->second.get();
    sqlite3_stmt *statement = nullptr;
    const int prepared = sqlite3_prepare_v2(m_db.get(), key.c_str(), static_cast<int>(key.size()), &statement, nullptr);
    std::unique_ptr<sqlite3_stmt, Closer> owned(statement);
    if (prepared != SQLITE_OK)
      Fail("cannot prepare a statement", prepared);
    return m_statements.emplace(std::move(key), std::move(owned)).first->second.get();
  }

  void Exec(const std::string &sql, Deadline deadline) {
    Arm(deadline);
    const int result = sqlite3_exec(m_db.get(), sql.c_str(), nullptr, nullptr, nullptr);
    if (result != SQLITE_OK)
      Fail(result == SQLITE_INTERRUPT ? "did not finish" : "could not be changed", result);
  }

  // Runs a pragma; `expected`: the answer it must give.
  void Pragma(const char *sql, const char *expected, Deadline deadline) {
    const std::vector<Row> rows = Run(sql, {}, deadline);
    if (expected && (rows.empty() || rows[0].empty() || rows[0][0] != expected))
      throw StoreError(m_where + " cannot be used: " + sql + " was refused", false);
  }

  // A new file's switch to WAL needs the file alone, and SQLite answers
  // "locked" at once, without its busy handler, while another process is
  // opening the same new file: so the switch is tried again until the deadline.
  void SwitchToWal(Deadline deadline) {
    for (int pause = 1;; pause = std::min(pause * 2, 50)) {
      try {
        Pragma("PRAGMA journal_mode = WAL", "wal", deadline);
        return;
      } catch (const StoreError &error) {
        if (!error.unanswered() || steady_clock::now() + std::chrono::milliseconds(pause) >= deadline)
          throw;
      }
      sqlite3_sleep(pause);
    }
  }

  // Throws what went wrong. A busy file (another writer held it past the
  // deadline) and a statement stopped at the deadline are "unanswered".
  [[noreturn]] void Fail(const std::string &what, int result = SQLITE_ERROR) {
    const int primary = result & 0xff;
    const bool unanswered = primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_INTERRUPT;
    std::string message = m_where + " " + what;
    if (unanswered)
      message += " within " + std::to_string(m_bound.count()) + " s";
    message += ": ";
    message += m_db ? sqlite3_errmsg(m_db.get()) : "out of memory";
    throw StoreError(message, unanswered);
  }

  std::string m_where;
  std::unique_ptr<sqlite3, Closer> m_db;
  Deadline m_deadline{};
  std::chrono::seconds m_bound = kBound; // what the deadlines allow, for messages
  // Prepared once; destroyed before the connection they belong to.
  std::map<std::string, std::unique_ptr<sqlite3_stmt, Closer>, std::less<>> m_statements;
};

} // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string &path, Deadline deadline) {
  return std::make_unique<SqliteStore>(path, deadline);
}

} // namespace zemo::journal
