// The tool's exchanges and sequences through libQZUSB.so and the real window,
// each beside the same commands sent raw on the adapter's pseudo-terminal:
//  - one exchange (Exchange, as every sequence and the console use it);
//  - a full read (19 exchanges and the window updates);
//  - a full Save (19 set commands, a read-back of 19, the console lines);
//  - a full Save with the window's journal in SQLite, beside one with the
//    journal off. The record is written on a thread of its own, which the
//    Save does not wait for: timed as the user waits, each record written
//    beside the next Saves; and, for information, each Save timed until its
//    record is written, as if the window waited for it.
#include <benchmark/benchmark.h>

#include <QTextEdit>
#include <chrono>
#include <string>
#include <vector>

#include "Exchange.h"
#include "WindowJournal.h"
#include "ZEMOConf.h"
#include "bench_support.h"

namespace zemo::bench {
namespace {

const std::vector<std::string> kQueries{
    "SNUMBER=?;",     "FWVERSION=?;",  "SPEEDRS485=?;",      "SPEEDRS485QZ=?;",    "SPEEDRS232=?;",
    "PARITYRS485=?;", "PARITYRS232=?;", "PARITYRS485QZ=?;",  "STOPRS485=?;",       "STOPRS232=?;",
    "STOPRS485QZ=?;", "POLLPERIODRS232=?;", "POLLPERIODRS485=?;", "ACTIVEPORT=?;", "ADRRS485=?;",
    "ADRRS232=?;",    "ADRRS485QZ=?;", "FIXWEIGHTIB=?;",     "PROTOCOL485=?;"};

// What a Save of the simulator's own configuration sends, before its read-back.
const std::vector<std::string> kSetCommands{
    "SPEEDRS485=9600;",  "SPEEDRS485QZ=9600;", "SPEEDRS232=9600;", "PARITYRS485=0;", "PARITYRS232=0;",
    "PARITYRS485QZ=0;",  "STOPRS485=0;",       "STOPRS232=0;",     "STOPRS485QZ=0;", "POLLPERIODRS485=1000;",
    "POLLPERIODRS232=1000;", "ACTIVEPORT=1;",  "ADRRS485=1;",      "ADRRS232=1;",    "ADRRS485QZ=10;",
    "PROTOCOL485=3;",    "PROTOCOL232=3;",     "FIXWEIGHTIB=0;",   "SAVECFG=1;"};

void Raw(benchmark::State &state, const std::vector<std::string> &commands) {
  RawLine line;
  if (!line.ok())
    return state.SkipWithError("cannot open the adapter");
  for (auto _ : state)
    for (const std::string &command : commands)
      if (!line.RoundTrip(command))
        return state.SkipWithError("no answer");
}

void RawRoundTrip(benchmark::State &state) { Raw(state, {"SNUMBER=?;"}); }
void Raw19RoundTrips(benchmark::State &state) { Raw(state, kQueries); }
void Raw38RoundTrips(benchmark::State &state) {
  std::vector<std::string> save = kSetCommands;
  save.insert(save.end(), kQueries.begin(), kQueries.end());
  Raw(state, save);
}

void ToolExchange(benchmark::State &state) {
  for (auto _ : state)
    if (Exchange("SNUMBER=?;").empty())
      return state.SkipWithError("no answer");
}

constexpr auto kJournalBound = std::chrono::seconds(10);

void WindowRead(benchmark::State &state) {
  Form1->Journal().Relocate("off");
  for (auto _ : state)
    Form1->ReadConfiguration();
}

enum class Record { Beside, Awaited };

// Saves with the window's journal at `location`. The first Save, untimed,
// opens the journal; the records are all written by the end.
void Save(benchmark::State &state, const std::string &location, Record record) {
  Form1->Journal().Relocate(location);
  Form1->Button1Click();
  bool written = Form1->Journal().WaitIdle(kJournalBound);
  for (auto _ : state) {
    Form1->Button1Click();
    if (record == Record::Awaited)
      written = written && Form1->Journal().WaitIdle(kJournalBound);
    state.PauseTiming(); // a console that grew for the whole run would slow the next Save
    Form1->REDbg->clear();
    state.ResumeTiming();
  }
  written = written && Form1->Journal().WaitIdle(kJournalBound);
  if (!written || Form1->REDbg->toPlainText().contains(QStringLiteral("Журнал")))
    state.SkipWithError("the journal did not write every record");
}

void WindowSave(benchmark::State &state) { Save(state, "off", Record::Beside); }
void WindowSaveJournaled(benchmark::State &state) {
  Save(state, RunFolder() + "/journal.sqlite3", Record::Beside);
}
void WindowSaveJournalAwaited(benchmark::State &state) {
  Save(state, RunFolder() + "/journal.sqlite3", Record::Awaited);
}

BENCHMARK(RawRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(ToolExchange)->Unit(benchmark::kMicrosecond);
BENCHMARK(Raw19RoundTrips)->Unit(benchmark::kMicrosecond);
BENCHMARK(WindowRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(Raw38RoundTrips)->Unit(benchmark::kMicrosecond);
BENCHMARK(WindowSave)->Unit(benchmark::kMicrosecond);
BENCHMARK(WindowSaveJournaled)->Unit(benchmark::kMicrosecond);
BENCHMARK(WindowSaveJournalAwaited)->Unit(benchmark::kMicrosecond);

const bool kPairs = [] {
  ComparePair("ToolExchange", "RawRoundTrip", 1.5);
  ComparePair("WindowRead", "Raw19RoundTrips", 1.5);
  ComparePair("WindowSave", "Raw38RoundTrips", 1.5);
  ComparePair("WindowSaveJournaled", "WindowSave", 1.1);
  ComparePair("WindowSaveJournalAwaited", "WindowSave", 0);
  return true;
}();

} // namespace
} // namespace zemo::bench
