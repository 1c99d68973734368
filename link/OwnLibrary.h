#pragma once
// The tool's own libraries, loaded while it runs: the transport library and,
// on Linux, the journal's modules (the window's libzemo-journal.so, the
// PostgreSQL store's libzemo-journal-pg.so). Each stays loaded until the
// process ends. No Qt; POSIX only (OwnLibraryPosix.cpp): Windows finds
// QZUSB.dll by its own order (Transport.cpp) and links the journal in.

#include <string>

using ModuleHandle = void *;

#ifndef _WIN32
// Loads `file` (as "libQZUSB.so") beside the executable, else by the dynamic
// linker's search (LD_LIBRARY_PATH, its cache, the system directories).
// Null when there is none that loads.
ModuleHandle LoadOwnLibrary(const char *file);

// Loads the module `file` from beside the executable only, once it is seen
// to be the tool's: a regular file, no link, the user's or root's, that no
// one else may change, in a folder no one else may change. Null with the
// reason in `error`, naming the file.
ModuleHandle LoadOwnModule(const char *file, std::string &error);
#endif
