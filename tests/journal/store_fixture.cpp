#include "store_fixture.h"

#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace zemo::journal::test {
namespace {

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

} // namespace

std::vector<StoreKind> StoresToTest() {
  if (TestServer().empty())
    return {StoreKind::Sqlite};
  return {StoreKind::Sqlite, StoreKind::Postgres};
}

std::string StoreName(StoreKind kind) { return kind == StoreKind::Sqlite ? "SQLite" : "PostgreSQL"; }

TempFolder::TempFolder() {
  char pattern[] = "/tmp/zemo-journal-test-XXXXXX";
  if (!mkdtemp(pattern))
    throw std::runtime_error("cannot make a temporary folder");
  m_path = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

FreshStore::FreshStore(StoreKind kind) : m_kind(kind) {
  if (kind == StoreKind::Sqlite) {
    m_location = m_folder.path() + "/journal.sqlite3";
    return;
  }
  static std::atomic<int> count{0};
  m_schema = "journal_test_" + std::to_string(getpid()) + "_" + std::to_string(++count);
  AdminExec("CREATE SCHEMA " + m_schema);
  m_location = TestServer() + " options='-c search_path=" + m_schema + "'";
}

FreshStore::~FreshStore() {
  if (m_kind == StoreKind::Sqlite) {
    sqlite3_close_v2(static_cast<sqlite3 *>(m_raw));
    return;
  }
  PQfinish(static_cast<PGconn *>(m_raw));
  try {
    AdminExec("DROP SCHEMA " + m_schema + " CASCADE");
  } catch (const std::exception &error) {
    std::fprintf(stderr, "%s\n", error.what());
  }
}

void FreshStore::Raw(const std::string &sql) {
  if (m_kind == StoreKind::Sqlite) {
    if (!m_raw) {
      sqlite3 *db = nullptr;
      sqlite3_open(m_location.c_str(), &db);
      m_raw = db;
    }
    if (sqlite3_exec(static_cast<sqlite3 *>(m_raw), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(static_cast<sqlite3 *>(m_raw)));
    return;
  }
  if (!m_raw)
    m_raw = PQconnectdb(m_location.c_str());
  PGresult *result = PQexec(static_cast<PGconn *>(m_raw), sql.c_str());
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  PQclear(result);
  if (!ok)
    throw std::runtime_error(sql + ": " + PQerrorMessage(static_cast<PGconn *>(m_raw)));
}

void FreshStore::SetSchemaVersion(int version) {
  const std::string number = std::to_string(version);
  Raw(m_kind == StoreKind::Sqlite ? "PRAGMA user_version = " + number
                                  : "UPDATE journal_schema SET version = " + number);
}

void FreshStore::HoldWriteLock() {
  if (m_kind == StoreKind::Sqlite) {
    Raw("BEGIN IMMEDIATE");
  } else {
    Raw("BEGIN");
    Raw("LOCK TABLE records IN EXCLUSIVE MODE"); // readers pass, writers wait
  }
}

void FreshStore::Release() { Raw("ROLLBACK"); }

pid_t Spawn(const std::function<int()> &body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int status = 1;
    try {
      status = body();
    } catch (const std::exception &error) {
      std::fprintf(stderr, "child: %s\n", error.what());
    }
    std::fflush(nullptr);
    _exit(status);
  }
  return pid;
}

int WaitFor(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (ended < 0)
      return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

} // namespace zemo::journal::test
