#pragma once
// The PostgreSQL store as a module of its own: libzemo-journal-pg.so holds
// PostgresStore.cpp and PostgresNaming.cpp with libpq and the libraries it
// brings, and the journal loads it (PostgresLoader.cpp) the first time a
// journal names a PostgreSQL database: a program whose journal is an SQLite
// file, or off, never loads libpq. It is looked for beside the program only
// and checked first (OwnLibrary.h); it stays loaded, since the stores it
// opens run its code. Its one export is this table.

#include <memory>
#include <string>

#include "Store.h"

struct PostgresModule {
  // OpenPostgresStore (Store.h).
  std::unique_ptr<zemo::journal::Store> (*open)(const std::string &conninfo, zemo::journal::Deadline deadline,
                                                std::string &where);
};

// The module's file, and the name of its table in it.
inline constexpr char kPostgresModuleFile[] = "libzemo-journal-pg.so";
inline constexpr char kPostgresModuleTable[] = "zemo_journal_pg_module";
