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
Result<std::int64_t> RecordWrite(Journal &journal, const WriteEntry &entry) { return journal.RecordWrite(entry); }

} // namespace

extern "C" ZEMO_JOURNAL_TABLE const JournalModule zemo_journal_module{
    Open, Close, RecordRead, RecordWrite, FromAnswers, FromSettings};
