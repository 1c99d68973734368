// The journal in a PostgreSQL database, for a team. Every exchange with the
// server is non-blocking and waits on its socket until the caller's
// deadline, so a server that cannot be reached or stops answering costs one
// bound and is reported; the server bounds each statement too. libpq looks
// a host name up with the system's resolver, which waits as long as its
// name servers make it: a connection is made on a thread of its own, waited
// for until the deadline and then left to end alone. Statements go with
// their parameters apart from the SQL text (PQsendQueryParams, the
// non-blocking PQexecParams); the password is libpq's business (the
// connection string, PGPASSWORD, PGPASSFILE, PGSERVICEFILE) and no message
// holds a piece of it (Naming).
#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform.h"
#include "Store.h"

namespace zemo::journal {
namespace {

// The advisory lock that makes migrations take turns: "zemojrnl".
constexpr std::int64_t kMigrationLock = 0x7a656d6f6a726e6c;
constexpr auto kServerMargin = std::chrono::milliseconds(250);
// The shortest piece of a password that no message holds (all of a shorter
// one): a name or libpq's text that holds one is not said.
constexpr std::size_t kPiece = 4;

struct Closer {
  void operator()(PGconn *conn) const { PQfinish(conn); }
  void operator()(PGresult *result) const { PQclear(result); }
  void operator()(PQconninfoOption *options) const { PQconninfoFree(options); }
};
using ResultPtr = std::unique_ptr<PGresult, Closer>;
using ConnPtr = std::unique_ptr<PGconn, Closer>;
using OptionsPtr = std::unique_ptr<PQconninfoOption, Closer>;

// libpq's text on one line, as messages are: its lines (a hint below the
// reason, the server's DETAIL) joined by a space.
std::string OneLine(std::string_view text) {
  std::string line;
  bool space = false;
  for (const char c : text) {
    space = space || c == '\n' || c == '\t' || c == ' ';
    if (space && c != '\n' && c != '\t' && c != ' ') {
      if (!line.empty())
        line += ' ';
      space = false;
    }
    if (!space)
      line += c;
  }
  return line;
}

// The keywords of `conninfo` that libpq reads, by name; null when it cannot
// read them.
OptionsPtr Options(const std::string &conninfo) {
  char *error = nullptr; // it may quote the string, password and all
  OptionsPtr options(PQconninfoParse(conninfo.c_str(), &error));
  PQfreemem(error);
  return options;
}

std::string Option(const PQconninfoOption *options, std::string_view keyword) {
  for (const PQconninfoOption *option = options; option && option->keyword; ++option)
    if (keyword == option->keyword && option->val)
      return option->val;
  return {};
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char &c : lower)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// True when `text` holds kPiece bytes of `secret` in a row (all of it when
// shorter), in any case.
bool HoldsPiece(std::string_view text, std::string_view secret) {
  const std::string lowText = Lower(text), lowSecret = Lower(secret);
  const std::size_t piece = std::min(kPiece, lowSecret.size());
  for (std::size_t at = 0; piece > 0 && at + piece <= lowSecret.size(); ++at)
    if (lowText.find(lowSecret.substr(at, piece)) != std::string::npos)
      return true;
  return false;
}

// A URI as libpq splits it: what comes before an "@" that precedes any "/"
// is the user and password (as written, percent-encoded), then the hosts,
// ports and database up to the query. Both empty for a keyword string.
struct UriParts {
  std::string_view credentials, place;
};
UriParts SplitUri(std::string_view conninfo) {
  const std::size_t scheme = conninfo.find("://");
  if (!(conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://")))
    return {};
  std::string_view rest = conninfo.substr(scheme + 3);
  std::string_view credentials;
  if (const std::size_t end = rest.find_first_of("@/"); end != std::string_view::npos && rest[end] == '@') {
    credentials = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  return {credentials, rest.substr(0, rest.find('?'))};
}

// Whether libpq reads `conninfo` as it was meant: not when it cannot read it
// at all, nor when a URI's password holds an "@" or a "/" as it stands (not
// %40, %2F), as libpq then takes a piece of the password for a host, a port
// or the database, nor when a port is no number (libpq's refusal quotes it).
bool Readable(std::string_view conninfo, const PQconninfoOption *options) {
  return options && SplitUri(conninfo).place.find('@') == std::string_view::npos &&
         Option(options, "port").find_first_not_of("0123456789,") == std::string::npos;
}

// What a message may say of a connection: the names its string gives
// (service, database, host, port, user), never a password nor a piece of
// one. The passwords are the string's, and those libpq found elsewhere
// (PGPASSWORD, the service file, the password file). libpq's texts quote
// the names it connects with, and the server's the user and database: when
// one of those holds a piece of a password, no name is said and libpq's
// quotes are left out, all of them, so that nothing tells which name it was
// (a password equal to the user name is no "as ***").
class Naming {
public:
  // From the string alone, or with what libpq made of it in `conn`.
  explicit Naming(const std::string &conninfo, PGconn *conn = nullptr) {
    const OptionsPtr given = Options(conninfo);
    const OptionsPtr effective(conn ? PQconninfo(conn) : nullptr);
    const UriParts uri = SplitUri(conninfo);
    const std::size_t colon = uri.credentials.find(':');
    for (std::string secret : {Option(given.get(), "password"), Option(effective.get(), "password"),
                               std::string(conn && PQpass(conn) ? PQpass(conn) : ""), platform::Variable("PGPASSWORD"),
                               std::string(colon == std::string_view::npos ? "" : uri.credentials.substr(colon + 1))})
      if (!secret.empty())
        m_secrets.push_back(std::move(secret));
    // Every name the string gives, and those libpq's texts quote of what
    // it took from elsewhere.
    std::vector<std::string> names;
    for (const PQconninfoOption *option = given.get(); option && option->keyword; ++option)
      if (option->val && std::string_view(option->keyword) != "password")
        names.emplace_back(option->val);
    for (const char *keyword : {"service", "dbname", "host", "hostaddr", "port", "user"})
      names.push_back(Option(effective.get(), keyword));
    for (const std::string &name : names)
      m_withheld = m_withheld || HoldsSecret(name);

    m_where = "PostgreSQL journal";
    if (m_withheld) {
      m_where += " (no name shown: one is too like its password)";
      return;
    }
    if (const std::string service = Option(given.get(), "service"); !service.empty())
      m_where += " of service " + service;
    if (const std::string database = Option(given.get(), "dbname"); !database.empty())
      m_where += " " + database;
    std::string host = Option(given.get(), "host");
    if (host.empty())
      host = Option(given.get(), "hostaddr");
    if (!host.empty()) {
      const std::string port = Option(given.get(), "port");
      m_where += " on " + host + (port.empty() ? "" : ":" + port);
    }
    if (const std::string user = Option(given.get(), "user"); !user.empty())
      m_where += " as " + user;
  }

  // "PostgreSQL journal zemo on db.example cannot be reached", "...: " and
  // libpq's `reason` as it may be said: whole, without its quotes, or not at all.
  std::string Message(const std::string &what, const char *reason) const {
    const std::string said = Said(reason ? reason : "");
    return m_where + (what.empty() ? "" : " " + what) + (said.empty() ? "" : ": " + said);
  }
  const std::string &Where() const { return m_where; }

private:
  bool HoldsSecret(std::string_view text) const {
    return std::any_of(m_secrets.begin(), m_secrets.end(),
                       [&](const std::string &secret) { return HoldsPiece(text, secret); });
  }

  std::string Said(const std::string &reason) const {
    const std::string text = OneLine(reason);
    if (!m_withheld && !HoldsSecret(text))
      return text;
    std::string bare;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t open = text.find('"', at);
      bare += text.substr(at, open - at);
      if (open == std::string::npos)
        break;
      bare += "\"\u2026\"";
      const std::size_t close = text.find('"', open + 1);
      at = close == std::string::npos ? text.size() : close + 1;
    }
    return HoldsSecret(bare) ? std::string() : bare;
  }

  std::vector<std::string> m_secrets;
  bool m_withheld = false;
  std::string m_where;
};

std::string Unanswered() { return "did not answer within " + std::to_string(kBound.count()) + " s"; }

// A connection being made on a thread of its own (Connecting), and what came
// of it, for the caller that waits for it until its deadline.
struct Attempt {
  std::mutex mutex;
  std::condition_variable settled;
  bool done = false, abandoned = false;
  ConnPtr conn;                 // made, when done without a failure
  std::string failure;          // why not, for a message
  std::optional<Naming> naming; // once libpq has read its settings
};

// Connects to `conninfo` until the deadline, on a thread the caller does not
// wait for past it. Non-blocking but where libpq looks a host name up (as it
// starts, and before each next host).
void Connecting(const std::shared_ptr<Attempt> &attempt, const std::string &conninfo, Deadline deadline) {
  ConnPtr conn;
  std::optional<Naming> naming;
  std::string failure;
  try {
    // expand_dbname: the string's own keywords, then ours over any it gives:
    // connect_timeout (libpq's own bound, for where it blocks; ours is the
    // deadline), and UTF-8, the journal's texts, whatever PGCLIENTENCODING
    // or the string says (else the server takes them for another encoding's
    // bytes: refused, or kept mangled).
    const std::string timeout = std::to_string(kBound.count());
    const char *const keywords[] = {"dbname", "connect_timeout", "client_encoding", "fallback_application_name",
                                    nullptr};
    const char *const values[] = {conninfo.c_str(), timeout.c_str(), "UTF8", "zemo", nullptr};
    conn.reset(PQconnectStartParams(keywords, values, 1));
    naming.emplace(conninfo, conn.get());
    if (!conn)
      failure = naming->Message("cannot be reached: out of memory", nullptr);
    else
      PQsetNoticeProcessor(conn.get(), [](void *, const char *) {}, nullptr);
    for (auto status = PGRES_POLLING_WRITING; failure.empty() && status != PGRES_POLLING_OK;) {
      if (status == PGRES_POLLING_FAILED || PQstatus(conn.get()) == CONNECTION_BAD)
        failure = naming->Message("cannot be reached", PQerrorMessage(conn.get()));
      else if (!platform::WaitSocket(PQsocket(conn.get()), status == PGRES_POLLING_WRITING, deadline))
        failure = naming->Message(Unanswered(), PQerrorMessage(conn.get()));
      else
        status = PQconnectPoll(conn.get());
    }
    if (failure.empty() && PQsetnonblocking(conn.get(), 1) != 0)
      failure = naming->Message("cannot be used", PQerrorMessage(conn.get()));
  } catch (const std::exception &error) {
    failure = std::string("PostgreSQL journal cannot be reached: ") + error.what();
  }
  const std::lock_guard lock(attempt->mutex);
  if (attempt->abandoned)
    return; // no one waits: the connection goes with this thread
  attempt->failure = failure;
  attempt->naming = std::move(naming);
  if (failure.empty())
    attempt->conn = std::move(conn);
  attempt->done = true;
  attempt->settled.notify_all();
}

class PostgresStore final : public Store {
public:
  PostgresStore(std::string conninfo, Deadline deadline) : m_conninfo(std::move(conninfo)), m_naming(m_conninfo) {
    if (!Readable(m_conninfo, Options(m_conninfo).get()))
      throw StoreError(std::string("PostgreSQL journal refused: a connection string that cannot be read") +
                           (SplitUri(m_conninfo).place.empty()
                                ? ""
                                : " (in a URI, a password's @, / and % are written %40, %2F and %25)"),
                       false);
    Connect(deadline);
  }

  const std::string &Where() const { return m_naming.Where(); }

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
        throw StoreError(Where() + " was made by a newer version of the tool (schema " + std::to_string(version) +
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
  // Connects within the deadline (Connecting), then sets the server's own
  // bounds, should a statement or a lock keep it busy: a little within
  // ours, so that the server says why and the connection stays in step.
  void Connect(Deadline deadline) {
    m_conn.reset();
    const auto attempt = std::make_shared<Attempt>();
    std::thread([attempt, conninfo = m_conninfo, deadline] { Connecting(attempt, conninfo, deadline); }).detach();
    {
      std::unique_lock lock(attempt->mutex);
      if (!attempt->settled.wait_until(lock, deadline, [&] { return attempt->done; })) {
        attempt->abandoned = true;
        throw StoreError(m_naming.Message(Unanswered(), nullptr), true);
      }
      if (attempt->naming)
        m_naming = *attempt->naming;
      if (!attempt->conn)
        throw StoreError(attempt->failure, true);
      m_conn = std::move(attempt->conn);
    }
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
        error = OneLine(PQresultErrorMessage(result.get()));
        // The server's own bounds: statement_timeout, lock_timeout.
        const char *state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        timedOut = state && (std::string_view(state) == "57014" || std::string_view(state) == "55P03");
      }
    }
    if (!error.empty()) {
      const std::string said = m_naming.Message(timedOut ? Unanswered() : "", error.c_str());
      throw StoreError(said == Where() ? said + ": a statement was refused" : said, timedOut);
    }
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

  // Throws what went wrong, with libpq's reason; the connection is dropped
  // when it can no longer be trusted to be in step.
  [[noreturn]] void Fail(const std::string &what, bool unanswered) {
    std::string message = m_naming.Message(what, m_conn ? PQerrorMessage(m_conn.get()) : nullptr);
    if (unanswered)
      m_conn.reset();
    throw StoreError(message, unanswered);
  }

  std::string m_conninfo;
  Naming m_naming;
  ConnPtr m_conn;
};

} // namespace

std::unique_ptr<Store> OpenPostgresStore(const std::string &conninfo, Deadline deadline, std::string &where) {
  auto store = std::make_unique<PostgresStore>(conninfo, deadline);
  where = store->Where();
  return store;
}

} // namespace zemo::journal
