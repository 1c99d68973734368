// One query answered by zemo-sim, measured two ways in one run:
//  - RawRoundTrip: the query written straight to the pseudo-terminal and the
//    answer read until its ";", the least any transport can cost;
//  - LibraryExchange: the same through libQZUSB.so (WQ_Write, then
//    WQ_ReadNotTimeOut), bound with dlopen as the tool binds it.
// The ratio of the two is printed at the end; the library should stay within
// 1.5 times the raw round trip.
//
//   build/bin/zemo-bench-transport [--benchmark_min_time=2]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "qzusb_api.h"
#include "sim_process.h"
#include "unique_fd.h"

namespace {

using zemo::sim::QzusbApi;
using zemo::sim::SimProcess;

constexpr char kQuery[] = "SNUMBER=?;";
constexpr uint32_t kQueryLength = sizeof kQuery - 1;
constexpr int kRawWaitMs = 1000;

std::string g_link;  // the adapter zemo-sim plays

void RawRoundTrip(benchmark::State& state) {
  qzusb::UniqueFd fd(open(g_link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  termios tio{};
  if (!fd || tcgetattr(fd.get(), &tio) != 0) return state.SkipWithError("cannot open the adapter");
  cfmakeraw(&tio);
  tcsetattr(fd.get(), TCSANOW, &tio);
  tcflush(fd.get(), TCIOFLUSH);
  char answer[256];
  for (auto _ : state) {
    if (write(fd.get(), kQuery, kQueryLength) != kQueryLength) return state.SkipWithError("write failed");
    std::size_t got = 0;
    bool complete = false;
    while (!complete) {
      pollfd entry{fd.get(), POLLIN, 0};
      if (poll(&entry, 1, kRawWaitMs) <= 0) return state.SkipWithError("no answer");
      const ssize_t n = read(fd.get(), answer + got, sizeof answer - got);
      if (n <= 0) return state.SkipWithError("read failed");
      complete = std::memchr(answer + got, ';', static_cast<std::size_t>(n)) != nullptr;
      got += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(answer);
  }
}

void LibraryExchange(benchmark::State& state) {
  static QzusbApi api(QZUSB_LIBRARY_PATH);
  if (!api.error().empty()) return state.SkipWithError(api.error().c_str());
  const std::string name = std::filesystem::path(g_link).filename();
  uint32_t handle = 0;
  if (api.WQ_OpenDevice(QZUSB_DEVICE_TYPE, name.c_str(), &handle) != QZUSB_OK) {
    return state.SkipWithError("cannot open the adapter");
  }
  api.WQ_SetTimeouts(handle, 500, 500);
  char answer[4096];
  for (auto _ : state) {
    uint32_t written = 0, received = 0;
    api.WQ_Write(handle, kQuery, kQueryLength, &written);
    api.WQ_ReadNotTimeOut(handle, answer, sizeof answer, &received);
    if (received == 0) {
      state.SkipWithError("no answer");
      break;
    }
  }
  api.WQ_CloseDevice(&handle);
}

BENCHMARK(RawRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(LibraryExchange)->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each benchmark's mean time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto& [sum, count] = m_times[run.run_name.function_name];
      sum += run.GetAdjustedRealTime();
      ++count;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatio() const {
    const auto raw = m_times.find("RawRoundTrip"), library = m_times.find("LibraryExchange");
    if (raw == m_times.end() || library == m_times.end()) return;
    const double ratio = (library->second.first / library->second.second) /
                         (raw->second.first / raw->second.second);
    std::printf("library exchange / raw round trip = %.2f (target: at most 1.50)\n", ratio);
  }

 private:
  std::map<std::string, std::pair<double, int>> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char pattern[] = "/tmp/zemo-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  setenv("QZUSB_DEVICE_DIR", dir.c_str(), 1);
  int status = 1;
  {
    SimProcess sim(ZEMO_SIM_PATH, dir, {"--state", dir + "/state"});
    if (sim.ready()) {
      g_link = sim.links().front();
      RatioReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      reporter.PrintRatio();
      status = 0;
    } else {
      std::fprintf(stderr, "zemo-sim did not come up\n");
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}
