// zemo-ctl built without the journal (a Windows build not given the SQLite
// that tools/build-sqlite-mingw makes, as the window is then built without
// one): reads and writes are not recorded, and history, restore and report
// say that this build keeps none.
#include "Commands.h"
#include "Journaling.h"

namespace {
constexpr const char *kNoJournal =
    "this build of zemo-ctl keeps no journal: history, restore, report and journal need one";
} // namespace

RunJournal::RunJournal(bool, zemo::journal::Use) {}
RunJournal::~RunJournal() = default;

std::string RunJournal::Why() const { return kNoJournal; }

std::string RunJournal::Read(const std::string &, const Readings &) { return {}; }

std::string RunJournal::Begin(const std::string &, const WriteRecord &, const std::string &,
                              const std::optional<Restoring> &, zemo::journal::Began &) {
  return {};
}

std::string RunJournal::End(const std::string &, const WriteRecord &, const std::string &,
                            const std::optional<Restoring> &, const std::vector<std::string> &,
                            zemo::journal::Began &) {
  return {};
}

void RunJournal::Finish() {}

int History(const std::optional<std::string> &, bool, std::size_t) { throw WrongUse(kNoJournal); }

int Restore(const std::string &, bool, const std::optional<std::string> &, const std::optional<std::int64_t> &, bool) {
  throw WrongUse(kNoJournal);
}

int Report(const std::optional<std::string> &, const ReportForm &) { throw WrongUse(kNoJournal); }

int JournalSetUp() { throw WrongUse(kNoJournal); }
int JournalGrant(const std::string &) { throw WrongUse(kNoJournal); }
int JournalVerify(bool) { throw WrongUse(kNoJournal); }
int JournalStatus(bool) { throw WrongUse(kNoJournal); }
