// The journal in a PostgreSQL database, for a team. Every exchange with the
// server is non-blocking and waits on its socket until the caller's
// deadline, so a server that cannot be reached or stops answering costs one
// bound and is reported; the server bounds each statement too. Statements
// go with their parameters apart from the SQL text (PQsendQueryParams, the
// non-blocking PQexecParams); the password is libpq's business (the
// connection string, PGPASSFILE, PGSERVICEFILE) and never reaches a message.
#include <libpq-fe.h>

#include <memory>

#include "Platform.h"
#include "Store.h"

namespace zemo::journal {
namespace {

// The advisory lock that makes migrations take turns: "zemojrnl".
constexpr std::int64_t kMigrationLock = 0x7a656d6f6a726e6c;
constexpr auto kServerMargin = std::chrono::milliseconds(250);

struct Closer {
  void operator()(PGconn *conn) const { PQfinish(conn); }
  void operator()(PGresult *result) const { PQclear(result); }
  void operator()(PQconninfoOption *options) const { PQconninfoFree(options); }
};
using ResultPtr = std::unique_ptr<PGresult, Closer>;

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

// The keywords of `conninfo` that libpq reads, by name; empty when it
// cannot read them.
std::unique_ptr<PQconninfoOption, Closer> Options(const std::string &conninfo) {
  char *error = nullptr;
  std::unique_ptr<PQconninfoOption, Closer> options(PQconninfoParse(conninfo.c_str(), &error));
  PQfreemem(error);
  return options;
}

std::string Option(const PQconninfoOption *options, std::string_view keyword) {
  for (const PQconninfoOption *option = options; option && option->keyword; ++option)
    if (keyword == option->keyword && option->val)
      return option->val;
  return {};
}

class PostgresStore final : public Store {
public:
  PostgresStore(std::string conninfo, Deadline deadline)
      : m_conninfo(std::move(conninfo)), m_where(PostgresWhere(m_conninfo)) {
    Connect(deadline);
  }

  void Migrate(std::span<const Migration> steps, Deadline deadline) override {
    if (!m_conn)
      Connect(deadline);
    try {
      Exec("BEGIN", {}, deadline);
      // Held to the end of the transaction: a second process opening a new
      // journal waits here, then finds the schema made.
      const Param lock[] = {kMigrationLock};
      Exec("SELECT pg_advisory_xact_lock($1)", lock, deadline);
      Exec("CREATE TABLE IF NOT EXISTS journal_schema (version INTEGER NOT NULL)", {}, deadline);
      const std::vector<Row> rows = Rows(Exec("SELECT max(version) FROM journal_schema", {}, deadline).get());
      const long version = rows.empty() || !rows[0][0] ? 0 : std::stol(*rows[0][0]);
      if (version > static_cast<long>(steps.size()))
        throw StoreError(m_where + " was made by a newer version of the tool (schema " + std::to_string(version) +
                             "; this one knows up to " + std::to_string(steps.size()) + ")",
                         false);
      if (version < static_cast<long>(steps.size())) {
        for (auto step = steps.begin() + version; step != steps.end(); ++step)
          for (const std::string_view sql : step->postgres)
            Exec(sql, {}, deadline);
        Exec("DELETE FROM journal_schema", {}, deadline);
        const Param newest[] = {static_cast<std::int64_t>(steps.size())};
        Exec("INSERT INTO journal_schema (version) VALUES ($1)", newest, deadline);
      }
      Exec("COMMIT", {}, deadline);
    } catch (...) {
      m_conn.reset(); // the server rolls the transaction back
      throw;
    }
  }

  std::vector<Row> Run(std::string_view sql, std::span<const Param> params, Deadline deadline) override {
    if (!m_conn || PQstatus(m_conn.get()) != CONNECTION_OK)
      Connect(deadline); // the server went away since: once more, within the same deadline
    return Rows(Exec(sql, params, deadline).get());
  }

private:
  void Connect(Deadline deadline) {
    m_conn.reset();
    // expand_dbname: the string's own keywords, then ours over any it gives:
    // connect_timeout (libpq's own bound, for where it blocks; ours is the
    // deadline), and UTF-8, the journal's texts, whatever PGCLIENTENCODING
    // or the string says (else the server takes them for another encoding's
    // bytes: refused, or kept mangled).
    const std::string timeout = std::to_string(kBound.count());
    const char *const keywords[] = {"dbname", "connect_timeout", "client_encoding", "fallback_application_name",
                                    nullptr};
    const char *const values[] = {m_conninfo.c_str(), timeout.c_str(), "UTF8", "zemo", nullptr};
    m_conn.reset(PQconnectStartParams(keywords, values, 1));
    if (!m_conn)
      throw StoreError(m_where + " cannot be reached: out of memory", true);
    PQsetNoticeProcessor(m_conn.get(), [](void *, const char *) {}, nullptr);
    for (PostgresPollingStatusType status = PGRES_POLLING_WRITING; status != PGRES_POLLING_OK;) {
      if (status == PGRES_POLLING_FAILED || PQstatus(m_conn.get()) == CONNECTION_BAD)
        Fail("cannot be reached", true);
      if (!platform::WaitSocket(PQsocket(m_conn.get()), status == PGRES_POLLING_WRITING, deadline))
        Fail(Unanswered(), true);
      status = PQconnectPoll(m_conn.get());
    }
    if (PQsetnonblocking(m_conn.get(), 1) != 0)
      Fail("cannot be used", true);
    // The server's own bounds, should a statement or a lock keep it busy:
    // a little within ours, so that the server says why and the connection
    // stays in step.
    const std::string milliseconds = std::to_string(std::chrono::milliseconds(kBound - kServerMargin).count());
    const Param bounds[] = {milliseconds};
    Exec("SELECT set_config('statement_timeout', $1, false), set_config('lock_timeout', $1, false)", bounds,
         deadline);
  }

  // Sends one statement and waits for all its results until the deadline;
  // returns the last.
  ResultPtr Exec(std::string_view sql, std::span<const Param> params, Deadline deadline) {
    PGconn *conn = m_conn.get();
    std::vector<std::string> texts(params.size());
    std::vector<const char *> values(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (const auto *number = std::get_if<std::int64_t>(&params[i]))
        texts[i] = std::to_string(*number);
      else if (const auto *text = std::get_if<std::string>(&params[i]))
        texts[i] = *text;
      values[i] = std::holds_alternative<std::nullptr_t>(params[i]) ? nullptr : texts[i].c_str();
    }
    const std::string statement(sql);
    if (!PQsendQueryParams(conn, statement.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                           nullptr, 0))
      Fail("could not be sent a statement", true);
    for (int flushed; (flushed = PQflush(conn)) != 0;) {
      if (flushed < 0)
        Fail("could not be sent a statement", true);
      if (!platform::WaitSocket(PQsocket(conn), true, deadline))
        Fail(Unanswered(), true);
    }
    ResultPtr last;
    std::string error;
    bool timedOut = false;
    for (;;) {
      while (PQisBusy(conn)) {
        if (!platform::WaitSocket(PQsocket(conn), false, deadline))
          Fail(Unanswered(), true);
        if (!PQconsumeInput(conn))
          Fail("stopped answering", true);
      }
      ResultPtr result(PQgetResult(conn));
      if (!result)
        break;
      const ExecStatusType status = PQresultStatus(result.get());
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        last = std::move(result);
      } else if (error.empty()) {
        error = Trimmed(PQresultErrorMessage(result.get()));
        // The server's own bounds: statement_timeout, lock_timeout.
        const char *state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        timedOut = state && (std::string_view(state) == "57014" || std::string_view(state) == "55P03");
      }
    }
    if (!error.empty())
      throw StoreError(WithoutPassword(m_where + (timedOut ? " " + Unanswered() : std::string()) + ": " + error,
                                       m_conninfo),
                       timedOut);
    return last;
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

  static std::string Unanswered() { return "did not answer within " + std::to_string(kBound.count()) + " s"; }

  // Throws what went wrong, with libpq's reason; the connection is dropped
  // when it can no longer be trusted to be in step.
  [[noreturn]] void Fail(const std::string &what, bool unanswered) {
    std::string message = m_where + " " + what;
    if (m_conn)
      if (const std::string reason = Trimmed(PQerrorMessage(m_conn.get())); !reason.empty())
        message += ": " + reason;
    if (unanswered)
      m_conn.reset();
    throw StoreError(WithoutPassword(message, m_conninfo), unanswered);
  }

  std::string m_conninfo;
  std::string m_where;
  std::unique_ptr<PGconn, Closer> m_conn;
};

} // namespace

std::unique_ptr<Store> OpenPostgresStore(const std::string &conninfo, Deadline deadline) {
  return std::make_unique<PostgresStore>(conninfo, deadline);
}

std::string PostgresWhere(const std::string &conninfo) {
  const auto options = Options(conninfo);
  if (!options)
    return "PostgreSQL journal (a connection string libpq cannot read)";
  std::string where = "PostgreSQL journal";
  if (const std::string service = Option(options.get(), "service"); !service.empty())
    where += " of service " + service;
  if (const std::string database = Option(options.get(), "dbname"); !database.empty())
    where += " " + database;
  std::string host = Option(options.get(), "host");
  if (host.empty())
    host = Option(options.get(), "hostaddr");
  if (!host.empty()) {
    const std::string port = Option(options.get(), "port");
    where += " on " + host + (port.empty() ? "" : ":" + port);
  }
  if (const std::string user = Option(options.get(), "user"); !user.empty())
    where += " as " + user;
  return where;
}

std::string WithoutPassword(std::string message, const std::string &conninfo) {
  std::vector<std::string> secrets;
  if (const auto options = Options(conninfo))
    secrets.push_back(Option(options.get(), "password"));
  // As written in a URI (percent-encoded), also when libpq cannot read it:
  // scheme://user:PASSWORD@host...
  if (const std::size_t scheme = conninfo.find("://"); scheme != std::string::npos) {
    const std::size_t at = conninfo.find('@', scheme + 3);
    const std::size_t colon = conninfo.find(':', scheme + 3);
    if (at != std::string::npos && colon < at && conninfo.find('/', scheme + 3) > at)
      secrets.push_back(conninfo.substr(colon + 1, at - colon - 1));
  }
  for (const std::string &secret : secrets) {
    if (secret.empty())
      continue;
    for (std::size_t found = message.find(secret); found != std::string::npos; found = message.find(secret, found + 3))
      message.replace(found, secret.size(), "***");
  }
  return message;
}

} // namespace zemo::journal
