/*
 * Keeps a journal open beside a run's adapter work and turns what the adapters gave into its
 * records. The constructor starts the opening on a thread; whatever first needs the journal joins
 * that thread through Opened, and later callers find it done. A write passes Begin and then End,
 * tied together by the caller's Began, while a read is a single call; Finish comes last, when the
 * recording threads are through. They share one flag, m_said, which keeps a failure from being
 * told more than once. The functions at the end word changes and print for the query commands.
 */
#include "Journaling.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <vector>

#include "Signals.h"
#include "Terminal.h"
#include "zemo_version.h"

namespace journal = zemo::journal;

namespace {

// The Parameters rows that a reading asks, in reading order.
std::vector<std::uint8_t> AskedRows() {
  std::vector<std::uint8_t> rows;
  // The cast to a byte keeps the row's number only while the table has at most 256 rows.
  for (std::size_t row = 0; row < Parameters.size(); ++row)
    if (Parameters[row].query)
      rows.push_back(static_cast<std::uint8_t>(row));
  return rows;
}

journal::Verdict JournalVerdict(Verdict verdict) {
  // Mapped by name, not cast, so either enum can be reordered alone. Interrupted and a value
  // without a case both reach the last return: a new verdict needs its own case, or it is recorded
  // as Interrupted.
  switch (verdict) {
  case Verdict::Verified:
    return journal::Verdict::Verified;
  case Verdict::Differs:
    return journal::Verdict::Differs;
  case Verdict::NotConfirmed:
    return journal::Verdict::NotConfirmed;
  case Verdict::NoAnswer:
    return journal::Verdict::NoAnswer;
  case Verdict::Interrupted:
    break;
  }
  return journal::Verdict::Interrupted;
}

} // namespace

journal::Values JournalValues(const Readings &readings) {
  // Worked out on the first call; the language makes other threads that arrive meanwhile wait for
  // it.
  static const std::vector<std::uint8_t> asked = AskedRows();
  return journal::FromAnswers(readings.values, asked);
}

RunJournal::RunJournal(bool quiet, journal::Use use) : m_quiet(quiet) {
  // Captures `use` by value, since the constructor may have returned before the thread reads it.
  // The thread also keeps `this`, so the object must stay where it is. It is started in the body,
  // not the initialiser list, because m_opening is declared after m_opener and must exist before
  // it is written.
  const auto open = [this, use] { m_opening = journal::Journal::Open({"zemo-ctl", ZEMO_VERSION_TEXT}, use); };
  try {
    // Made before the run's signal watch: Ctrl-C is the watch's, not this
    // thread's to end the process by.
    m_opener = std::thread([open] {
      BlockStops();
      open();
    });
  } catch (const std::system_error &) { // no thread to be had: opened here, before the adapters
    // m_opener stays unjoinable then, so Opened and the destructor skip the join.
    open();
  }
}

RunJournal::~RunJournal() {
  // Destroying a thread still joinable would end the process, and this one writes to a member. A
  // run that never asked for the journal therefore waits here.
  if (m_opener.joinable())
    m_opener.join();
}

const journal::Opening &RunJournal::Opened() const {
  // Threads that come together are held until the first has joined and spoken, so none reads
  // m_opening while it is being written.
  std::call_once(m_waited, [this] {
    if (m_opener.joinable())
      m_opener.join();
    if (!m_quiet && !m_opening.error.empty()) {
      // Set before speaking, so that a record failing later is not told as a second failure. A
      // quiet run leaves it unset.
      m_said = true;
      Say("the journal could not be written: " + m_opening.error +
          (m_opening.journal ? "; the records wait in memory and are written when it answers" : ""));
    }
  });
  return m_opening;
}

std::string RunJournal::Why() const {
  // Meant for when get() is null, as in Queried: with an open journal the text would still claim a
  // failure.
  const journal::Opening &opening = Opened();
  return opening.off ? "the journal is off (ZEMO_JOURNAL=off)" : "the journal cannot be opened: " + opening.error;
}

std::string RunJournal::Failed(const std::string &reason) {
  // The exchange tests and sets in one step: of two threads failing together, one gets the message
  // and the other an empty string. Empty thus means nothing to say, not that the record was
  // written.
  return m_said.exchange(true) ? std::string() : "the journal could not be written: " + reason;
}

std::string RunJournal::Read(const std::string &adapter, const Readings &readings) {
  if (!get())
    return {};
  const auto recorded =
      get()->RecordRead({std::nullopt, adapter, readings.Serial(), readings.firmware.value_or(""), JournalValues(readings)});
  return recorded ? std::string() : Failed(recorded.error);
}

namespace {

// What a write's record and its outcome share.
journal::WriteEntry Entry(const std::string &adapter, const WriteRecord &record, const std::string &origin,
                          const std::optional<Restoring> &restores) {
  journal::WriteEntry entry;
  entry.adapter = adapter;
  entry.serial = record.Serial();
  // The reading before the write comes first; if it gave no firmware, the one after it is used,
  // and failing that an empty string.
  entry.firmware = record.before.firmware ? *record.before.firmware : record.after.firmware.value_or("");
  entry.before = JournalValues(record.before);
  entry.origin = origin.substr(0, journal::kMaxText); // a long path, cut
  if (restores) {
    entry.restores = restores->record;
    entry.restored = restores->restored;
  }
  return entry;
}

} // namespace

std::string RunJournal::Begin(const std::string &adapter, const WriteRecord &record, const std::string &origin,
                              const std::optional<Restoring> &restores, journal::Began &began) {
  if (!get())
    return {};
  journal::WriteEntry entry = Entry(adapter, record, origin, restores);
  // The whole plan, as nothing has been sent yet. If 3 settings are planned and the write stops
  // after 1, End's entry gives only that 1.
  entry.sent = journal::FromSettings(record.planned);
  began = get()->BeginWrite(entry);
  return began.record ? std::string() : Failed(began.record.error);
}

std::string RunJournal::End(const std::string &adapter, const WriteRecord &record, const std::string &origin,
                            const std::optional<Restoring> &restores, const std::vector<std::string> &notRestored,
                            journal::Began &began) {
  if (!get())
    return {};
  std::string said;
  // No key and no error means that Begin was never called. A Begin that failed left its error, and
  // is not tried again here.
  if (began.key.empty() && began.record.error.empty()) // ended before it began: recorded whole
    said = Begin(adapter, record, origin, restores, began);
  journal::WriteEntry entry = Entry(adapter, record, origin, restores);
  entry.sent = journal::FromSettings(record.sent);
  entry.saveAnswer = record.saved;
  entry.readBack = JournalValues(record.after);
  entry.verdict = JournalVerdict(record.verdict);
  for (const Difference &difference : record.differences)
    entry.differing.emplace_back(difference.parameter->key);
  entry.notRestored = notRestored;
  const auto recorded = get()->EndWrite(began, entry);
  // Begin's message must be kept: once it is given, Failed returns an empty string, which would
  // overwrite it.
  if (!recorded && said.empty())
    said = Failed(recorded.error);
  return said;
}

void RunJournal::Finish() {
  journal::Journal *opened = get();
  // Goes on with nothing waiting if a failure was said, so that the run can also say that the
  // journal recovered.
  if (!opened || (opened->Waiting() == 0 && !m_said))
    return;
  // Before asking what is lost, since this last try may still write it. The steady clock keeps the
  // deadline from moving when the system time is set.
  opened->Flush(std::chrono::steady_clock::now() + journal::kBound);
  if (const std::string lost = opened->NotWrittenSaid(); !lost.empty())
    Say(lost);
  else if (m_said)
    Say("the journal answered again: every record of this run is in " + opened->Where());
}

std::string ChangedWords(const journal::Record &record,
                         const std::function<std::string(const std::vector<journal::Change> &)> &list,
                         const std::string &separator) {
  std::vector<journal::Change> changed, unsure; // read back, or only sent (not known to have gone out)
  for (journal::Change &change : journal::Changed(record))
    (change.readBack ? changed : unsure).push_back(std::move(change));
  // With ", " as separator, one key read back and one only sent give ", changed SPEEDRS485 9600 ->
  // 19200, was to change ADRRS485QZ 10 -> 234". With neither, the fallback still starts with the
  // separator, so callers can append the result as it is.
  std::string words;
  if (!changed.empty())
    words += separator + "changed " + list(changed);
  if (!unsure.empty())
    words += separator + "was to change " + list(unsure);
  if (words.empty())
    words = separator + (record.verdict == journal::Verdict::OutcomeUnknown ? "nothing to change" : "nothing changed");
  return words;
}

std::string RestoredWords(std::int64_t id, journal::Restored restored) {
  const std::string number = "#" + std::to_string(id);
  return restored == journal::Restored::BeforeIt ? "before write " + number
         : restored == journal::Restored::Record ? "record " + number
                                                 : number;
}

journal::Journal &Queried(const RunJournal &opened) {
  // Waits for the opening if need be. The reference returned belongs to `opened` and must not
  // outlive it.
  if (!opened.get())
    throw WrongUse(opened.Why());
  return *opened.get();
}

void Print(const std::string &text) { std::printf("%s\n", ForOutput(STDOUT_FILENO, text).c_str()); }

void PrintJson(const nlohmann::ordered_json &object) {
  // An indent of -1 keeps the object on one line. Invalid UTF-8 in a recorded text is replaced,
  // where the default handler would throw.
  std::printf("%s\n", object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}
