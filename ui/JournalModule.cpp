// libzemo-journal.so: the journal library behind the table the window loads
// (JournalModule.h). Only the table is exported. On Windows, linked into
// ZEMO.exe.
#include "JournalModule.h"

using namespace zemo::journal;

namespace {

Journal *Open(const std::string &location, const Program &program, std::string &error) {
  Opening opening = Journal::OpenAt(location, program);
  error = opening.error;
  return opening.journal.release();
}

void Close(Journal *journal) { delete journal; }

Result<std::int64_t> RecordRead(Journal &journal, const ReadEntry &entry) { return journal.RecordRead(entry); }
Began BeginWrite(Journal &journal, const WriteEntry &entry) { return journal.BeginWrite(entry); }
Result<std::int64_t> EndWrite(Journal &journal, const Began &write, const WriteEntry &entry) {
  return journal.EndWrite(write, entry);
}
std::size_t Flush(Journal &journal, std::chrono::steady_clock::time_point deadline) { return journal.Flush(deadline); }
std::size_t Waiting(Journal &journal) { return journal.Waiting(); }
std::string NotWrittenSaid(Journal &journal) { return journal.NotWrittenSaid(); }

} // namespace

extern "C" ZEMO_JOURNAL_TABLE const JournalModule zemo_journal_module{
    Open,    Close, RecordRead,     BeginWrite, EndWrite, Flush, Waiting, NotWrittenSaid, FromAnswers,
    FromSettings};
