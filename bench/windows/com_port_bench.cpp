// com_port_bench - one exchange through our QZUSB.dll beside a raw round trip
// on the same COM port, interleaved, under Wine against zemo-sim:
//   with_sim.sh ... -- wine64 com_port_bench.exe [ROUNDS]
// (tests/com_port/with_sim.sh names the port in QZUSB_PORTS). The raw side
// writes the command and reads until the ";" with the port's own time-outs,
// on a second handle to the port. Prints the median of each and their ratio.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Transport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kCommand[] = "SNUMBER=?;";
constexpr int kMaxRounds = 100000;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Writes the command and reads until the answer's ";", within 500 ms.
bool RawRoundTrip(HANDLE port) {
  DWORD n = 0;
  if (!WriteFile(port, kCommand, sizeof kCommand - 1, &n, nullptr) || n != sizeof kCommand - 1) return false;
  char answer[4096];
  std::size_t total = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < deadline && total < sizeof answer) {
    if (!ReadFile(port, answer + total, static_cast<DWORD>(sizeof answer - total), &n, nullptr)) return false;
    total += n;
    if (std::memchr(answer, ';', total)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, kMaxRounds) : 200;
  const char* port_name = std::getenv("QZUSB_PORTS");
  if (!port_name) {
    std::fprintf(stderr, "QZUSB_PORTS names no port\n");
    return 2;
  }
  // QZUSB.dll beside the program, bound as the tool binds it.
  if (!BindTransportLibrary()) {
    std::fprintf(stderr, "no QZUSB.dll with the eight entry points beside the program\n");
    return 2;
  }
  const auto open = Transport.WQ_OpenDevice;
  const auto write = Transport.WQ_Write;
  const auto read = Transport.WQ_ReadNotTimeOut;
  uint32_t handle = 0;
  if (open(QZUSB_DEVICE_TYPE, port_name, &handle) != QZUSB_OK) {
    std::fprintf(stderr, "cannot open %s through QZUSB.dll\n", port_name);
    return 2;
  }
  // Wine lets a second handle open the port that the library holds.
  const std::string path = std::string("\\\\.\\") + port_name;
  const HANDLE raw = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  COMMTIMEOUTS timeouts{1, 0, 500, 0, 500};
  if (raw == INVALID_HANDLE_VALUE || !SetCommTimeouts(raw, &timeouts)) {
    std::fprintf(stderr, "cannot open %s directly\n", path.c_str());
    return 2;
  }

  std::vector<double> library_ms, raw_ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    uint32_t written = 0, received = 0;
    char answer[4096];
    write(handle, kCommand, sizeof kCommand - 1, &written);
    if (read(handle, answer, sizeof answer, &received) != QZUSB_OK || !std::memchr(answer, ';', received)) {
      std::fprintf(stderr, "exchange %d through QZUSB.dll failed\n", i);
      return 1;
    }
    library_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    if (!RawRoundTrip(raw)) {
      std::fprintf(stderr, "raw round trip %d failed\n", i);
      return 1;
    }
    raw_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double library = Median(library_ms), direct = Median(raw_ms);
  std::printf("%d rounds, interleaved: exchange through QZUSB.dll median %.3f ms, raw COM round trip median "
              "%.3f ms, ratio %.2f\n", rounds, library, direct, library / direct);
  return 0;
}
