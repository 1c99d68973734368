// high_water.h - the peak resident memory of a child process, as the
// benchmarks read it: its own high-water mark (VmHWM), sampled until it
// ends. Not wait4's ru_maxrss: the kernel carries the largest size of a
// process across exec, so a child spawned from a benchmark would report at
// least the benchmark's own size.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace zemo::bench {

// The high-water mark of the resident memory of process `pid`, in KiB, as
// its /proc status says it; 0 once it has none (it ended).
inline long HighWaterKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:"))
      return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Waits for `pid` to end, within `bound` (then kills it), sampling its
// high-water mark every millisecond into `peakKiB`; its wait status, or -1
// when it had to be killed.
inline int WaitSampling(pid_t pid, long &peakKiB, std::chrono::steady_clock::duration bound) {
  int status = 0;
  peakKiB = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + bound; waitpid(pid, &status, WNOHANG) == 0;) {
    peakKiB = std::max(peakKiB, HighWaterKiB(pid));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status;
}

} // namespace zemo::bench
