// The journal in a PostgreSQL database, for a team. Every exchange with the
// server is non-blocking and waits on its socket until the caller's
// deadline, so a server that cannot be reached or stops answering costs one
// bound and is reported; the server bounds each statement too; a
// connection is made within the deadline too (PostgresConnection.h).
// Statements go with their parameters apart from the SQL text
// (PQsendQueryParams, the non-blocking PQexecParams, or PQsendQueryPrepared
// for those prepared in the session); the password is libpq's business (the
// connection string, PGPASSWORD, PGPASSFILE, PGSERVICEFILE) and no message
// holds a piece of it (PostgresNaming.h). Built, with PostgresConnection.cpp,
// PostgresNaming.cpp and libpq, into the module libzemo-journal-pg.so
// (PostgresModule.h).
#include <libpq-fe.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "PostgresConnection.h"
#include "PostgresNaming.h"
#include "PostgresModule.h"
#include "Store.h"

namespace zemo::journal {
namespace {

using postgres::ConnPtr, postgres::ResultPtr, postgres::Unanswered, postgres::WaitSocket;

// The advisory locks that make migrations take turns, "zemojrnl", and
// writers, "zemochan": a record's place in the chain is decided under it.
constexpr std::int64_t kMigrationLock = 0x7a656d6f6a726e6c;
constexpr std::int64_t kWriteLock = 0x7a656d6f6368616e;
// The server's SQLSTATE for a statement the role has no privilege for.
constexpr std::string_view kInsufficientPrivilege = "42501";
constexpr auto kServerMargin = std::chrono::milliseconds(250);

class PostgresStore final : public Store {
public:
  // Refuses a string libpq cannot read; connects with Connect.
  explicit PostgresStore(std::string conninfo) : m_conninfo(std::move(conninfo)), m_naming(m_conninfo) {
    if (const std::string why = postgres::Unreadable(m_conninfo); !why.empty())
      throw StoreError("PostgreSQL journal refused: " + why, false);
  }

  const std::string &Where() const { return m_naming.Where(); }

  void Migrate(std::span<const Migration> steps, Deadline deadline, Deadline longer) override {
    if (!m_conn)
      Connect(deadline);
    // Up to date: one query, no lock. A database without the journal's
    // tables refuses it, and is made below.
    long found = 0;
    try {
      if ((found = Version(steps, deadline)) == static_cast<long>(steps.size()))
        return;
    } catch (const StoreError &error) {
      if (error.unanswered())
        throw;
    }
    try {
      m_refusal.clear();
      Exec("BEGIN", {}, longer);
      m_inTransaction = true;
      // The server's bounds, for this transaction, as long as ours.
      const Param bounds[] = {
          std::to_string(std::chrono::ceil<std::chrono::milliseconds>(longer - std::chrono::steady_clock::now()).count())};
      Exec("SELECT set_config('statement_timeout', $1, true), set_config('lock_timeout', $1, true)", bounds, longer);
      // Held to the end of the transaction: a second process opening a new
      // journal waits here, then finds the schema made.
      const Param lock[] = {kMigrationLock};
      Exec("SELECT pg_advisory_xact_lock($1)", lock, longer);
      Exec("CREATE TABLE IF NOT EXISTS journal_schema (version INTEGER NOT NULL)", {}, longer);
      const long version = Version(steps, longer);
      if (version < static_cast<long>(steps.size())) {
        for (auto step = steps.begin() + version; step != steps.end(); ++step) {
          for (const std::string_view sql : step->postgres)
            Exec(sql, {}, longer);
          if (step->then)
            step->then(*this, step->thenPostgres, longer);
        }
        Exec("DELETE FROM journal_schema", {}, longer);
        const Param newest[] = {static_cast<std::int64_t>(steps.size())};
        Exec("INSERT INTO journal_schema (version) VALUES ($1)", newest, longer);
      }
      m_inTransaction = false;
      Exec("COMMIT", {}, longer);
    } catch (...) {
      m_inTransaction = false;
      m_conn.reset(); // the server rolls the transaction back
      // A team's journal set up by its administrator: a technician's role
      // may append records, not change the tables.
      if (found > 0 && m_refusal == kInsufficientPrivilege)
        throw StoreError(Where() + " has schema version " + std::to_string(found) + " and this program needs " +
                             std::to_string(steps.size()) +
                             ", which this role may not bring it to: its administrator does, with zemo-ctl journal "
                             "setup of this version",
                         false);
      throw;
    }
  }

  std::vector<Row> Run(std::string_view sql, std::span<const Param> params, Deadline deadline) override {
    if (!Connected()) {
      // A connection made anew is outside the transaction that was lost.
      if (m_inTransaction)
        throw StoreError(m_naming.Message("stopped answering", nullptr), true);
      Connect(deadline); // the server went away since: once more, within the same deadline
    }
    return Rows(Exec(sql, params, deadline).get());
  }

  // A server stopped (or cut off) before the COMMIT rolls the transaction
  // back when it goes on; stopped after, it may commit it. The write lock
  // is the transaction's: it ends with it, whatever ends it. BEGIN and the
  // lock go out with the work's first statement, in one round trip (Exec);
  // the COMMIT alone, so that its answer is told from theirs.
  void Transaction(const std::function<void()> &work, Deadline deadline) override {
    if (!Connected())
      Connect(deadline);
    m_inTransaction = m_beginPending = true;
    try {
      work();
      if (m_beginPending) // the work ran no statement
        Exec({}, deadline);
    } catch (...) {
      m_inTransaction = false;
      const bool begun = !std::exchange(m_beginPending, false);
      if (m_conn && begun) // refused: the connection stays, out of its failed transaction
        try {
          Exec("ROLLBACK", {}, deadline);
        } catch (const StoreError &) {
        }
      throw;
    }
    m_inTransaction = false;
    try {
      Exec("COMMIT", {}, deadline);
    } catch (const StoreError &error) {
      throw StoreError(error.what(), error.unanswered(), error.unanswered());
    }
  }

  // Connects within the deadline (PostgresConnection.h), then sets the server's own
  // bounds, should a statement or a lock keep it busy: a little within
  // ours, so that the server says why and the connection stays in step.
  void Connect(Deadline deadline) {
    m_conn.reset();
    m_prepared.clear(); // they were the session's
    m_conn = postgres::Connect(m_conninfo, deadline, m_naming);
    const std::string milliseconds = std::to_string(std::chrono::milliseconds(kBound - kServerMargin).count());
    const Param bounds[] = {milliseconds};
    Exec("SELECT set_config('statement_timeout', $1, false), set_config('lock_timeout', $1, false)", bounds,
         deadline);
  }

  // Prepares those of `statements` not prepared in this session yet, each
  // named by the order it came in, all in one round trip; then loads the
  // language of the records' triggers, which the server loads at a
  // session's first trigger: the first append's cost, most of it, else. A
  // role refused the language (its USAGE revoked) appends all the same, as
  // a trigger runs whoever fires it.
  void Prepare(std::span<const std::string_view> statements, Deadline deadline) override {
    if (!Connected())
      Connect(deadline);
    std::vector<Statement> preparing;
    for (const std::string_view sql : statements)
      if (!m_prepared.contains(sql) &&
          std::none_of(preparing.begin(), preparing.end(), [&](const Statement &other) { return other.sql == sql; }))
        preparing.push_back({sql, {}, "zemo_" + std::to_string(m_prepared.size() + preparing.size() + 1)});
    Exec(preparing, deadline);
    for (const Statement &statement : preparing)
      m_prepared.emplace(statement.sql, statement.prepareAs);
    try {
      Exec("DO $$BEGIN END$$", {}, deadline); // runs nothing, in plpgsql
    } catch (const StoreError &error) {
      if (error.unanswered())
        throw;
    }
  }

private:
  bool Connected() const { return m_conn && PQstatus(m_conn.get()) == CONNECTION_OK; }

  // A statement to send: its text and parameters, run as the statement of
  // that text prepared in this session if there is one; or, given
  // `prepareAs`, prepared under that name (taking no parameters now).
  struct Statement {
    std::string_view sql;
    std::span<const Param> params;
    std::string prepareAs;
  };

  // The schema's version; refused when newer than `steps`.
  long Version(std::span<const Migration> steps, Deadline deadline) {
    return SchemaVersion(Rows(Exec("SELECT max(version) FROM journal_schema", {}, deadline).get()), steps.size(), Where());
  }

  ResultPtr Exec(std::string_view sql, std::span<const Param> params, Deadline deadline) {
    const Statement one[] = {{sql, params, {}}};
    return Exec(one, deadline);
  }

  // Sends `statements` in one round trip (a pipeline, when more than one),
  // after a pending Transaction's BEGIN and write lock, and waits for all
  // their results until the deadline: returns the last statement's last.
  // The first refusal is thrown once every result is in: those after it
  // were not run.
  ResultPtr Exec(std::span<const Statement> statements, Deadline deadline) {
    PGconn *conn = m_conn.get();
    const Param lock[] = {kWriteLock};
    std::vector<Statement> sent;
    if (std::exchange(m_beginPending, false))
      sent = {{"BEGIN", {}, {}}, {"SELECT pg_advisory_xact_lock($1)", lock, {}}};
    sent.insert(sent.end(), statements.begin(), statements.end());
    if (sent.empty())
      return nullptr;
    const bool pipeline = sent.size() > 1;
    if (pipeline && !PQenterPipelineMode(conn))
      Fail("could not be sent a statement", true);
    for (const Statement &statement : sent)
      if (!Send(statement))
        Fail("could not be sent a statement", true);
    if (pipeline && !PQpipelineSync(conn))
      Fail("could not be sent a statement", true);
    for (int flushed; (flushed = PQflush(conn)) != 0;) {
      if (flushed < 0)
        Fail("could not be sent a statement", true);
      if (!WaitSocket(PQsocket(conn), true, deadline))
        Fail(Unanswered(), true);
    }
    ResultPtr last;
    std::string error;
    bool timedOut = false;
    // A pipeline's statements each end with no result, and the pipeline
    // with its sync point.
    for (std::size_t ended = 0;;) {
      while (PQisBusy(conn)) {
        if (!WaitSocket(PQsocket(conn), false, deadline))
          Fail(Unanswered(), true);
        if (!PQconsumeInput(conn))
          Fail("stopped answering", true);
      }
      ResultPtr result(PQgetResult(conn));
      if (!result) {
        if (!pipeline || ++ended > sent.size())
          break;
        continue;
      }
      const ExecStatusType status = PQresultStatus(result.get());
      if (status == PGRES_PIPELINE_SYNC)
        break;
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        last = std::move(result);
      } else if (status == PGRES_PIPELINE_ABORTED) {
        last.reset(); // not run, after a refusal
      } else if (error.empty()) {
        error = postgres::OneLine(PQresultErrorMessage(result.get()));
        // The server's own bounds: statement_timeout, lock_timeout.
        const char *state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        m_refusal = state ? state : "";
        timedOut = m_refusal == "57014" || m_refusal == "55P03";
      }
    }
    if (pipeline && !PQexitPipelineMode(conn))
      Fail("stopped answering", true);
    if (!error.empty()) {
      const std::string said = m_naming.Message(timedOut ? Unanswered() : "", error.c_str());
      throw StoreError(said == Where() ? said + ": a statement was refused" : said, timedOut);
    }
    return last;
  }

  // Puts `statement` in the connection's output.
  bool Send(const Statement &statement) {
    PGconn *conn = m_conn.get();
    const std::string text(statement.sql);
    if (!statement.prepareAs.empty())
      return PQsendPrepare(conn, statement.prepareAs.c_str(), text.c_str(), 0, nullptr);
    const std::span<const Param> params = statement.params;
    std::vector<std::string> texts(params.size());
    std::vector<const char *> values(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (const auto *number = std::get_if<std::int64_t>(&params[i]))
        texts[i] = std::to_string(*number);
      else if (const auto *value = std::get_if<std::string>(&params[i]))
        texts[i] = *value;
      values[i] = std::holds_alternative<std::nullptr_t>(params[i]) ? nullptr : texts[i].c_str();
    }
    const int count = static_cast<int>(params.size());
    if (const auto prepared = m_prepared.find(statement.sql); prepared != m_prepared.end())
      return PQsendQueryPrepared(conn, prepared->second.c_str(), count, values.data(), nullptr, nullptr, 0);
    return PQsendQueryParams(conn, text.c_str(), count, nullptr, values.data(), nullptr, nullptr, 0);
  }

  static std::vector<Row> Rows(const PGresult *result) {
    std::vector<Row> rows;
    for (int tuple = 0; result && tuple < PQntuples(result); ++tuple) {
      Row &row = rows.emplace_back();
      for (int field = 0; field < PQnfields(result); ++field) {
        if (PQgetisnull(result, tuple, field))
          row.emplace_back(std::nullopt);
        else
          row.emplace_back(std::string(PQgetvalue(result, tuple, field),
                                       static_cast<std::size_t>(PQgetlength(result, tuple, field))));
      }
    }
    return rows;
  }

  // Throws what went wrong, with libpq's reason; the connection is dropped
  // when it can no longer be trusted to be in step.
  [[noreturn]] void Fail(const std::string &what, bool unanswered) {
    std::string message = m_naming.Message(what, m_conn ? PQerrorMessage(m_conn.get()) : nullptr);
    if (unanswered)
      m_conn.reset();
    throw StoreError(message, unanswered);
  }

  std::string m_conninfo;
  postgres::Naming m_naming;
  ConnPtr m_conn;
  bool m_inTransaction = false; // a Transaction's or a migration's: Run does not connect anew
  bool m_beginPending = false;  // a Transaction's BEGIN and lock, to go with its first statement
  std::map<std::string, std::string, std::less<>> m_prepared; // statements prepared in this session, by text: their names
  std::string m_refusal;        // the SQLSTATE of the last statement the server refused
};

std::unique_ptr<Store> Open(const std::string &conninfo, Deadline deadline, std::string &where) {
  auto store = std::make_unique<PostgresStore>(conninfo);
  try {
    store->Connect(deadline);
  } catch (const StoreError &) {
    where = store->Where(); // a journal whose server does not answer is kept, and so named
    throw;
  }
  where = store->Where();
  return store;
}

} // namespace
} // namespace zemo::journal

// The module's one export (PostgresModule.h).
extern "C" __attribute__((visibility("default"))) const PostgresModule zemo_journal_pg_module{zemo::journal::Open};
