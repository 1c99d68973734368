// The journal tests' PostgreSQL side (store_fixture.h): the test server's
// schemas, reached past the journal with libpq.
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "store_fixture.h"

namespace zemo::journal::test::postgres {

std::string TestServer() {
  const char *conninfo = std::getenv("ZEMO_TEST_POSTGRES");
  return conninfo ? conninfo : "";
}

// The first field of the first row `sql` gives, on a connection of its own
// to the test server; empty when there is none.
std::string AdminValue(const std::string &sql) {
  PGconn *conn = PQconnectdb(TestServer().c_str());
  PGresult *result = PQstatus(conn) == CONNECTION_OK ? PQexec(conn, sql.c_str()) : nullptr;
  std::string value;
  if (result && PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0)
    value = PQgetvalue(result, 0, 0);
  PQclear(result);
  PQfinish(conn);
  return value;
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

FrozenServer::FrozenServer() {
  // The server's first process is named in its data folder; the others are
  // its children.
  std::ifstream file(AdminValue("SELECT setting FROM pg_settings WHERE name = 'data_directory'") + "/postmaster.pid");
  pid_t server = 0;
  if (!(file >> server) || server <= 0)
    throw std::runtime_error("test server: no postmaster.pid");
  m_frozen.push_back(server);
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state;
    pid_t parent = 0;
    if (stat >> pid >> name >> state >> parent && parent == server)
      m_frozen.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  for (const pid_t pid : m_frozen)
    kill(pid, SIGSTOP);
}

void FrozenServer::Thaw() {
  for (const pid_t pid : m_frozen)
    kill(pid, SIGCONT);
  m_frozen.clear();
}

bool NoOtherSession(std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (AdminValue("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'"
                    " AND pid <> pg_backend_pid()") != "0") {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

} // namespace zemo::journal::test::postgres
