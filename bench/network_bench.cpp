// Adapters behind Debian's ser2net on 127.0.0.1, serving zemo-sim:
//  - one exchange through libQZUSB.so to a network adapter (RFC 2217, and
//    raw TCP), beside a raw TCP round trip (a socket of the benchmark's own,
//    the command written and the answer read to its ";") through the same
//    ser2net port;
//  - opening a network adapter (and closing it), plain RFC 2217 and over
//    TLS, beside a bare TCP connection to the same port, for information:
//    the target is the opening's own time, under 20 ms.
// zemo-ctl write --all over network adapters is in ctl_bench.cpp.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "DeviceConnection.h"
#include "Exchange.h"
#include "Transport.h"
#include "bench_support.h"
#include "serial_server.h"
#include "sim_process.h"

namespace zemo::bench {
namespace {

// Three adapters, each behind a ser2net port of its own: RFC 2217, raw TCP,
// RFC 2217 over TLS; listed for the library as net-rfc2217, net-tcp and
// net-tls.
class Served {
public:
  Served() {
    m_folder = RunFolder() + "/network";
    std::filesystem::create_directories(m_folder + "/devices");
    chmod((m_folder + "/devices").c_str(), 0700);
    m_certificates = sim::MakeCertificates(m_folder);
    m_sim = std::make_unique<sim::SimProcess>(
        ZEMO_SIM_PATH, m_folder + "/devices",
        std::vector<std::string>{"--name", "net", "--count", "3", "--state", m_folder + "/state"}, 3);
    if (!m_certificates.ok || !m_sim->ready()) {
      m_why = !m_certificates.ok ? "openssl could not make the certificates" : "zemo-sim did not come up";
      return;
    }
    std::vector<sim::ServedPort> ports;
    const char *layers[] = {"telnet(rfc2217)", "",
                            nullptr}; // the third: TLS, with the certificates made above
    for (int i = 0; i < 3; ++i)
      ports.push_back({layers[i] ? layers[i]
                                 : "telnet(rfc2217),ssl(key=" + m_certificates.key + ",cert=" + m_certificates.cert + ")",
                       std::filesystem::canonical(m_sim->links()[i])});
    m_server = std::make_unique<sim::SerialServer>(m_folder, ports);
    if (!m_server->ready()) {
      m_why = "ser2net did not come up: " + m_server->output();
      return;
    }
    const std::string list = m_folder + "/network-adapters";
    std::ofstream(list) << "net-rfc2217 rfc2217://127.0.0.1:" << m_server->port(0) << "\n"
                        << "net-tcp tcp://127.0.0.1:" << m_server->port(1) << "\n"
                        << "net-tls rfc2217+tls://127.0.0.1:" << m_server->port(2) << " ca=" << m_certificates.ca
                        << "\n";
    chmod(list.c_str(), 0600);
    setenv("QZUSB_NETWORK_ADAPTERS", list.c_str(), 1);
    m_ready = true;
  }
  bool ready() const { return m_ready; }
  const std::string &why() const { return m_why; }
  std::uint16_t port(std::size_t index) const { return m_server->port(index); }

private:
  std::string m_folder;
  sim::Certificates m_certificates;
  std::unique_ptr<sim::SimProcess> m_sim;
  std::unique_ptr<sim::SerialServer> m_server;
  bool m_ready = false;
  std::string m_why;
};

const Served &TheServer() {
  static Served served;
  return served;
}

// A TCP connection of the benchmark's own to 127.0.0.1:`port`.
qzusb::UniqueFd Connect(std::uint16_t port) {
  qzusb::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const int on = 1;
  if (!fd || connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    return {};
  return fd;
}

// The command written, its answer read to the ";" (what a telnet port says
// of its options first is read over).
bool RawTcpRoundTrip(int fd, const std::string &command) {
  if (write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
    return false;
  char answer[4096];
  for (ssize_t n; (n = read(fd, answer, sizeof answer)) > 0;)
    if (std::memchr(answer, ';', static_cast<std::size_t>(n)))
      return true;
  return false;
}

void RawTcp(benchmark::State &state, std::size_t port) {
  if (!TheServer().ready())
    return state.SkipWithError(TheServer().why().c_str());
  const qzusb::UniqueFd fd = Connect(TheServer().port(port));
  if (!fd)
    return state.SkipWithError("cannot connect");
  for (auto _ : state)
    if (!RawTcpRoundTrip(fd.get(), "SNUMBER=?;"))
      return state.SkipWithError("no answer");
}

void NetworkExchange(benchmark::State &state, const char *name) {
  std::uint32_t handle = 0;
  if (!TheServer().ready())
    return state.SkipWithError(TheServer().why().c_str());
  if (OpenAdapter(name, handle) != QZUSB_OK)
    return state.SkipWithError("cannot open the network adapter");
  Exchange(handle, "SNUMBER=?;"); // the first transfer waits for the line to be quiet
  for (auto _ : state)
    if (Exchange(handle, "SNUMBER=?;").empty())
      return state.SkipWithError("no answer");
  Transport.WQ_CloseDevice(&handle);
}

// ser2net takes a while to close its serial device after a session (each
// closing waits for the line to drain): each opening waits for that, untimed.
constexpr auto kServerTurnover = std::chrono::milliseconds(150);

void NetworkOpen(benchmark::State &state, const char *name) {
  if (!TheServer().ready())
    return state.SkipWithError(TheServer().why().c_str());
  for (auto _ : state) {
    std::uint32_t handle = 0;
    if (OpenAdapter(name, handle) != QZUSB_OK)
      return state.SkipWithError("cannot open the network adapter");
    state.PauseTiming();
    Transport.WQ_CloseDevice(&handle);
    std::this_thread::sleep_for(kServerTurnover);
    state.ResumeTiming();
  }
}

void TcpConnect(benchmark::State &state) {
  if (!TheServer().ready())
    return state.SkipWithError(TheServer().why().c_str());
  for (auto _ : state) {
    qzusb::UniqueFd connected = Connect(TheServer().port(0));
    if (!connected)
      return state.SkipWithError("cannot connect");
    state.PauseTiming();
    connected.reset();
    std::this_thread::sleep_for(kServerTurnover);
    state.ResumeTiming();
  }
}

// What libgensio would cost every program that binds libQZUSB.so, were the
// library linked with it rather than loading it at the first network
// adapter's opening: zemo-ctl list (process start, binding, listing the one
// local adapter of an empty box) with libgensio and libcrypto loaded at
// start (LD_PRELOAD, as linking them would), beside zemo-ctl list as built.
void CtlList(benchmark::State &state, bool gensioLoaded) {
  if (!TheServer().ready())
    return state.SkipWithError(TheServer().why().c_str());
  std::vector<std::string> environment{"QZUSB_DEVICE_DIR=" + RunFolder() + "/network/devices",
                                       "QZUSB_NETWORK_ADAPTERS=/nonexistent"};
  if (gensioLoaded)
    environment.push_back("LD_PRELOAD=libgensio.so.4 libcrypto.so.3");
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer's runtime would refuse to come after what is preloaded.
  const char *options = getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=verify_asan_link_order=0:") + (options ? options : ""));
#endif
  for (auto _ : state)
    if (!RunCtl({"list"}, environment))
      return state.SkipWithError("zemo-ctl list failed");
}

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("CtlList", CtlList, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("CtlListGensioLinked", CtlList, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
  ComparePair("CtlListGensioLinked", "CtlList", 0);
  benchmark::RegisterBenchmark("RawTcpRoundTripRfc2217Port", RawTcp, 0)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("NetExchangeRfc2217", NetworkExchange, "net-rfc2217")->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("RawTcpRoundTripTcpPort", RawTcp, 1)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("NetExchangeTcp", NetworkExchange, "net-tcp")->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("TcpConnect", TcpConnect)->Unit(benchmark::kMicrosecond)->Iterations(10)->UseRealTime();
  benchmark::RegisterBenchmark("NetOpenRfc2217", NetworkOpen, "net-rfc2217")
      ->Unit(benchmark::kMicrosecond)->Iterations(10)->UseRealTime();
  benchmark::RegisterBenchmark("NetOpenRfc2217Tls", NetworkOpen, "net-tls")
      ->Unit(benchmark::kMicrosecond)->Iterations(10)->UseRealTime();
  ComparePair("NetExchangeRfc2217", "RawTcpRoundTripRfc2217Port", 1.2);
  ComparePair("NetExchangeTcp", "RawTcpRoundTripTcpPort", 1.2);
  ComparePair("NetOpenRfc2217", "TcpConnect", 0);
  ComparePair("NetOpenRfc2217Tls", "TcpConnect", 0);
  return true;
}();

} // namespace
} // namespace zemo::bench
