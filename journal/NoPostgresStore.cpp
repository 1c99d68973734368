// The PostgreSQL store where this build has none (Windows: Debian has no
// libpq for MinGW). A ZEMO_JOURNAL that names a database is refused with
// that reason, never taken for a file: the location is not repeated, as it
// may hold a password.
#include "Store.h"

namespace zemo::journal {

std::unique_ptr<Store> OpenPostgresStore(const std::string &, Deadline, std::string &) {
  throw StoreError("PostgreSQL journal refused: this build keeps its journal in SQLite only; unset ZEMO_JOURNAL "
                   "for the default file, or set it to the path of an SQLite file",
                   false);
}

} // namespace zemo::journal
