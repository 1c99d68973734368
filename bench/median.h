// median.h - what the stand-alone benchmarks share: the median of each
// benchmark's repetitions, kept while the console reports as usual, and
// their numeric options.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace zemo::bench {

inline double Median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The `q` quantile (0 to 1) of `values`, between the two nearest when it
// falls between them; 0 for none.
inline double Quantile(std::vector<double> values, double q) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const std::size_t below = static_cast<std::size_t>(at);
  const double above = below + 1 < values.size() ? values[below + 1] : values[below];
  return values[below] + (at - static_cast<double>(below)) * (above - values[below]);
}

// Whether `argument` is the option `name` ("--records"), as "--records=N";
// N into `value` when it is a whole number from `least` to `most`, else
// `bad` is set and the range said on standard error.
inline bool RangedOption(const char *argument, const char *name, long least, long most, long &value, bool &bad) {
  const std::size_t length = std::strlen(name);
  if (std::strncmp(argument, name, length) != 0 || argument[length] != '=')
    return false;
  char *end = nullptr;
  value = std::strtol(argument + length + 1, &end, 10);
  if (*end || value < least || value > most) {
    std::fprintf(stderr, "%s takes %ld to %ld\n", name, least, most);
    bad = true;
  }
  return true;
}

// Prints as usual and keeps the real and CPU time per iteration of every
// repetition, by benchmark and arguments ("History/100000"), and each
// counter's value of every repetition.
class MedianReporter : public benchmark::ConsoleReporter {
public:
  MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred)
        continue;
      const std::string name =
          run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
      m_real[name].push_back(run.GetAdjustedRealTime());
      m_cpu[name].push_back(run.GetAdjustedCPUTime());
      for (const auto &[counter, value] : run.counters)
        m_counters[name + " " + counter].push_back(value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The medians, in each benchmark's own time unit; 0 when it did not run.
  double Real(const std::string &name) { return Median(m_real[name]); }
  double Cpu(const std::string &name) { return Median(m_cpu[name]); }
  // The counter's value in every repetition of the benchmark `name`, and
  // its real times.
  const std::vector<double> &Counter(const std::string &name, const std::string &counter) {
    return m_counters[name + " " + counter];
  }
  const std::vector<double> &Reals(const std::string &name) { return m_real[name]; }

private:
  std::map<std::string, std::vector<double>> m_real, m_cpu, m_counters;
};

} // namespace zemo::bench
