#pragma once
// The journal as the window loads it: the journal library (journal/), with
// SQLite and Nettle, built into a module of its own, libzemo-journal.so,
// which the window's journal thread loads, from beside the window only and
// checked first (OwnLibrary.h), when it writes its first record (on Linux;
// see below for Windows): linked into the window, they would add to every
// start. A PostgreSQL journal's store, with libpq, is a module of the
// journal's own (PostgresModule.h), loaded only for such a journal.
//
// The module holds one table of the journal's calls, in the journal's own
// terms (Journal.h); the window calls nothing of the journal but through it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Journal.h"

struct JournalModule {
  // Journal::OpenAt: the journal, or null with the reason in `error`.
  zemo::journal::Journal *(*open)(const std::string &location, const zemo::journal::Program &program,
                                  std::string &error);
  void (*close)(zemo::journal::Journal *journal);
  zemo::journal::Result<std::int64_t> (*recordRead)(zemo::journal::Journal &journal,
                                                    const zemo::journal::ReadEntry &entry);
  zemo::journal::Began (*beginWrite)(zemo::journal::Journal &journal, const zemo::journal::WriteEntry &entry);
  zemo::journal::Result<std::int64_t> (*endWrite)(zemo::journal::Journal &journal, const zemo::journal::Began &write,
                                                  const zemo::journal::WriteEntry &entry);
  std::size_t (*flush)(zemo::journal::Journal &journal, std::chrono::steady_clock::time_point deadline);
  std::size_t (*waiting)(zemo::journal::Journal &journal);
  std::string (*notWrittenSaid)(zemo::journal::Journal &journal);
  zemo::journal::Values (*fromAnswers)(const std::array<std::optional<std::uint32_t>, Parameters.size()> &answers,
                                       std::span<const std::uint8_t> asked);
  zemo::journal::Values (*fromSettings)(const std::vector<Setting> &settings);
};

// The module's file, and the name of its table in it.
inline constexpr char kJournalModuleFile[] = "libzemo-journal.so";
inline constexpr char kJournalModuleTable[] = "zemo_journal_module";

// On Windows the journal and its table are linked into ZEMO.exe
// (ui/CMakeLists.txt), and no library is loaded: there is no libpq there.
#ifdef _WIN32
#define ZEMO_JOURNAL_TABLE
extern "C" const JournalModule zemo_journal_module;
#else
#define ZEMO_JOURNAL_TABLE __attribute__((visibility("default")))
#endif
