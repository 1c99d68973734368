// zemo-bench: every benchmark of the tool against zemo-sim, each beside its
// raw baseline, in one run. The two sides of a pair are interleaved
// (random interleaving with repetitions), since this machine's scheduler can
// make the same loop differ several times over a few seconds; the ratio of
// their medians is printed at the end. Where a benchmark runs both sides as a
// pair in each repetition (the start-ups), the median of the pairs' ratios
// is, with its spread.
//
//   build/bin/zemo-bench [--benchmark_repetitions=N] [--benchmark_min_time=S]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <QEventLoop>
#include <QTimer>

#include "Application.h"
#include "ZEMOConf.h"
#include "bench_support.h"
#include "median.h"
#include "sim_process.h"
#include "Transport.h"

namespace zemo::bench {
namespace {

std::string g_link, g_folder;

struct Pair {
  std::string measured, baseline;
  double target; // 0: shown for information
  std::string counter; // compares this counter instead of the time
  // Paired runs (ComparePaired): the counter of the measured benchmark that
  // holds each pair's ratio; `baseline` is then a counter of it too.
  std::string ratio;
};
std::vector<Pair> &Pairs() {
  static std::vector<Pair> pairs;
  return pairs;
}

// Prints as usual and keeps the figures of every repetition: the time per
// iteration, and each counter.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred)
        continue;
      const std::string &name = run.run_name.function_name;
      Figures &time = m_figures[name];
      time.values.push_back(run.GetAdjustedRealTime());
      time.unit = benchmark::GetTimeUnitString(run.time_unit);
      for (const auto &[counter, value] : run.counters)
        m_figures[name + " " + counter].values.push_back(value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // False when a pair lacks a side (a benchmark failed or was filtered out).
  bool PrintRatios() {
    bool complete = true;
    std::printf("\n%-37s %-37s %10s %10s %7s %7s  %s\n", "measured", "baseline", "median", "baseline", "ratio",
                "target", "pairs' ratios: interquartile, least-greatest");
    for (const Pair &pair : Pairs()) {
      const std::string suffix = pair.counter.empty() ? "" : " " + pair.counter;
      const std::string measuredName = pair.measured + suffix,
                        baselineName = pair.ratio.empty() ? pair.baseline + suffix : pair.measured + " " + pair.baseline;
      Figures &measured = m_figures[measuredName];
      Figures &baseline = m_figures[baselineName];
      // A paired baseline is a counter of the measured benchmark: named by it alone.
      const std::string baselineShown = pair.ratio.empty() ? baselineName : "paired: " + pair.baseline;
      const std::vector<double> &ratios = m_figures[pair.measured + " " + pair.ratio].values;
      if (measured.values.empty() || baseline.values.empty() || (!pair.ratio.empty() && ratios.empty())) {
        complete = false;
        continue;
      }
      const double m = Median(measured.values), b = Median(baseline.values);
      char target[16] = "info", spread[64] = "unpaired: ratio of medians";
      if (pair.target > 0)
        std::snprintf(target, sizeof target, "%.2f", pair.target);
      if (!pair.ratio.empty())
        std::snprintf(spread, sizeof spread, "%zu pairs: %.2f-%.2f, %.2f-%.2f", ratios.size(), Quantile(ratios, 0.25),
                      Quantile(ratios, 0.75), Quantile(ratios, 0), Quantile(ratios, 1));
      std::printf("%-37s %-37s %8.1f%-2s %8.1f%-2s %7.2f %7s  %s\n", measuredName.c_str(), baselineShown.c_str(), m,
                  measured.unit.c_str(), b, baseline.unit.c_str(), pair.ratio.empty() ? m / b : Median(ratios),
                  target, spread);
    }
    return complete;
  }

private:
  struct Figures {
    std::vector<double> values;
    std::string unit; // the time's; counters carry theirs in their name
  };
  std::map<std::string, Figures> m_figures;
};

} // namespace

const std::string &AdapterLink() { return g_link; }
const std::string &RunFolder() { return g_folder; }

RawLine::RawLine(const std::string &link) : m_fd(open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
  termios tio{};
  if (!m_fd || tcgetattr(m_fd.get(), &tio) != 0) {
    m_fd.reset();
    return;
  }
  cfmakeraw(&tio);
  tcsetattr(m_fd.get(), TCSANOW, &tio);
  tcflush(m_fd.get(), TCIOFLUSH);
}

bool RawLine::RoundTrip(const std::string &command) {
  if (write(m_fd.get(), command.data(), command.size()) != static_cast<ssize_t>(command.size()))
    return false;
  size_t got = 0;
  for (bool complete = false; !complete;) {
    pollfd entry{m_fd.get(), POLLIN, 0};
    if (poll(&entry, 1, 1000) <= 0)
      return false;
    const ssize_t n = read(m_fd.get(), m_answer + got, sizeof m_answer - got);
    if (n <= 0)
      return false;
    complete = std::memchr(m_answer + got, ';', static_cast<size_t>(n)) != nullptr;
    got += static_cast<size_t>(n);
  }
  return true;
}

void ComparePair(const std::string &measured, const std::string &baseline, double target,
                 const std::string &counter) {
  Pairs().push_back({measured, baseline, target, counter, {}});
}

void ComparePaired(const std::string &benchmark, const std::string &measured, const std::string &baseline,
                   const std::string &ratio, double target) {
  Pairs().push_back({benchmark, baseline, target, measured, ratio});
}

} // namespace zemo::bench

int main(int argc, char **argv) {
  // Interleaved repetitions unless the command line says otherwise.
  std::vector<char *> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true", repetitions = "--benchmark_repetitions=15",
              minTime = "--benchmark_min_time=0.1";
  auto given = [&](const char *flag) {
    return std::any_of(args.begin() + 1, args.end(), [flag](const char *a) { return std::strstr(a, flag) == a; });
  };
  if (!given("--benchmark_enable_random_interleaving"))
    args.push_back(interleave.data());
  if (!given("--benchmark_repetitions"))
    args.push_back(repetitions.data());
  if (!given("--benchmark_min_time"))
    args.push_back(minTime.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());

  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  char pattern[] = "/tmp/zemo-bench-XXXXXX";
  if (!mkdtemp(pattern))
    return 1;
  const std::string dir = pattern;
  setenv("QZUSB_DEVICE_DIR", dir.c_str(), 1);
  zemo::bench::g_folder = dir;
  // The window's journal is off but where a benchmark turns it on in a file
  // of the run's: none of it goes to the user's own journal.
  setenv("ZEMO_JOURNAL", "off", 1);
  int status = 1;
  {
    zemo::sim::SimProcess sim(ZEMO_SIM_PATH, dir, {"--state", dir + "/state"});
    if (sim.ready()) {
      zemo::bench::g_link = sim.links().front();
      // The real window, holding the adapter open as the tool does; the
      // benchmarks run its own exchanges and sequences.
      TApplication application(count, args.data());
      TForm1 form;
      Form1 = &form;
      // The window connects once it has been drawn: its show handler is
      // awaited, within a bound.
      QEventLoop shown;
      QObject::connect(&form, &TForm1::ShowHandled, &shown, &QEventLoop::quit);
      QTimer::singleShot(30000, &shown, &QEventLoop::quit);
      form.show();
      shown.exec();
      if (DeviceHandle != 0) {
        zemo::bench::RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        status = reporter.PrintRatios() ? 0 : 1;
      } else {
        std::fprintf(stderr, "the window did not open the adapter\n");
      }
      Form1 = nullptr;
    } else {
      std::fprintf(stderr, "zemo-sim did not come up\n");
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}
