// journal_records.h - the window tests' view of the journal: a journal file
// of the test's own for the window, and its records read back through the
// journal's own API.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>
#include <vector>

#include "Journal.h"

// Points the window's journal (ZEMO_JOURNAL) at an SQLite file in `dir`;
// its path. A window made afterwards records there.
inline QString UseJournalIn(const QTemporaryDir &dir) {
  const QString path = dir.filePath("journal.sqlite3");
  qputenv("ZEMO_JOURNAL", path.toLocal8Bit());
  return path;
}

// The records of the journal at `location`, newest first; none, with a
// warning, when it cannot be read.
inline std::vector<zemo::journal::Record> JournalRecords(const QString &location) {
  using namespace zemo::journal;
  Opening opening = Journal::OpenAt(location.toStdString(), Program{"window-test", "0"});
  if (!opening.journal) {
    qWarning("%s", opening.error.c_str());
    return {};
  }
  Result<std::vector<Record>> history = opening.journal->History("", kMaxHistory);
  if (!history)
    qWarning("%s", history.error.c_str());
  return history.value.value_or(std::vector<Record>{});
}

// A write's verdict as "differs ADRRS485QZ": its name, then each key that differs.
inline QString VerdictText(const zemo::journal::Record &record) {
  QStringList words{QString::fromStdString(std::string(zemo::journal::VerdictName(record.verdict)))};
  for (const std::string &key : record.differing)
    words << QString::fromStdString(key);
  return words.join(' ');
}
