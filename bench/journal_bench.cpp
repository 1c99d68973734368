// The journal in SQLite, as zemo-ctl's history and report and every read
// and Save use it:
//  - History: one adapter's newest 100 records (looked up, as `history
//    SERIAL` does, by name and by serial number), in a journal of N records
//    (100,000 by default; target: under 50 ms) beside one just large enough
//    to hold them (3,200: 100 for each adapter);
//  - HistoryOfAll: the newest 100 records of every adapter, in the journal of N;
//  - LastKnown: each of the 32 serials' last known configuration (`report`);
//  - RecordRead, RecordWrite: appending one record, each in a transaction of
//    its own, to the journal of N;
//  - Append: a pair each iteration, the two sides in turn first, in a journal
//    of its own: a read's record appended with the chain, as the journal
//    appends it (the write lock, the last record's hash, the record's own,
//    the insert, in one transaction), and the same record appended without
//    (one insert in a transaction of its own, as before the chain); its
//    ratio is the median of the repetitions' ratios (target: at most 1.1);
//  - Verify: the whole chain of the journal of N verified (target: under 1 s
//    at 100,000), and with --verify-records=M of a journal of M records
//    appended before the chain and chained at its migration (timed once);
//    then the peak memory of `zemo-ctl journal verify` over each journal, a
//    process of its own, which stays the same however many records.
// The journals are filled first, through the journal itself, over 32
// adapters, reads and writes in turn. Repetitions are interleaved; printed
// at the end are the medians and the ratio of the two History figures (near
// 1 when a lookup does not grow with the journal).
//
//   build/bin/zemo-bench-journal [--records=N] [--verify-records=M] [--benchmark_repetitions=9]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Dictionary.h"
#include "Journal.h"
#include "Schema.h"
#include "Store.h"
#include "bench_support.h"
#include "median.h"

namespace {

namespace journal = zemo::journal;
using journal::Journal;
using Clock = std::chrono::steady_clock;

constexpr int kAdapters = 32;
constexpr std::uint32_t kFirstSerial = 2140101;
constexpr std::size_t kHistory = 100; // the records one history shows
constexpr long kSmall = kAdapters * kHistory;
constexpr long kMinRecords = 2 * kSmall, kMaxRecords = 10'000'000;
constexpr double kTargetMs = 50;

constexpr long kMaxVerifyRecords = 10'000'000;
constexpr double kAppendTarget = 1.1, kVerifyTargetS = 1;

long g_records = 100'000, g_verifyRecords = 0;
std::unique_ptr<Journal> g_large, g_small, g_migrated;
std::unique_ptr<journal::Store> g_appended; // Append's journal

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

// A record as the journal appends it: the `n`th of kAdapters adapters, a
// read, a write or its outcome in turn.
journal::Record RecordOf(long n) {
  journal::Record record;
  const auto adapter = static_cast<std::uint32_t>(n % kAdapters);
  record.kind = n % 3 == 0 ? journal::Kind::Read : n % 3 == 1 ? journal::Kind::Write : journal::Kind::Outcome;
  record.time = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  record.host = "bench";
  record.user = "bench";
  record.program = "zemo-bench-journal";
  record.version = "1";
  record.adapter = "zemo-" + std::to_string(kFirstSerial + adapter);
  record.serial = kFirstSerial + adapter;
  record.firmware = "ZEMO-2.14";
  record.key = "bench-" + std::to_string(n);
  if (record.kind != journal::Kind::Write)
    record.configuration = Configuration(static_cast<std::uint32_t>(n));
  if (record.kind != journal::Kind::Read)
    record.sent = Configuration(static_cast<std::uint32_t>(n));
  if (record.kind == journal::Kind::Write)
    record.before = Configuration(static_cast<std::uint32_t>(n - 1));
  if (record.kind == journal::Kind::Outcome) {
    record.saveAnswer = 1;
    record.completes = "bench-" + std::to_string(n - 1);
  }
  return record;
}

// A record's insert as the journal made it before the chain: one
// statement, no write lock, no head, no hash (the columns of the journal's
// second version).
constexpr std::string_view kUnchainedInsert =
    "INSERT INTO records (kind, at_us, host, user_name, program, version, adapter, serial, firmware, "
    "configuration, answered, before_values, sent_values, save_answer, verdict, differing, origin, restores, "
    "record_key, completes, not_restored) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21) "
    "ON CONFLICT (record_key) DO NOTHING RETURNING id";
std::vector<journal::Param> Unchained(const journal::Record &record) {
  std::vector<journal::Param> params = journal::schema::Params(record, 0, "");
  params.erase(params.begin() + 6);                 // user_claimed: the column's default
  params.erase(params.begin(), params.begin() + 2); // id, prev_hash
  return params;
}

long g_appends = 0; // keys given, over every repetition

void Append(benchmark::State &state) {
  Clock::duration chained{}, unchained{};
  long n = 0;
  try {
    for (auto _ : state) {
      const journal::Deadline deadline = Clock::now() + journal::kBound;
      for (int side = 0; side < 2; ++side) {
        const bool chain = (side + n / 2) % 2 == 0; // the sides in turn first
        journal::Record record = RecordOf(0);
        record.key = "append-" + std::to_string(++g_appends);
        ++n;
        const auto start = Clock::now();
        if (chain)
          journal::schema::AppendChained(*g_appended, record, deadline);
        else
          g_appended->Run(kUnchainedInsert, Unchained(record), deadline);
        const Clock::duration took = Clock::now() - start;
        (chain ? chained : unchained) += took;
        if (chain) // the benchmark's time: the chained side's
          state.SetIterationTime(std::chrono::duration<double>(took).count());
      }
    }
  } catch (const std::exception &error) {
    return state.SkipWithError(error.what());
  }
  const auto us = [&](Clock::duration total) {
    return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(state.iterations());
  };
  state.counters["chained_us"] = us(chained);
  state.counters["unchained_us"] = us(unchained);
  state.counters["ratio"] = us(chained) / us(unchained);
}

void Verify(benchmark::State &state) {
  Journal &journal = g_migrated && state.range(0) == g_verifyRecords ? *g_migrated : *g_large;
  for (auto _ : state) {
    const auto verified = journal.Verify();
    if (!verified || verified.value->fault != journal::Verification::Fault::None)
      return state.SkipWithError(verified ? verified.value->said.c_str() : verified.error.c_str());
    state.counters["records"] = static_cast<double>(verified.value->held.records);
  }
}

// The peak resident memory, in MiB, of `zemo-ctl journal verify` run as a
// process of its own on the journal at `path`; 0 when it did not hold. Its
// own high-water mark, read until it ends (high_water.h).
double VerifyPeak(const std::string &path) {
  double peak = 0;
  return zemo::bench::RunCtl({"journal", "verify"}, {"ZEMO_JOURNAL=" + path}, 0, &peak) ? peak : 0;
}

// A journal of `count` records of the version before the chain, appended in
// one transaction, at `path`; then opened, and so chained: how long that
// took, in seconds (0: it failed).
double Migrated(const std::string &path, long count) {
  try {
    const journal::Deadline deadline = Clock::now() + std::chrono::minutes(10);
    auto store = journal::OpenSqliteStore(path, deadline);
    store->Migrate(journal::schema::Migrations().first(2), deadline, deadline);
    store->Transaction(
        [&] {
          for (long n = 0; n < count; ++n)
            store->Run(kUnchainedInsert, Unchained(RecordOf(n)), deadline);
        },
        deadline);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 0;
  }
  const auto start = Clock::now();
  journal::Opening opening = Journal::OpenAt(path, {"zemo-bench-journal", "1"});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!opening.journal || !opening.error.empty()) {
    std::fprintf(stderr, "%s\n", opening.error.c_str());
    return 0;
  }
  g_migrated = std::move(opening.journal);
  return seconds;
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
    bool bad = false;
    if (zemo::bench::RangedOption(argv[i], "--records", kMinRecords, kMaxRecords, g_records, bad) ||
        zemo::bench::RangedOption(argv[i], "--verify-records", 1, kMaxVerifyRecords, g_verifyRecords, bad)) {
      if (bad)
        return 2;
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
    auto appended = Journal::OpenAt(folder + "/append.sqlite3", program); // its schema
    std::fprintf(stderr, "filling journals of %ld and %ld records...\n", g_records, kSmall);
    double migration = 0;
    if (g_verifyRecords) {
      std::fprintf(stderr, "and one of %ld records before the chain...\n", g_verifyRecords);
      migration = Migrated(folder + "/migrated.sqlite3", g_verifyRecords);
    }
    if (!g_large || !g_small || !appended.journal) {
      std::fprintf(stderr, "%s%s%s\n", large.error.c_str(), small.error.c_str(), appended.error.c_str());
    } else if (!Fill(*g_large, g_records) || !Fill(*g_small, kSmall) || (g_verifyRecords && migration == 0)) {
      std::fprintf(stderr, "cannot fill the journals\n");
    } else {
      g_appended = journal::OpenSqliteStore(folder + "/append.sqlite3", Clock::now() + journal::kBound);
      benchmark::RegisterBenchmark("History", History)
          ->Arg(g_records)
          ->Arg(kSmall)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("HistoryOfAll", HistoryOfAll)->Arg(g_records)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("LastKnown", LastKnown)->Arg(g_records)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("RecordRead", RecordRead)->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("RecordWrite", RecordWrite)->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("Append", Append)->UseManualTime()->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("Verify", Verify)->Arg(g_records)->Unit(benchmark::kMillisecond);
      if (g_verifyRecords)
        benchmark::RegisterBenchmark("Verify", Verify)->Arg(g_verifyRecords)->Iterations(1)->Unit(benchmark::kMillisecond);
      zemo::bench::MedianReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      const std::string large = "History/" + std::to_string(g_records);
      const std::string small = "History/" + std::to_string(kSmall);
      std::printf("\nmedian History in %ld records: %.2f ms (target: under %.0f ms); in %ld: %.2f ms; ratio %.2f\n",
                  g_records, reporter.Real(large), kTargetMs, kSmall, reporter.Real(small),
                  reporter.Real(large) / reporter.Real(small));
      const std::vector<double> &ratios = reporter.Counter("Append", "ratio");
      std::printf("Append with the chain beside without, the median of %zu repetitions' ratios: %.3f (interquartile "
                  "%.3f to %.3f, least %.3f, greatest %.3f; target: at most %.1f); %.1f us beside %.1f us\n",
                  ratios.size(), zemo::bench::Median(ratios), zemo::bench::Quantile(ratios, 0.25),
                  zemo::bench::Quantile(ratios, 0.75), zemo::bench::Quantile(ratios, 0),
                  zemo::bench::Quantile(ratios, 1), kAppendTarget,
                  zemo::bench::Median(reporter.Counter("Append", "chained_us")),
                  zemo::bench::Median(reporter.Counter("Append", "unchained_us")));
      std::printf("median Verify of %ld records: %.3f s (target: under %.0f s)\n", g_records,
                  reporter.Real("Verify/" + std::to_string(g_records)) / 1000, kVerifyTargetS);
      if (g_verifyRecords)
        std::printf("median Verify of %ld records, chained at their migration (which took %.1f s): %.3f s\n",
                    g_verifyRecords, migration, reporter.Real("Verify/" + std::to_string(g_verifyRecords)) / 1000);
      std::printf("peak memory of zemo-ctl journal verify: over %ld records %.1f MiB, over %ld %.1f MiB", kSmall,
                  VerifyPeak(folder + "/small.sqlite3"), g_records, VerifyPeak(folder + "/large.sqlite3"));
      if (g_verifyRecords)
        std::printf(", over %ld %.1f MiB", g_verifyRecords, VerifyPeak(folder + "/migrated.sqlite3"));
      std::printf("\n");
      status = 0;
      for (const std::string &name : {large, small, "HistoryOfAll/" + std::to_string(g_records),
                                     "LastKnown/" + std::to_string(g_records), std::string("RecordRead"),
                                     std::string("RecordWrite"), std::string("Append"),
                                     "Verify/" + std::to_string(g_records)})
        if (reporter.Real(name) == 0) {
          std::fprintf(stderr, "%s gave no figure\n", name.c_str());
          status = 1;
        }
    }
    g_appended.reset();
    g_large.reset();
    g_small.reset();
    g_migrated.reset();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}
