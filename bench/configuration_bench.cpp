// The tool's exchanges and sequences through libQZUSB.so and the real window,
// each beside the same commands sent raw on the adapter's pseudo-terminal:
//  - one exchange (Exchange, as every sequence and the console use it);
//  - a full read (19 exchanges and the window updates);
//  - a full Save (19 set commands, a read-back of 19, the console lines).
#include <benchmark/benchmark.h>

#include <QTextEdit>
#include <string>
#include <vector>

#include "Exchange.h"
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

void WindowRead(benchmark::State &state) {
  for (auto _ : state)
    Form1->ReadConfiguration();
}

void WindowSave(benchmark::State &state) {
  for (auto _ : state) {
    Form1->Button1Click();
    state.PauseTiming(); // a console that grew for the whole run would slow the next Save
    Form1->REDbg->clear();
    state.ResumeTiming();
  }
}

BENCHMARK(RawRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(ToolExchange)->Unit(benchmark::kMicrosecond);
BENCHMARK(Raw19RoundTrips)->Unit(benchmark::kMicrosecond);
BENCHMARK(WindowRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(Raw38RoundTrips)->Unit(benchmark::kMicrosecond);
BENCHMARK(WindowSave)->Unit(benchmark::kMicrosecond);

const bool kPairs = [] {
  ComparePair("ToolExchange", "RawRoundTrip", 1.5);
  ComparePair("WindowRead", "Raw19RoundTrips", 1.5);
  ComparePair("WindowSave", "Raw38RoundTrips", 1.5);
  return true;
}();

} // namespace
} // namespace zemo::bench
