// Who may write a journal, and a team's PostgreSQL journal made append-only
// (Chain.h; Journal.h: WhoWrites, SetUp, Grant). Every name of a role or a
// schema goes into a statement as the server quotes it (format's %I), given
// to it as a parameter: never spliced into SQL here.
#include "Journal.h"
#include "Schema.h"
#include "Store.h"

namespace zemo::journal {
namespace {

// PostgreSQL's names are at most 63 bytes.
constexpr std::size_t kMaxName = 63;

// The journal's tables, view and functions, each with what ALTER names it by.
constexpr std::pair<std::string_view, std::string_view> kObjects[] = {
    {"TABLE", "records"},
    {"TABLE", "journal_schema"},
    {"TABLE", "chain_start"},
    {"VIEW", "entries"},
    {"FUNCTION", "journal_refuse_change()"},
    {"FUNCTION", "journal_login_user()"},
};

// Who may write, from the server's catalogue; `you` the session's role.
const std::string_view kYou =
    "SELECT current_user, r.rolsuper OR pg_has_role(current_user, c.relowner, 'MEMBER'), o.rolname, o.rolcanlogin,"
    " (SELECT count(*) FROM pg_trigger t WHERE t.tgrelid = c.oid AND t.tgenabled = 'A'"
    "  AND t.tgname IN ('records_unchanged', 'records_not_truncated'))"
    " FROM pg_class c JOIN pg_roles o ON o.oid = c.relowner JOIN pg_roles r ON r.rolname = current_user"
    " WHERE c.oid = to_regclass('records')";
const std::string_view kAppenders =
    "SELECT rolname FROM pg_roles WHERE rolcanlogin AND has_table_privilege(oid, to_regclass('records'), 'INSERT')"
    " ORDER BY rolname LIMIT $1";
const std::string_view kRewriters =
    "SELECT r.rolname FROM pg_roles r, pg_class c WHERE c.oid = to_regclass('records') AND r.rolcanlogin"
    " AND (r.rolsuper OR pg_has_role(r.oid, c.relowner, 'MEMBER')) ORDER BY r.rolname LIMIT $1";
// The owners of the journal's objects.
const std::string_view kOwners =
    "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE oid IN (to_regclass('records'),"
    " to_regclass('journal_schema'), to_regclass('chain_start'), to_regclass('entries'))"
    " UNION SELECT pg_get_userbyid(proowner) FROM pg_proc"
    " WHERE oid IN (to_regprocedure('journal_refuse_change()'), to_regprocedure('journal_login_user()'))";

std::string Cell(const std::vector<Row> &rows, std::size_t column = 0) {
  return rows.size() == 1 && rows[0].size() > column ? rows[0][column].value_or("") : "";
}

bool True(const std::vector<Row> &rows, std::size_t column = 0) { return Cell(rows, column) == "t"; }

std::vector<std::string> Names(const std::vector<Row> &rows) {
  std::vector<std::string> names;
  for (const Row &row : rows)
    if (!row.empty() && row[0])
      names.push_back(*row[0]);
  return names;
}

// Runs the statement that `pattern` makes of `names`, each as an
// identifier quoted by the server.
void RunFormatted(Store &store, const std::string &pattern, const std::vector<std::string> &names, Deadline deadline) {
  std::string query = "SELECT format($1::text";
  std::vector<Param> params{pattern};
  for (const std::string &name : names) {
    params.emplace_back(name);
    query += ", $" + std::to_string(params.size()) + "::text";
  }
  const std::string statement = Cell(store.Run(query + ")", params, deadline));
  if (statement.empty())
    throw StoreError("the server did not quote the names of a statement", false);
  store.Run(statement, {}, deadline);
}

Access PostgresAccess(Store &store, Deadline deadline) {
  const std::vector<Row> you = store.Run(kYou, {}, deadline);
  if (you.size() != 1 || you[0].size() != 5)
    throw StoreError("the journal's records are not in the schema the connection reaches", false);
  Access access;
  access.you = Cell(you, 0);
  access.youCouldRewrite = True(you, 1);
  access.owner = Cell(you, 2);
  access.ownerLogsIn = True(you, 3);
  access.refusesChanges = Cell(you, 4) == "2";
  const Param limit[] = {static_cast<std::int64_t>(kMaxRoles)};
  access.appenders = Names(store.Run(kAppenders, limit, deadline));
  access.rewriters = Names(store.Run(kRewriters, limit, deadline));
  return access;
}

} // namespace

Result<Access> Journal::WhoWrites() {
  if (!m_postgres) // PrepareFile opens only a file of the user's
    return {Access{m_user, true, {}, false, false, {}, {}}, {}};
  return Within<Access>(PostgresAccess);
}

Result<Access> Journal::SetUp() {
  if (!m_postgres)
    return {std::nullopt, Where() + " needs no setup: it is a file of yours alone; setup is for a team's PostgreSQL "
                                    "journal"};
  return Within<Access>([&](Store &store, Deadline deadline) {
    Access access;
    // The administrator is made a member of kOwnerRole for good, to bring
    // the schema up to date later; and, for the while, of each role that
    // owns the journal's tables now (a technician, when the journal was
    // made on first use): ALTER and OWNER TO take both.
    std::vector<std::string> lent;
    store.Transaction(
        [&] {
          const std::vector<Row> admin =
              store.Run("SELECT current_user, rolsuper OR rolcreaterole FROM pg_roles WHERE rolname = current_user",
                        {}, deadline);
          if (!True(admin, 1))
            throw StoreError(Where() + ": setup needs a role that may create roles (CREATEROLE); " +
                                 Cell(admin) + " may not",
                             false);
          for (const std::string_view role : {kOwnerRole, kTechniciansRole}) {
            const Param name[] = {std::string(role)};
            if (store.Run("SELECT 1 FROM pg_roles WHERE rolname = $1", name, deadline).empty())
              RunFormatted(store, "CREATE ROLE %I NOLOGIN", {std::string(role)}, deadline);
          }
          RunFormatted(store, "ALTER ROLE %I NOLOGIN", {std::string(kOwnerRole)}, deadline);
          std::vector<std::string> owners = Names(store.Run(kOwners, {}, deadline));
          owners.emplace_back(kOwnerRole);
          for (const std::string &owner : owners) {
            const Param name[] = {owner};
            if (!True(store.Run("SELECT pg_has_role(current_user, $1, 'MEMBER')", name, deadline))) {
              RunFormatted(store, "GRANT %I TO CURRENT_USER", {owner}, deadline);
              if (owner != kOwnerRole)
                lent.push_back(owner);
            }
          }
        },
        deadline);
    store.Migrate(schema::Migrations(), deadline, std::max(deadline, Steady::now() + kMigrationBound));
    store.Transaction(
        [&] {
          const std::string schema = Cell(store.Run("SELECT current_schema()", {}, deadline));
          const std::string owner(kOwnerRole), technicians(kTechniciansRole);
          RunFormatted(store, "GRANT USAGE, CREATE ON SCHEMA %I TO %I", {schema, owner}, deadline);
          RunFormatted(store, "GRANT USAGE ON SCHEMA %I TO %I", {schema, technicians}, deadline);
          for (const auto &[kind, object] : kObjects)
            RunFormatted(store, "ALTER " + std::string(kind) + " " + std::string(object) + " OWNER TO %I", {owner},
                         deadline);
          store.Run("REVOKE ALL ON records, journal_schema, chain_start, entries FROM PUBLIC", {}, deadline);
          RunFormatted(store, "GRANT SELECT, INSERT ON records TO %I", {technicians}, deadline);
          RunFormatted(store, "GRANT SELECT ON journal_schema, chain_start, entries TO %I", {technicians}, deadline);
          for (const std::string &role : lent)
            RunFormatted(store, "REVOKE %I FROM CURRENT_USER", {role}, deadline);
          access = PostgresAccess(store, deadline);
        },
        deadline);
    return access;
  });
}

Result<bool> Journal::Grant(std::string_view role) {
  if (!m_postgres)
    return {std::nullopt, Where() + " has no roles: it is a file of yours alone"};
  if (role.empty() || role.size() > kMaxName || role.find('\0') != std::string_view::npos)
    return {std::nullopt, "a role's name is 1 to " + std::to_string(kMaxName) + " bytes, without NUL"};
  return Within<bool>([&](Store &store, Deadline deadline) {
    bool granted = false;
    store.Transaction(
        [&] {
          const Param names[] = {std::string(role), std::string(kTechniciansRole)};
          const std::vector<Row> known = store.Run(
              "SELECT EXISTS (SELECT FROM pg_roles WHERE rolname = $1), EXISTS (SELECT FROM pg_roles WHERE rolname = $2)",
              names, deadline);
          if (!True(known, 1))
            throw StoreError(Where() + " is not set up: zemo-ctl journal setup makes " +
                                 std::string(kTechniciansRole) + " first",
                             false);
          if (!True(known, 0))
            throw StoreError(Where() + ": no role " + std::string(role) +
                                 " on the server: create the technician's login role first",
                             false);
          if (True(store.Run("SELECT pg_has_role($1, $2, 'MEMBER')", names, deadline)))
            return;
          RunFormatted(store, "GRANT %I TO %I", {std::string(kTechniciansRole), std::string(role)}, deadline);
          granted = true;
        },
        deadline);
    return granted;
  });
}

} // namespace zemo::journal
