// What the journal's tests share: a fresh journal location of either store,
// with a way past the journal into the store itself, and child processes
// that write to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zemo::journal::test {

enum class StoreKind { Sqlite, Postgres };

// The stores to test: SQLite always; PostgreSQL when ZEMO_TEST_POSTGRES holds
// a connection string to a server the tests may use (with_postgres.sh starts
// one and sets it).
std::vector<StoreKind> StoresToTest();
std::string StoreName(StoreKind kind);

// A folder of its own under /tmp, removed with all it holds.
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

  // Past the journal: marks the store's schema as made by a later version.
  void SetSchemaVersion(int version);
  // Past the journal: another writer holds the store's write lock, in a
  // transaction of its own, until Release() or the end.
  void HoldWriteLock();
  void Release();

private:
  void Raw(const std::string &sql); // on the connection kept for the lock

  StoreKind m_kind;
  TempFolder m_folder;
  std::string m_location, m_schema;
  void *m_raw = nullptr; // sqlite3* or PGconn*
};

// Runs `body` in a child process whose exit status is what it returns.
pid_t Spawn(const std::function<int()> &body);
// Waits for `pid` until `bound`; its exit status, or -1 when it did not end
// normally in time (it is then killed).
int WaitFor(pid_t pid, std::chrono::seconds bound);

} // namespace zemo::journal::test
