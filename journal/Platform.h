#pragma once
// What the journal needs of the operating system, one file per system
// (PlatformPosix.cpp, PlatformWin32.cpp); the rest of the journal is
// portable. Paths and names are UTF-8.

#include <array>
#include <string>
#include <string_view>

#include "Store.h"

namespace zemo::journal::platform {

// The SQLite journal's default path ($XDG_DATA_HOME/zemo/journal.sqlite3, else
// ~/.local/share/zemo/journal.sqlite3; on Windows
// %LOCALAPPDATA%\ZEMO\journal.sqlite3); empty when no absolute folder is
// given.
std::string DefaultPath();

// The environment variable `name`; empty when unset.
std::string Variable(const char *name);

// This machine's name, and the name of the user running the program.
std::string HostName();
std::string UserName();

// Makes the folder of the absolute path `path` when missing (each missing
// folder only its owner may enter: on Windows, its owner, SYSTEM and the
// Administrators), then says why that file cannot be a
// journal, naming the path at fault; empty when it can. The file need not
// exist yet. `openAs` is then the path to open it by: on POSIX, with the
// links above its folder (each the user's or root's) resolved, as SQLite
// refuses a path with a link anywhere in it.
std::string PrepareFile(const std::string &path, std::string &openAs);

// The SHA-256 digest of `bytes`, from the system's library (Nettle; on
// Windows, CNG's bcrypt.dll). Throws std::runtime_error when it gives none.
std::array<unsigned char, 32> Sha256(std::string_view bytes);

} // namespace zemo::journal::platform
