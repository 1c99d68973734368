// OpenPostgresStore through the module libzemo-journal-pg.so
// (PostgresModule.h), loaded at the first PostgreSQL journal. Where it
// cannot be loaded (a build without libpq, libpq not installed, the file
// refused), a journal that names a database is refused, saying why, never
// taken for a file: the location is not repeated, as it may hold a password.
#include <dlfcn.h>

#include <mutex>

#include "OwnLibrary.h"
#include "PostgresModule.h"
#include "Store.h"

namespace zemo::journal {
namespace {

// The module's table, loaded once; a failure is tried again at the next
// opening (libpq may have been installed meanwhile).
const PostgresModule &Module() {
  static std::mutex loading;
  static const PostgresModule *module = nullptr;
  const std::lock_guard lock(loading);
  if (module)
    return *module;
  std::string why;
  if (ModuleHandle library = LoadOwnModule(kPostgresModuleFile, why)) {
    module = static_cast<const PostgresModule *>(dlsym(library, kPostgresModuleTable));
    if (!module)
      why = std::string(kPostgresModuleFile) + " holds no PostgreSQL store"; // it stays loaded, as others do
  }
  if (!module)
    throw StoreError("PostgreSQL journal refused: its store cannot be loaded (" + why +
                         "); unset ZEMO_JOURNAL for the default file, or set it to the path of an SQLite file",
                     false);
  return *module;
}

} // namespace

std::unique_ptr<Store> OpenPostgresStore(const std::string &conninfo, Deadline deadline, std::string &where) {
  return Module().open(conninfo, deadline, where);
}

} // namespace zemo::journal
