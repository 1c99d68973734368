// The journal tests' PostgreSQL side (store_fixture.h): the test server's
// schemas, reached past the journal with libpq.
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "store_fixture.h"

namespace zemo::journal::test::postgres {

std::string TestServer() {
  const char *conninfo = std::getenv("ZEMO_TEST_POSTGRES");
  return conninfo ? conninfo : "";
}

// Runs `sql` on a connection of its own to the test server.
void AdminExec(const std::string &sql) {
  PGconn *conn = PQconnectdb(TestServer().c_str());
  PQsetNoticeProcessor(conn, [](void *, const char *) {}, nullptr); // "drop cascades to..."
  PGresult *result = PQstatus(conn) == CONNECTION_OK ? PQexec(conn, sql.c_str()) : nullptr;
  const bool ok = result && PQresultStatus(result) == PGRES_COMMAND_OK;
  const std::string error = PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
  if (!ok)
    throw std::runtime_error("test server: " + sql + ": " + error);
}

std::string MakeSchema(std::string &schema) {
  static std::atomic<int> count{0};
  schema = "journal_test_" + std::to_string(getpid()) + "_" + std::to_string(++count);
  AdminExec("CREATE SCHEMA " + schema);
  return TestServer() + " options='-c search_path=" + schema + "'";
}

void DropSchema(void *raw, const std::string &schema) {
  PQfinish(static_cast<PGconn *>(raw));
  try {
    AdminExec("DROP SCHEMA " + schema + " CASCADE");
  } catch (const std::exception &error) {
    std::fprintf(stderr, "%s\n", error.what());
  }
}

void Exec(void *&raw, const std::string &location, const std::string &sql) {
  if (!raw)
    raw = PQconnectdb(location.c_str());
  PGresult *result = PQexec(static_cast<PGconn *>(raw), sql.c_str());
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  PQclear(result);
  if (!ok)
    throw std::runtime_error(sql + ": " + PQerrorMessage(static_cast<PGconn *>(raw)));
}

} // namespace zemo::journal::test::postgres
