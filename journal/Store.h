#pragma once
// The store under the journal: one small interface, one file per kind of
// store (SqliteStore.cpp, PostgresStore.cpp). What a record holds and what
// the queries mean is the journal's (Journal.cpp, Schema.cpp, Chain.cpp); a
// store only runs the journal's statements, with their parameters passed
// apart from the SQL text, within a deadline, alone or together in a
// transaction that holds its write lock, and applies the schema's migrations.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Journal.h"

namespace zemo::journal {

using Deadline = std::chrono::steady_clock::time_point;

// A store's failure; its message names the store and never holds a password
// or a piece of one.
// `unanswered`: the store did not answer within the deadline, or could not
// be reached at all. `inDoubt` (a Transaction's): the commit went out and
// its answer did not come, so the store may hold what it wrote or not.
class StoreError : public std::runtime_error {
public:
  StoreError(const std::string &message, bool unanswered, bool inDoubt = false)
      : std::runtime_error(message), m_unanswered(unanswered), m_inDoubt(inDoubt) {}
  bool unanswered() const { return m_unanswered; }
  bool inDoubt() const { return m_inDoubt; }

private:
  bool m_unanswered, m_inDoubt;
};

// A statement's parameter, $1, $2... in its text.
using Param = std::variant<std::nullptr_t, std::int64_t, std::string>;
// A result column as text; empty for NULL.
using Field = std::optional<std::string>;
using Row = std::vector<Field>;

class Store;

// One numbered step of the schema: its statements in each store's dialect,
// then, for a step that has it, `then`: what statements alone cannot do
// (hashing the records there, Chain.cpp), in the same transaction, given the
// dialect's statement of `thenSqlite` or `thenPostgres`. Step N brings the
// schema from version N-1 to N.
struct Migration {
  std::vector<std::string_view> sqlite, postgres;
  void (*then)(Store &store, std::string_view statement, Deadline deadline) = nullptr;
  std::string_view thenSqlite, thenPostgres;
};

class Store {
public:
  virtual ~Store() = default;
  // Brings the schema to version steps.size(): reads its version within
  // `deadline`, taking no lock, and applies the steps it lacks in one
  // transaction within `longer` (an older journal is brought up to date once,
  // which may take more than the journal's bound); safe when several
  // processes open the store at once. Throws StoreError, also when the
  // store's schema is newer than `steps`.
  virtual void Migrate(std::span<const Migration> steps, Deadline deadline, Deadline longer) = 0;
  // Runs one statement and returns its rows: in a transaction of its own,
  // or, within Transaction's work or a migration, in theirs.
  virtual std::vector<Row> Run(std::string_view sql, std::span<const Param> params, Deadline deadline) = 0;
  // Runs `work`, whose statements go through Run, in one transaction that
  // holds the store's write lock from its start (SQLite: BEGIN IMMEDIATE;
  // PostgreSQL: the journal's advisory lock), so that no other writer comes
  // between what `work` reads and what it writes. The commit goes out only
  // once `work` has returned; a throw rolls it all back. A failure before
  // the commit leaves nothing written; one of the commit is inDoubt.
  virtual void Transaction(const std::function<void()> &work, Deadline deadline) = 0;
  // Prepares `statements` ahead for Run, which then runs them as prepared
  // (SQLite: its cache of statements; PostgreSQL: statements named in the
  // session, which a connection made anew no longer has: Run then sends
  // their text as it does any other's), and readies the store for the
  // appends to come (SQLite: the log begun anew, see SqliteStore's BeginLog;
  // PostgreSQL: the language of the records' triggers loaded).
  // Throws StoreError.
  virtual void Prepare(std::span<const std::string_view> statements, Deadline deadline) = 0;
};

// The schema's version in `rows`, a store's answer to its query for it (none:
// 0); StoreError when it is newer than the `steps` this program knows.
inline long SchemaVersion(const std::vector<Row> &rows, std::size_t steps, const std::string &where) {
  const long version = rows.empty() || rows[0].empty() || !rows[0][0] ? 0 : std::stol(*rows[0][0]);
  if (version > static_cast<long>(steps))
    throw StoreError(where + " was made by a newer version of the tool (schema " + std::to_string(version) +
                         "; this one knows up to " + std::to_string(steps) + ")",
                     false);
  return version;
}

// Throw StoreError when the store cannot be opened. `path` is an SQLite file
// (its folder checked and made by the caller); `conninfo` a libpq connection
// string or URI, and `where` then how messages name it: its service,
// database, host, port and user, never its password (nor a name too like
// it). A connection string that libpq cannot read, or would read otherwise
// than meant, is refused without a word of it.
std::unique_ptr<Store> OpenSqliteStore(const std::string &path, Deadline deadline);
std::unique_ptr<Store> OpenPostgresStore(const std::string &conninfo, Deadline deadline, std::string &where);

} // namespace zemo::journal
