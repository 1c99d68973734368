// zemo-ctl read of one adapter with its journal, beside the same read with
// the journal off: what the journal costs a technician's read, process start
// to exit (binding libQZUSB.so, opening the adapter and letting its line
// settle, the 19 queries, the record, closing), against a zemo-sim adapter
// that answers at once, in a device directory of its own. The journal is an
// SQLite file of the run's own and, given a server (ZEMO_TEST_POSTGRES, as
// tests/journal/with_postgres.sh sets it), a PostgreSQL database.
//
// One repetition is one pair: the read with the journal and the read with it
// off, one right after the other (which one first alternates), so that both
// meet the machine as it is then; the pair's ratio is a counter, whose
// median and spread zemo-bench reports (ComparePaired). Each repetition also
// runs both once more for their peak resident memory (sampled, so not
// timed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "sim_process.h"

namespace zemo::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The adapter and the SQLite journal, for the run: the simulator stops and
// the folder goes at exit.
class ReadRig {
public:
  ReadRig() {
    char pattern[] = "/tmp/zemo-bench-read-XXXXXX";
    if (!mkdtemp(pattern))
      return;
    m_dir = pattern;
    m_sim = std::make_unique<sim::SimProcess>(
        ZEMO_SIM_PATH, m_dir, std::vector<std::string>{"--name", "one", "--state", m_dir + "/state"});
  }
  ~ReadRig() {
    m_sim.reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
  ReadRig(const ReadRig &) = delete;
  ReadRig &operator=(const ReadRig &) = delete;

  bool ready() const { return m_sim && m_sim->ready(); }
  std::string journal() const { return m_dir + "/journal.sqlite3"; }
  // zemo-ctl's environment with the journal at `location`.
  std::vector<std::string> Environment(const std::string &location) const {
    return {"QZUSB_DEVICE_DIR=" + m_dir, "ZEMO_JOURNAL=" + location};
  }

private:
  std::string m_dir;
  std::unique_ptr<sim::SimProcess> m_sim;
};

ReadRig &Rig() {
  static ReadRig rig;
  return rig;
}

// One read, timed; a negative time when it did not exit 0.
double TimedRead(const std::vector<std::string> &environment) {
  const auto start = Clock::now();
  const bool read = RunCtl({"read", "one-1"}, environment);
  return read ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

// One pair per iteration, the read with the journal at `location` (empty:
// the rig's SQLite file) and the read with it off, the one off first in
// every other pair. The time is the journal's side.
void PairedRead(benchmark::State &state, const std::string &location, unsigned &turn) {
  ReadRig &rig = Rig();
  if (!rig.ready())
    return state.SkipWithError("zemo-sim did not come up");
  const std::vector<std::string> journal = rig.Environment(location.empty() ? rig.journal() : location),
                                 off = rig.Environment("off");
  if (turn == 0 && TimedRead(journal) < 0) // the journal made, outside the figures
    return state.SkipWithError("zemo-ctl read with the journal failed");
  for (auto _ : state) {
    const bool offFirst = turn++ % 2;
    const double first = TimedRead(offFirst ? off : journal), second = TimedRead(offFirst ? journal : off);
    const double measured = offFirst ? second : first, baseline = offFirst ? first : second;
    double peak = 0, offPeak = 0;
    if (measured < 0 || baseline < 0 || !RunCtl({"read", "one-1"}, journal, 0, &peak) ||
        !RunCtl({"read", "one-1"}, off, 0, &offPeak))
      return state.SkipWithError("zemo-ctl read failed");
    state.SetIterationTime(measured);
    state.counters["ratio"] = measured / baseline;
    state.counters["off_ms"] = baseline * 1000;
    state.counters["peak_MiB"] = peak;
    state.counters["off_peak_MiB"] = offPeak;
    state.counters["peak_ratio"] = peak / offPeak;
  }
}

void ReadPair(const std::string &name, const std::string &location, double target) {
  benchmark::RegisterBenchmark(name.c_str(), [location, turn = 0u](benchmark::State &state) mutable {
    PairedRead(state, location, turn);
  })->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  ComparePaired(name, "", "off_ms", "ratio", target);
  ComparePaired(name, "peak_MiB", "off_peak_MiB", "peak_ratio", 0);
}

const bool kPairs = [] {
  ReadPair("CtlReadSQLite", "", 1.02);
  if (const char *server = std::getenv("ZEMO_TEST_POSTGRES"); server && *server)
    ReadPair("CtlReadPostgreSQL", server, 1.05);
  return true;
}();

} // namespace
} // namespace zemo::bench
