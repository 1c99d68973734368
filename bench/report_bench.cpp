// zemo-ctl report --html over a journal of 10,000 serial numbers and
// 100,000 records (target: the page written in under 1 s), beside report
// --json of the same journal and profile: the journal read alike, a line per
// serial number in place of the page and the timelines. Each side is the
// real zemo-ctl started as a process; each repetition runs both, one right
// after the other (which first alternates), and the pairs' ratios give the
// figure with its spread.
//
// The journal, an SQLite file, is filled once through the journal itself:
// for each serial number four reads and three writes, each write two records
// (the write and its outcome), ten records; one serial number in ten last
// read with another QZ address than the profile's, one in a hundred last
// read 40 days ago, one in a hundred whose last write has no outcome (the
// reads after it got no answer; one more keeps its ten).
//
//   build/bin/zemo-bench-report [--serials=N] [--keep=DIR] [--benchmark_repetitions=9]
//
// --keep=DIR keeps the journal, the profile and the page in DIR (made if
// need be): bench/report_browser.py opens that page in Chromium.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Dictionary.h"
#include "Journal.h"
#include "bench_support.h"
#include "median.h"

namespace {

namespace journal = zemo::journal;
using namespace std::chrono_literals;

constexpr long kMinSerials = 10, kMaxSerials = 1'000'000;
constexpr double kTargetMs = 1000;
constexpr const char *kProfile = R"({"protocol": "RITENVES", "ADRRS485QZ": 234, "SPEEDRS485": 19200})";

long g_serials = 10'000;
std::string g_folder, g_page;

// A whole configuration as zemo-ctl reads it: the profile's values (the
// preset RITENVES, QZ address 234, 19200 bit/s) but the QZ address.
journal::Values Configuration(std::uint32_t address) {
  journal::Values values;
  for (const std::uint8_t row : WriteOrder) {
    const Parameter &parameter = Parameters[row];
    if (!Settable(parameter))
      continue;
    const std::string key(parameter.key);
    const std::uint32_t value = key == "ADRRS485QZ"                  ? address
                                : key.starts_with("SPEEDRS485") ? 19200u
                                : key.starts_with("SPEED")      ? 9600u
                                : key.starts_with("POLLPERIOD") ? 1000u
                                : key.starts_with("PROTOCOL")   ? 42u
                                                                 : 0u;
    values.push_back({key, value});
  }
  return values;
}

bool Fill(journal::Journal &journal) {
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  for (long n = 0; n < g_serials; ++n) {
    const auto serial = static_cast<std::uint32_t>(2'000'000 + n);
    const std::string name = "box-" + std::to_string(n % 128 + 1);
    const bool differs = n % 10 == 3, stale = n % 100 == 7, unknown = n % 100 == 42;
    auto time = now - (stale ? 40 * 24h : 2h) + std::chrono::seconds(n % 3600);
    const std::uint32_t last = differs ? 10 : 234;
    for (int step = 0; step < 7; ++step, time += 1min) {
      if (step % 2 == 0) {
        // After a write without outcome, the reads got no answer.
        const journal::Values read = unknown && step == 6 ? journal::Values{} : Configuration(step == 6 ? last : 234);
        if (!journal.RecordRead({time, name, serial, "ZEMO-2.14", read}))
          return false;
        continue;
      }
      journal::WriteEntry write;
      write.time = time;
      write.adapter = name;
      write.serial = serial;
      write.firmware = "ZEMO-2.14";
      write.before = Configuration(step == 1 ? 10 : 77);
      write.sent = {{"ADRRS485QZ", step == 5 ? 234u : 77u}};
      write.readBack = Configuration(step == 5 ? 234 : 77);
      write.saveAnswer = 1;
      write.origin = "profile truck-fleet.json";
      if (unknown && step == 5) { // killed before its outcome
        if (!journal.BeginWrite(write).record || !journal.RecordRead({time, name, serial, "ZEMO-2.14", {}}))
          return false;
      } else if (!journal.RecordWrite(write)) {
        return false;
      }
    }
  }
  return true;
}

// One pair per repetition: the page and report --json, which first
// alternating; the time is the page's.
void ReportPage(benchmark::State &state) {
  static unsigned turn = 0;
  const std::vector<std::string> environment{"ZEMO_JOURNAL=" + g_folder + "/journal.sqlite3"};
  const std::string profile = g_folder + "/truck-fleet.json";
  const auto timed = [&](const std::vector<std::string> &arguments) {
    const auto start = std::chrono::steady_clock::now();
    // Exit 3: a serial number differs from the profile.
    const bool done = zemo::bench::RunCtl(arguments, environment, 3);
    return done ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : -1.0;
  };
  for (auto _ : state) {
    const bool jsonFirst = turn++ % 2;
    double json = jsonFirst ? timed({"report", profile, "--json"}) : 0;
    const double page = timed({"report", profile, "--html", g_page});
    if (!jsonFirst)
      json = timed({"report", profile, "--json"});
    if (page < 0 || json < 0)
      return state.SkipWithError("zemo-ctl report did not end with exit 3");
    state.SetIterationTime(page);
    state.counters["json_ms"] = json * 1000;
    state.counters["ratio"] = page / json;
  }
}

bool Keep(const char *value) {
  std::error_code error;
  std::filesystem::create_directories(value, error);
  g_folder = std::filesystem::absolute(value, error).string();
  return !error;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<char *> arguments{argv[0], const_cast<char *>("--benchmark_repetitions=9")};
  for (int i = 1; i < argc; ++i) {
    if (bool bad = false; zemo::bench::RangedOption(argv[i], "--serials", kMinSerials, kMaxSerials, g_serials, bad)) {
      if (bad)
        return 2;
    } else if (std::strncmp(argv[i], "--keep=", 7) == 0) {
      if (!Keep(argv[i] + 7)) {
        std::fprintf(stderr, "cannot make %s\n", argv[i] + 7);
        return 2;
      }
    } else {
      arguments.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  const bool kept = !g_folder.empty();
  if (!kept) {
    char pattern[] = "/tmp/zemo-bench-report-XXXXXX";
    if (!mkdtemp(pattern))
      return 1;
    g_folder = pattern;
  }
  g_page = g_folder + "/fleet.html";
  std::ofstream(g_folder + "/truck-fleet.json") << kProfile;
  chmod((g_folder + "/truck-fleet.json").c_str(), 0600);
  int status = 1;
  {
    const std::string path = g_folder + "/journal.sqlite3";
    std::filesystem::remove(path);
    auto opening = journal::Journal::OpenAt(path, {"zemo-bench-report", "1"});
    std::fprintf(stderr, "filling a journal of %ld serial numbers, %ld records...\n", g_serials, g_serials * 10);
    if (!opening.journal || !Fill(*opening.journal)) {
      std::fprintf(stderr, "cannot fill the journal %s\n", opening.error.c_str());
    } else {
      opening.journal.reset();
      benchmark::RegisterBenchmark("ReportPage", ReportPage)
          ->Arg(g_serials)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      zemo::bench::MedianReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      const std::string name = "ReportPage/" + std::to_string(g_serials);
      const std::vector<double> &ratios = reporter.Counter(name, "ratio");
      if (ratios.empty()) {
        std::fprintf(stderr, "ReportPage gave no figure\n");
      } else {
        using zemo::bench::Median, zemo::bench::Quantile;
        std::printf("\nreport --html over %ld serial numbers, %ld records: median %.0f ms (target: under %.0f ms), "
                    "%.2f MB; report --json %.0f ms\npairs' ratio %.2f, interquartile %.2f-%.2f, least-greatest "
                    "%.2f-%.2f, of %zu pairs\n",
                    g_serials, g_serials * 10, reporter.Real(name), kTargetMs,
                    static_cast<double>(std::filesystem::file_size(g_page)) / 1e6,
                    Median(reporter.Counter(name, "json_ms")), Median(ratios), Quantile(ratios, 0.25),
                    Quantile(ratios, 0.75), Quantile(ratios, 0), Quantile(ratios, 1), ratios.size());
        status = 0;
      }
    }
  }
  if (!kept) {
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
  } else {
    std::printf("kept in %s: journal.sqlite3, truck-fleet.json, fleet.html\n", g_folder.c_str());
  }
  return status;
}
