/*
 * Gives each test an unused journal location and a raw connection to the same store, branching on
 * the store's kind. The raw statements go through Exec, which keeps its connection in m_raw, so a
 * lock taken by one call lasts until a later call rolls it back.
 */
#include "store_fixture.h"

#include <sqlite3.h>

#include <stdexcept>

namespace zemo::journal::test {

std::vector<StoreKind> StoresToTest() {
  if (postgres::TestServer().empty())
    return {StoreKind::Sqlite};
  // SQLite stays first: Servers() skips the first element to get the servers.
  return {StoreKind::Sqlite, StoreKind::Postgres};
}

std::string StoreName(StoreKind kind) { return kind == StoreKind::Sqlite ? "SQLite" : "PostgreSQL"; }

FreshStore::FreshStore(StoreKind kind) : m_kind(kind) {
  m_location = kind == StoreKind::Sqlite ? m_folder.path() + "/journal.sqlite3" : postgres::MakeSchema(m_schema);
}

FreshStore::~FreshStore() {
  // The body runs before m_folder is destroyed, so the file is closed before its folder goes;
  // closing a null handle does nothing.
  if (m_kind == StoreKind::Sqlite)
    sqlite3_close_v2(static_cast<sqlite3 *>(m_raw));
  else
    postgres::DropSchema(m_raw, m_schema);
}

void FreshStore::Exec(const std::string &sql) {
  if (m_kind == StoreKind::Postgres)
    return postgres::Exec(m_raw, m_location, sql);
  if (!m_raw) {
    sqlite3 *db = nullptr;
    sqlite3_open(m_location.c_str(), &db);
    m_raw = db;
  }
  if (sqlite3_exec(static_cast<sqlite3 *>(m_raw), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(static_cast<sqlite3 *>(m_raw)));
}

std::string FreshStore::PastTriggers(const std::string &sql) const {
  if (m_kind == StoreKind::Sqlite)
    return sql;
  // ALWAYS makes the trigger fire even in a session with the replica role, which a plain ENABLE
  // would not.
  return "ALTER TABLE records DISABLE TRIGGER records_unchanged; " + sql +
         "; ALTER TABLE records ENABLE ALWAYS TRIGGER records_unchanged";
}

void FreshStore::SetSchemaVersion(int version) {
  const std::string number = std::to_string(version);
  Exec(m_kind == StoreKind::Sqlite ? "PRAGMA user_version = " + number
                                  : "UPDATE journal_schema SET version = " + number);
}

void FreshStore::HoldWriteLock() {
  if (m_kind == StoreKind::Sqlite) {
    // IMMEDIATE takes the write lock now; a plain BEGIN would wait for the first write.
    Exec("BEGIN IMMEDIATE");
  } else {
    Exec("BEGIN");
    Exec("LOCK TABLE records IN EXCLUSIVE MODE"); // readers pass, writers wait
  }
}

// Needs HoldWriteLock() first: SQLite fails a ROLLBACK outside a transaction, and Exec then
// throws.
void FreshStore::Release() { Exec("ROLLBACK"); }

} // namespace zemo::journal::test
