// What the journal's tests share: a fresh journal location of either store,
// with a way past the journal into the store itself, and child processes
// that write to it. The system's part is in fixture_posix.cpp and
// fixture_win32.cpp; the PostgreSQL server's in postgres_fixture.cpp, and
// Windows builds have none (no_postgres_fixture.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace zemo::journal::test {

enum class StoreKind { Sqlite, Postgres };

// The stores to test: SQLite always; PostgreSQL when ZEMO_TEST_POSTGRES holds
// a connection string to a server the tests may use (with_postgres.sh starts
// one and sets it).
std::vector<StoreKind> StoresToTest();
std::string StoreName(StoreKind kind);

// Sets an environment variable (UTF-8) for the length of a test.
class ScopedEnv {
public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();

private:
  const char *m_name;
  std::optional<std::string> m_old;
};

// A folder of its own in the temporary folder, removed with all it holds.
class TempFolder {
public:
  TempFolder();
  ~TempFolder();
  const std::string &path() const { return m_path; }

private:
  std::string m_path;
};

// An empty journal location no one has opened yet: an SQLite file in a
// folder of its own, or a schema of its own in the test server.
class FreshStore {
public:
  explicit FreshStore(StoreKind kind);
  ~FreshStore();
  FreshStore(const FreshStore &) = delete;
  FreshStore &operator=(const FreshStore &) = delete;

  // As ZEMO_JOURNAL takes it.
  const std::string &location() const { return m_location; }

  // Past the journal: runs `sql` on a connection of the test's own.
  void Exec(const std::string &sql);
  // Past the journal and its triggers, as the store's superuser would, with
  // the store's own command-line tool (sqlite3, psql; on Windows, through
  // the library): runs `sql`, which changes records; throws when it fails.
  void Tamper(const std::string &sql);
  // Past the journal: marks the store's schema as made by a later version.
  void SetSchemaVersion(int version);
  // Past the journal: another writer holds the store's write lock, in a
  // transaction of its own, until Release() or the end.
  void HoldWriteLock();
  void Release();

private:
  StoreKind m_kind;
  TempFolder m_folder;
  std::string m_location, m_schema;
  // `sql` with the triggers that refuse changes off around it (PostgreSQL).
  std::string PastTriggers(const std::string &sql) const;
  void *m_raw = nullptr; // sqlite3* or PGconn*
};

#ifndef _WIN32
// Runs `command` (a program found in PATH, and its arguments) until it ends,
// killed after `bound`: its exit status (-1 when it did not end normally in
// time), with its standard output and error in `output`.
int RunProgram(const std::vector<std::string> &command, std::string &output,
               std::chrono::seconds bound = std::chrono::seconds(30));
// Runs `body` in a child process whose exit status is what it returns.
pid_t Spawn(const std::function<int()> &body);
// Waits for `pid` until `bound`; its exit status, or -1 when it did not end
// normally in time (it is then killed).
int WaitFor(pid_t pid, std::chrono::seconds bound);
#endif

// The test server's side of a PostgreSQL FreshStore.
namespace postgres {
std::string TestServer(); // ZEMO_TEST_POSTGRES; empty when unset
void AdminExec(const std::string &sql); // on a connection of its own to the test server
std::string AdminValue(const std::string &sql); // the same: the first field of its first row, or empty
std::string MakeSchema(std::string &schema); // a schema of its own; its location
void DropSchema(void *raw, const std::string &schema);
void Exec(void *&raw, const std::string &location, const std::string &sql);
#ifndef _WIN32
// The test server stopped (SIGSTOP), every process of it, as a machine that
// freezes; going on again at Thaw() or the end.
class FrozenServer {
public:
  FrozenServer();
  ~FrozenServer() { Thaw(); }
  FrozenServer(const FrozenServer &) = delete;
  FrozenServer &operator=(const FrozenServer &) = delete;
  void Thaw();

private:
  std::vector<pid_t> m_frozen;
};
// Waits until no session but the asking one is left on the test server:
// false when `bound` came first.
bool NoOtherSession(std::chrono::seconds bound);
#endif
} // namespace postgres

} // namespace zemo::journal::test
