// Listing adapters when both device directories hold many entries, half of
// the second directory's names shadowed by the first's. Measured at N and at
// 2N entries a directory, in random interleaved repetitions; printed at the
// end is the ratio of the two medians, of real and of CPU time: near 2 for a
// listing that grows linearly (a little over, for the sort), near 4 for a
// quadratic one. Each link is claimed, as zemo-sim's are, so each is checked
// in full. Real time depends on the file system's caches and on what
// else the machine does; CPU time less so.
//
//   build/bin/zemo-bench-listing [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "device_dir.h"
#include "median.h"
#include "unique_fd.h"

namespace {

constexpr int kEntries = 20000;  // N, in each directory

std::map<int, std::vector<std::string>> g_directories;  // by N: the two directories

// Claims held by this process, each lock file hard-linked as the ".NAME.lock"
// of up to kLinksPerClaim links (a lock is on the file, whatever its name; a
// file system bounds the number of names of one file).
constexpr int kLinksPerClaim = 1000;
std::vector<qzusb::LinkClaim> g_claims;

// Links `name` in `dir` to `terminal`, claimed as zemo-sim claims its links.
bool LinkClaimed(const std::string& root, const std::string& dir, const std::string& name,
                 const std::string& terminal) {
  static int links = 0;
  const std::string claim = "claim-" + std::to_string(links / kLinksPerClaim);
  if (links++ % kLinksPerClaim == 0 && !g_claims.emplace_back().Take(root, claim)) return false;
  return symlink(terminal.c_str(), (dir + "/" + name).c_str()) == 0 &&
         link(qzusb::ClaimPath(root + "/" + claim).c_str(), qzusb::ClaimPath(dir + "/" + name).c_str()) == 0;
}

// Two directories of `entries` claimed links each to `terminal`; half of the
// second's names are the first's too.
std::vector<std::string> MakeDirectories(const std::string& root, int entries, const std::string& terminal) {
  const std::string first = root + "/first-" + std::to_string(entries);
  const std::string second = root + "/second-" + std::to_string(entries);
  std::filesystem::create_directory(first);
  std::filesystem::create_directory(second);
  for (int i = 0; i < entries; ++i) {
    const std::string name = "adapter-" + std::to_string(i);
    const std::string shadowed = i % 2 ? name : "other-" + std::to_string(i);
    if (!LinkClaimed(root, first, name, terminal) || !LinkClaimed(root, second, shadowed, terminal)) return {};
  }
  return {first, second};
}

void Listing(benchmark::State& state) {
  const auto& directories = g_directories[static_cast<int>(state.range(0))];
  for (auto _ : state) {
    const auto links = qzusb::ListAdapterLinks(directories);
    if (links.size() != static_cast<std::size_t>(state.range(0)) * 3 / 2) {
      state.SkipWithError("unexpected number of adapters");
      break;
    }
    benchmark::DoNotOptimize(links);
  }
}
BENCHMARK(Listing)->Arg(kEntries)->Arg(2 * kEntries)->Unit(benchmark::kMillisecond);

// The ratio of the medians at 2N and at N entries.
void PrintRatio(zemo::bench::MedianReporter& reporter) {
  const std::string n = "Listing/" + std::to_string(kEntries), twice = "Listing/" + std::to_string(2 * kEntries);
  if (reporter.Real(n) == 0 || reporter.Real(twice) == 0) return;
  std::printf("median listing time at %d / at %d entries a directory: real %.2f, CPU %.2f "
              "(2 for linear, 4 for quadratic)\n",
              2 * kEntries, kEntries, reporter.Real(twice) / reporter.Real(n), reporter.Cpu(twice) / reporter.Cpu(n));
}

}  // namespace

int main(int argc, char** argv) {
  // Interleaved repetitions unless the command line says otherwise.
  std::vector<char*> arguments{argv[0], const_cast<char*>("--benchmark_repetitions=5"),
                               const_cast<char*>("--benchmark_enable_random_interleaving=true")};
  arguments.insert(arguments.end(), argv + 1, argv + argc);
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());

  qzusb::UniqueFd terminal(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal || grantpt(terminal.get()) != 0 || unlockpt(terminal.get()) != 0) return 1;
  char pattern[] = "/tmp/zemo-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string root = pattern;
  int status = 1;
  for (const int entries : {kEntries, 2 * kEntries}) {
    g_directories[entries] = MakeDirectories(root, entries, ptsname(terminal.get()));
  }
  if (!g_directories[kEntries].empty() && !g_directories[2 * kEntries].empty()) {
    zemo::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatio(reporter);
    status = 0;
  } else {
    std::fprintf(stderr, "cannot make the device directories\n");
  }
  g_claims.clear();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
