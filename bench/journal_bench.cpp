// The journal in SQLite, as zemo-ctl's history and report and every read
// and Save use it:
//  - History: one adapter's newest 100 records (looked up, as `history
//    SERIAL` does, by name and by serial number), in a journal of N records
//    (100,000 by default; target: under 50 ms) beside one just large enough
//    to hold them (3,200: 100 for each adapter);
//  - HistoryOfAll: the newest 100 records of every adapter, in the journal of N;
//  - LastKnown: each of the 32 serials' last known configuration (`report`);
//  - RecordRead, RecordWrite: appending one record, each in a transaction of
//    its own, to the journal of N.
// The journals are filled first, through the journal itself, over 32
// adapters, reads and writes in turn. Repetitions are interleaved; printed
// at the end are the medians and the ratio of the two History figures (near
// 1 when a lookup does not grow with the journal).
//
//   build/bin/zemo-bench-journal [--records=N] [--benchmark_repetitions=9]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Dictionary.h"
#include "Journal.h"
#include "median.h"

namespace {

using zemo::journal::Journal;

constexpr int kAdapters = 32;
constexpr std::uint32_t kFirstSerial = 2140101;
constexpr std::size_t kHistory = 100; // the records one history shows
constexpr long kSmall = kAdapters * kHistory;
constexpr long kMinRecords = 2 * kSmall, kMaxRecords = 10'000'000;
constexpr double kTargetMs = 50;

long g_records = 100'000;
std::unique_ptr<Journal> g_large, g_small;

// A whole configuration as a read gives it: every key but the serial number
// and firmware text, one shifted by `n`.
zemo::journal::Values Configuration(std::uint32_t n) {
  zemo::journal::Values values;
  for (const std::uint8_t row : ReadOrder)
    if (Settable(Parameters[row]))
      values.push_back({std::string(Parameters[row].key), Parameters[row].key == "ADRRS485QZ" ? n % 256 : 1u});
  return values;
}

// Appends `count` records over kAdapters adapters: a read, then a write.
bool Fill(Journal &journal, long count) {
  for (long n = 0; n < count; ++n) {
    const auto adapter = static_cast<std::uint32_t>(n % kAdapters);
    const std::string name = "zemo-" + std::to_string(kFirstSerial + adapter);
    bool appended = false;
    if (n / kAdapters % 2 == 0) {
      appended = journal.RecordRead({std::nullopt, name, kFirstSerial + adapter, "ZEMO-2.14",
                                     Configuration(static_cast<std::uint32_t>(n))})
                     .value.has_value();
    } else {
      zemo::journal::WriteEntry write;
      write.adapter = name;
      write.serial = kFirstSerial + adapter;
      write.firmware = "ZEMO-2.14";
      write.before = Configuration(static_cast<std::uint32_t>(n - kAdapters));
      write.sent = write.readBack = Configuration(static_cast<std::uint32_t>(n));
      write.saveAnswer = 1;
      appended = journal.RecordWrite(write).value.has_value();
    }
    if (!appended)
      return false;
  }
  return true;
}

void History(benchmark::State &state) {
  Journal &journal = state.range(0) == kSmall ? *g_small : *g_large;
  for (auto _ : state) {
    const auto history = journal.History(std::to_string(kFirstSerial + 7), kHistory);
    if (!history || history.value->size() != kHistory)
      return state.SkipWithError(history ? "too few records" : history.error.c_str());
  }
}

void HistoryOfAll(benchmark::State &state) {
  for (auto _ : state)
    if (const auto history = g_large->History("", kHistory); !history)
      return state.SkipWithError(history.error.c_str());
}

void LastKnown(benchmark::State &state) {
  for (auto _ : state) {
    const auto known = g_large->LastKnown(std::nullopt, zemo::journal::kMaxHistory);
    if (!known || known.value->size() < kAdapters) // RecordRead adds a serial of its own
      return state.SkipWithError(known ? "not every serial" : known.error.c_str());
  }
}

void RecordRead(benchmark::State &state) {
  for (auto _ : state)
    if (const auto id = g_large->RecordRead({std::nullopt, "zemo-bench", 1, "ZEMO-2.14", Configuration(0)}); !id)
      return state.SkipWithError(id.error.c_str());
}

void RecordWrite(benchmark::State &state) {
  zemo::journal::WriteEntry write;
  write.adapter = "zemo-bench";
  write.serial = 1;
  write.before = Configuration(0);
  write.sent = write.readBack = Configuration(1);
  write.saveAnswer = 1;
  for (auto _ : state)
    if (const auto id = g_large->RecordWrite(write); !id)
      return state.SkipWithError(id.error.c_str());
}

} // namespace

int main(int argc, char **argv) {
  std::vector<char *> arguments{argv[0], const_cast<char *>("--benchmark_repetitions=9"),
                                const_cast<char *>("--benchmark_enable_random_interleaving=true")};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) {
      char *end = nullptr;
      g_records = std::strtol(argv[i] + 10, &end, 10);
      if (*end || g_records < kMinRecords || g_records > kMaxRecords) {
        std::fprintf(stderr, "--records takes %ld to %ld\n", kMinRecords, kMaxRecords);
        return 2;
      }
    } else {
      arguments.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());

  char pattern[] = "/tmp/zemo-bench-journal-XXXXXX";
  if (!mkdtemp(pattern))
    return 1;
  const std::string folder = pattern;
  int status = 1;
  {
    const zemo::journal::Program program{"zemo-bench-journal", "1"};
    auto large = Journal::OpenAt(folder + "/large.sqlite3", program);
    auto small = Journal::OpenAt(folder + "/small.sqlite3", program);
    g_large = std::move(large.journal);
    g_small = std::move(small.journal);
    std::fprintf(stderr, "filling journals of %ld and %ld records...\n", g_records, kSmall);
    if (!g_large || !g_small) {
      std::fprintf(stderr, "%s%s\n", large.error.c_str(), small.error.c_str());
    } else if (!Fill(*g_large, g_records) || !Fill(*g_small, kSmall)) {
      std::fprintf(stderr, "cannot fill the journals\n");
    } else {
      benchmark::RegisterBenchmark("History", History)
          ->Arg(g_records)
          ->Arg(kSmall)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("HistoryOfAll", HistoryOfAll)->Arg(g_records)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("LastKnown", LastKnown)->Arg(g_records)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("RecordRead", RecordRead)->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("RecordWrite", RecordWrite)->Unit(benchmark::kMicrosecond);
      zemo::bench::MedianReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      const std::string large = "History/" + std::to_string(g_records);
      const std::string small = "History/" + std::to_string(kSmall);
      std::printf("\nmedian History in %ld records: %.2f ms (target: under %.0f ms); in %ld: %.2f ms; ratio %.2f\n",
                  g_records, reporter.Real(large), kTargetMs, kSmall, reporter.Real(small),
                  reporter.Real(large) / reporter.Real(small));
      status = 0;
      for (const std::string &name : {large, small, "HistoryOfAll/" + std::to_string(g_records),
                                     "LastKnown/" + std::to_string(g_records), std::string("RecordRead"),
                                     std::string("RecordWrite")})
        if (reporter.Real(name) == 0) {
          std::fprintf(stderr, "%s gave no figure\n", name.c_str());
          status = 1;
        }
    }
    g_large.reset();
    g_small.reset();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}
