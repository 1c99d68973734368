// bench_support.h - what the benchmarks share: the adapter zemo-sim plays,
// a raw line to it for the baselines, and pairs of a measured side and its
// baseline whose medians are compared at the end of a run.
#pragma once

#include <string>
#include <vector>

#include "unique_fd.h"

namespace zemo::bench {

// The pseudo-terminal of the adapter that zemo-sim plays.
const std::string &AdapterLink();

// A folder of the run's own, removed at its end.
const std::string &RunFolder();

// The least any transport can cost: commands written straight to the
// pseudo-terminal, each answer read until its ";".
class RawLine {
public:
  explicit RawLine(const std::string &link = AdapterLink()); // opens the adapter's pseudo-terminal raw
  bool ok() const { return static_cast<bool>(m_fd); }
  // One command and its answer; false when no answer came within a second.
  bool RoundTrip(const std::string &command);

private:
  qzusb::UniqueFd m_fd;
  char m_answer[4096];
};

// Runs the real zemo-ctl with `arguments` and `environment` (before the
// rest of this process's, less its QZUSB_*, ZEMO_JOURNAL and LD_PRELOAD),
// its output to /dev/null; true when it exits with `exit`. With `peakMiB`,
// its peak resident memory there, sampled while it runs (high_water.h).
bool RunCtl(const std::vector<std::string> &arguments, std::vector<std::string> environment, int exit = 0,
            double *peakMiB = nullptr);

// Reports median(measured) / median(baseline) over the repetitions, with
// the ratio it should stay within (0: for information only); of the time per
// iteration, or of the named counter.
void ComparePair(const std::string &measured, const std::string &baseline, double target,
                 const std::string &counter = {});

// Reports a benchmark each repetition of which ran its measured side and its
// baseline as a pair and counted the pair's ratio (the counter `ratio`): the
// median of those ratios, with their interquartile range and their least
// and greatest, beside the medians of the measured side (the time, or the
// counter `measured`) and of the baseline (the counter `baseline`).
void ComparePaired(const std::string &benchmark, const std::string &measured, const std::string &baseline,
                   const std::string &ratio, double target);

} // namespace zemo::bench
