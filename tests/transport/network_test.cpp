// Adapters behind a serial server: libQZUSB.so against Debian's ser2net
// serving zemo-sim on 127.0.0.1, in RFC 2217, raw TCP and TLS modes, and
// against peers of the test's own for what ser2net does not do (a silent
// peer, one that closes mid-answer, one that refuses the line's settings).
// The name service is played too (getaddrinfo, which this executable
// exports ahead of the C library's): a name that does not resolve, and one
// whose look-up never ends, are asked of no server outside this machine.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <functional>
#include <thread>

#include "network_list.h"
#include "peer.h"
#include "serial_server.h"
#include "transport_fixture.h"

namespace {

// The names the played name service knows of: one it has no address for,
// one whose look-up waits until the test lets it go.
constexpr const char* kUnknownHost = "nothing.invalid";
constexpr const char* kSilentResolver = "silent-resolver.invalid";
std::mutex g_lookups;
std::condition_variable g_lookupsReleased;
bool g_released = false;

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  const bool numericOnly = hints && (hints->ai_flags & AI_NUMERICHOST) != 0;
  if (node && std::strcmp(node, kUnknownHost) == 0) return EAI_NONAME;
  if (node && std::strcmp(node, kSilentResolver) == 0) {
    if (numericOnly) return EAI_NONAME;
    std::unique_lock lock(g_lookups);
    g_lookupsReleased.wait(lock, [] { return g_released; });
    return EAI_AGAIN;
  }
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, result);
}

namespace zemo::test {
namespace {

using zemo::sim::Certificates;
using zemo::sim::SerialServer;
using zemo::sim::ServedPort;

// The 8-bit byte the console sends for "я" (Windows-1251), and telnet's
// command byte.
constexpr char kYa = '\xff';

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class Network : public Transport {
 protected:
  void SetUp() override {
    Transport::SetUp();
    if (IsSkipped()) return;
    m_list = m_data / "network-adapters";
    setenv("QZUSB_NETWORK_ADAPTERS", m_list.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", m_data.path().c_str(), 1);  // the claims' folder, the test's own
  }
  void TearDown() override {
    unsetenv("QZUSB_NETWORK_ADAPTERS");
    unsetenv("XDG_RUNTIME_DIR");
  }

  // The list of network adapters, one "NAME URL [options]" a line.
  void WriteList(const std::string& text) {
    std::ofstream(m_list) << text;
    chmod(m_list.c_str(), 0600);
  }

  // Opens the network adapter `name`; its result, and the handle in `handle`.
  int32_t Open(const std::string& name, uint32_t& handle) {
    const int32_t result = m_api.WQ_OpenDevice(kType, name.c_str(), &handle);
    if (result == QZUSB_OK) m_api.WQ_SetTimeouts(handle, 500, 500);
    return result;
  }

  std::string m_list;
};

// ---- addresses and the list, as checked before anything connects ----

TEST(NetworkAddress, OnlySchemeHostAndPortAreTaken) {
  struct Case {
    const char* url;
    const char* canonical;  // null: refused
    const char* why;        // part of what the refusal says
  };
  const Case cases[] = {
      {"rfc2217://127.0.0.1:2000", "rfc2217://127.0.0.1:2000", ""},
      {"TCP://Depot-3.Example:7001", "tcp://depot-3.example:7001", ""},
      {"rfc2217+tls://[::1]:3000", "rfc2217+tls://[::1]:3000", ""},
      {"tcp+tls://ser2net.lan:1", "tcp+tls://ser2net.lan:1", ""},
      {"rfc2217://anna@host:2000", nullptr, "user name"},
      {"rfc2217://anna:secret@host:2000", nullptr, "user name"},
      {"rfc2217://host:2000/dev/ttyS0", nullptr, "no path"},
      {"tcp://host:2000?baud=9600", nullptr, "no path"},
      {"tcp://ho%73t:2000", nullptr, "percent"},
      {"tcp://host name:2000", nullptr, "blank"},
      {"tcp://host\n:2000", nullptr, "control"},
      {"tcp://h\xc3\xb6st:2000", nullptr, "non-ASCII"},
      {"tcp://-host:2000", nullptr, "neither a host name"},
      {"tcp://host,ssl:2000", nullptr, "neither a host name"},
      {"tcp://host:0", nullptr, "1 to 65535"},
      {"tcp://host:65536", nullptr, "1 to 65535"},
      {"tcp://host:+80", nullptr, "1 to 65535"},
      {"tcp://host", nullptr, "HOST:PORT"},
      {"tcp://[::1:2000", nullptr, "brackets"},
      {"telnet://host:23", nullptr, "must begin"},
      {"/dev/ttyUSB0", nullptr, "must begin"},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto address = qzusb::ParseNetworkUrl(c.url, why);
    if (c.canonical) {
      ASSERT_TRUE(address) << c.url << ": " << why;
      EXPECT_EQ(address->Url(), c.canonical);
    } else {
      EXPECT_FALSE(address) << c.url;
      EXPECT_NE(why.find(c.why), std::string::npos) << c.url << ": " << why;
    }
  }
}

TEST(NetworkAddress, ListLinesAreCheckedWhole) {
  struct Case {
    const char* line;
    bool taken;
    const char* why;
  };
  const Case cases[] = {
      {"depot-1 rfc2217://10.1.2.3:2000", true, ""},
      {"depot-2 tcp+tls://s.lan:3000 ca=/etc/zemo/ca.pem cert=/home/a/c.pem key=/home/a/k.pem", true, ""},
      {"depot-3 tcp+tls://s.lan:3000", false, "certificate authority"},
      {"depot-4 tcp://s.lan:3000 ca=/etc/zemo/ca.pem", false, "for TLS addresses"},
      {"depot-5 tcp+tls://s.lan:3000 ca=/etc/zemo/ca.pem cert=/home/a/c.pem", false, "comes with its key"},
      {"depot-6 tcp+tls://s.lan:3000 ca=relative.pem", false, "absolute path"},
      {"depot-7 tcp+tls://s.lan:3000 ca=/etc/zemo/a,b).pem", false, "may hold only"},
      {"depot-8 tcp://s.lan:3000 baud=9600", false, "unknown or repeated"},
      {".hidden tcp://s.lan:3000", false, "NAME must be"},
      {"a-name-longer-than-21-bytes tcp://s.lan:3000", false, "NAME must be"},
      {"lonely", false, "followed by the adapter's address"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(qzusb::ParseListLine(c.line, why).has_value(), c.taken) << c.line << ": " << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.line << ": " << why;
  }
}

TEST_F(Network, ListingNamesLocalAdaptersFirstAndConnectsToNoServer) {
  auto sim = StartSim();
  Peer server;
  WriteList("# a comment\n\naa-depot tcp://127.0.0.1:" + std::to_string(server.port()) + "\nzemo-sim-1 tcp://127.0.0.1:1\n");
  // zemo-sim-1 is the local adapter's: the network line of that name is hidden.
  EXPECT_EQ(List(), (std::vector<std::string>{"zemo-sim-1", "aa-depot"}));
  EXPECT_EQ(server.Waiting(), 0);
}

TEST_F(Network, AListThatOthersMayChangeIsNotRead) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> spoil;
  };
  const Case cases[] = {
      {"writable by others", [](const std::string& list) { chmod(list.c_str(), 0666); }},
      {"a symbolic link", [this](const std::string& list) {
         rename(list.c_str(), (m_data / "real").c_str());
         symlink((m_data / "real").c_str(), list.c_str());
       }},
      {"another user's", [](const std::string& list) { ASSERT_EQ(chown(list.c_str(), kNobody, kNobody), 0); }},
  };
  for (const Case& c : cases) {
    if (geteuid() != 0 && std::string(c.what) == "another user's") continue;
    unlink(m_list.c_str());
    WriteList("depot tcp://127.0.0.1:1\n");
    ASSERT_EQ(List(), std::vector<std::string>{"depot"}) << c.what;
    c.spoil(m_list);
    EXPECT_EQ(List(), std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(qzusb::ReadNetworkList().problems.empty()) << c.what;
  }
}

// ---- real ser2net, in each mode ----

struct Mode {
  const char* name;
  const char* scheme;
  bool tls;
  const char* layers;  // ser2net's accepter before tcp; TLS's key and cert added
};
const Mode kModes[] = {
    {"Rfc2217", "rfc2217", false, "telnet(rfc2217)"},
    {"RawTcp", "tcp", false, ""},
    {"Rfc2217OverTls", "rfc2217+tls", true, "telnet(rfc2217)"},
    {"RawTcpOverTls", "tcp+tls", true, ""},
};

class ThroughSer2net : public Network, public ::testing::WithParamInterface<Mode> {
 protected:
  // zemo-sim with `arguments` served by ser2net in this mode, with the
  // server certificate `cert` for TLS, listed as "depot".
  void Serve(std::vector<std::string> arguments = {}, const std::string& cert = "server") {
    const Mode& mode = GetParam();
    if (mode.tls) {
      m_certificates = zemo::sim::MakeCertificates(m_data.path());
      ASSERT_TRUE(m_certificates.ok) << ReadFile(m_data / "openssl.log");
    }
    arguments.insert(arguments.end(), {"--log", m_data / "commands"});
    m_sim = StartSim(arguments);
    ASSERT_TRUE(m_sim->ready());
    char device[PATH_MAX];
    ASSERT_TRUE(realpath(m_sim->links()[0].c_str(), device));
    m_device = device;
    std::string layers = mode.layers;
    if (mode.tls) {
      const std::string tls = "ssl(key=" + m_data / (cert + ".key") + ",cert=" + m_data / (cert + ".crt") + ")";
      layers = layers.empty() ? tls : layers + "," + tls;
    }
    m_server = std::make_unique<SerialServer>(m_data.path(), std::vector<ServedPort>{{layers, device}});
    ASSERT_TRUE(m_server->ready()) << m_server->output();
    // The local link goes: the adapter is reached through the server alone.
    unlink(m_sim->links()[0].c_str());
    WriteList(std::string("depot ") + mode.scheme + "://127.0.0.1:" + std::to_string(m_server->port(0)) +
              (mode.tls ? " ca=" + m_certificates.ca : "") + "\n");
  }

  std::string SimLog() { return ReadFile(m_data / "commands"); }

  Certificates m_certificates;
  std::string m_device;  // the simulator's pseudo-terminal
  std::unique_ptr<SimProcess> m_sim;
  std::unique_ptr<SerialServer> m_server;
};

TEST_P(ThroughSer2net, ExchangesAsWithALocalAdapterAndTelnetsCommandByteGoesAsOne) {
  Serve({"--firmware", std::string("ZEMO-") + kYa});
  ASSERT_EQ(List(), std::vector<std::string>{"depot"});
  uint32_t handle = 0;
  ASSERT_EQ(Open("depot", handle), QZUSB_OK);
  EXPECT_EQ(Exchange(handle, "SNUMBER=?;"), "#SNUMBER=2140117;");
  EXPECT_EQ(Exchange(handle, "FWVERSION=?;"), std::string("#FWVERSION=ZEMO-") + kYa + ";");
  EXPECT_EQ(Exchange(handle, "ADRRS485QZ=77;"), "#ADRRS485QZ=77;");
  EXPECT_EQ(Exchange(handle, std::string("SNUMBER") + kYa + "=?;"), "#ERROR;");
  EXPECT_EQ(m_api.WQ_CloseDevice(&handle), QZUSB_OK);
  EXPECT_NE(SimLog().find("SNUMBER\\xff=?;\n"), std::string::npos) << SimLog();
}

TEST_P(ThroughSer2net, HeldByOneProgramItIsInUseForTheOthers) {
  Serve();
  uint32_t first = 0, second = kUntouched;
  ASSERT_EQ(Open("depot", first), QZUSB_OK);
  EXPECT_EQ(Open("depot", second), QZUSB_E_BUSY);
  EXPECT_EQ(second, kUntouched);
  EXPECT_EQ(Exchange(first, "SNUMBER=?;"), "#SNUMBER=2140117;");
  m_api.WQ_CloseDevice(&first);
  ASSERT_EQ(Open("depot", second), QZUSB_OK);
  EXPECT_EQ(Exchange(second, "SNUMBER=?;"), "#SNUMBER=2140117;");
  EXPECT_EQ(m_api.WQ_CloseDevice(&second), QZUSB_OK);
}

class Plain : public ThroughSer2net {};

// Another machine's client on 127.0.0.1:`port`, which asks the adapter its
// serial number: the connection, and in `answer` all the server said until
// the answer's end, its close, or 2 s.
qzusb::UniqueFd AskAsAnotherMachine(uint16_t port, std::string& answer) {
  qzusb::UniqueFd other(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval bound{2, 0};
  setsockopt(other.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  answer.clear();
  if (connect(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      write(other.get(), "SNUMBER=?;", 10) != 10) {
    return other;
  }
  char bytes[256];
  for (ssize_t got; answer.find(';') == std::string::npos && (got = read(other.get(), bytes, sizeof bytes)) > 0;) {
    answer.append(bytes, got);
  }
  return other;
}

// (The other machine's client here speaks no TLS: the plain modes show it.)
// Also right after a session of this machine's own there ended, when the
// library tries such a server again for a while: the other machine's hold
// is still said.
TEST_P(Plain, AServerServingAnotherMachineSaysSo) {
  Serve();
  for (const bool afterOwnSession : {false, true}) {
    SCOPED_TRACE(afterOwnSession ? "right after a session of this machine's" : "first");
    if (afterOwnSession) {
      uint32_t own = 0;
      ASSERT_EQ(Open("depot", own), QZUSB_OK);
      EXPECT_EQ(Exchange(own, "SNUMBER=?;"), "#SNUMBER=2140117;");
      m_api.WQ_CloseDevice(&own);
    }
    // Another machine's client, served (the server may still be finishing
    // with this machine's session: it connects until it is served).
    qzusb::UniqueFd other;
    std::string answer;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         answer.find("#SNUMBER=") == std::string::npos && std::chrono::steady_clock::now() < until;) {
      other = AskAsAnotherMachine(m_server->port(0), answer);
    }
    ASSERT_NE(answer.find("#SNUMBER="), std::string::npos) << answer;
    uint32_t handle = 0;
    const int32_t opened = Open("depot", handle);
    // RFC 2217 opens only once the server has negotiated; a raw TCP opening
    // that may try again hears the server first.
    if (std::string(GetParam().scheme).starts_with("rfc2217") || afterOwnSession) {
      EXPECT_EQ(opened, QZUSB_E_HELD);
      continue;
    }
    // Raw TCP opens at once; the server's refusal ends the first transfer.
    ASSERT_EQ(opened, QZUSB_OK);
    uint32_t written = 0;
    EXPECT_EQ(m_api.WQ_Write(handle, "SNUMBER=?;", 10, &written), QZUSB_E_HELD);
    EXPECT_EQ(ReadAnswer(handle), "");
    m_api.WQ_CloseDevice(&handle);
  }
}

TEST_P(ThroughSer2net, AStoppedServerEndsTheSessionAtOnce) {
  Serve();
  uint32_t handle = 0;
  ASSERT_EQ(Open("depot", handle), QZUSB_OK);
  EXPECT_EQ(Exchange(handle, "SNUMBER=?;"), "#SNUMBER=2140117;");
  m_server.reset();
  uint32_t written = 0, received = kUntouched;
  char answer[64];
  m_api.WQ_Write(handle, "SNUMBER=?;", 10, &written);
  EXPECT_EQ(m_api.WQ_ReadNotTimeOut(handle, answer, sizeof answer, &received), QZUSB_E_IO);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(m_api.WQ_CloseDevice(&handle), QZUSB_OK);
}

INSTANTIATE_TEST_SUITE_P(Modes, ThroughSer2net, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Modes, Plain, ::testing::Values(kModes[0], kModes[1]),
                         [](const auto& info) { return std::string(info.param.name); });

class OverTls : public ThroughSer2net {};

TEST_P(OverTls, ACertificateOfAnotherHostOrAnotherCaIsRefused) {
  for (const char* cert : {"other-host", "other-ca-server"}) {
    Serve({}, cert);
    uint32_t handle = kUntouched;
    EXPECT_EQ(Open("depot", handle), QZUSB_E_CERT) << cert;
    EXPECT_EQ(handle, kUntouched);
    EXPECT_EQ(SimLog(), "") << cert;  // nothing reached the adapter
    m_server.reset();
    m_sim.reset();
  }
}

// A server that checks its clients (ser2net's ssl(clientauth), the client's
// certificate signed by the CA it names) opens only for one that shows its.
TEST_P(OverTls, AServerThatChecksItsClientsTakesOnlyOneWithACertificate) {
  Serve();
  const std::string url = std::string(GetParam().scheme) + "://127.0.0.1:";
  m_server.reset();
  // ser2net takes a client whose certificate (and what signed it) is among
  // the allowed ones of the user its common name names, in its authdir.
  const std::string allowed = m_data / "auth/depot.example/allowed_certs";
  std::filesystem::create_directories(allowed);
  std::filesystem::copy_file(m_certificates.other_host_cert, allowed + "/technician.crt");
  std::filesystem::copy_file(m_certificates.ca, allowed + "/ca.crt");
  ASSERT_EQ(std::system(("openssl rehash " + allowed + " >/dev/null 2>&1").c_str()), 0);
  const std::string tls = "ssl(key=" + m_certificates.key + ",cert=" + m_certificates.cert + ",clientauth)";
  const std::string layers = std::string(GetParam().layers).empty() ? tls : std::string(GetParam().layers) + "," + tls;
  m_server = std::make_unique<SerialServer>(m_data.path(), std::vector<ServedPort>{{layers, m_device, m_data / "auth"}});
  ASSERT_TRUE(m_server->ready()) << m_server->output();
  const std::string port = std::to_string(m_server->port(0));
  WriteList("anonymous " + url + port + " ca=" + m_certificates.ca + "\n" +  //
            "known " + url + port + " ca=" + m_certificates.ca + " cert=" + m_certificates.other_host_cert +
            " key=" + m_certificates.other_host_key + "\n");
  // Refused at the opening, or (TLS 1.3 says the refusal after its
  // handshake) at the first transfer: never an answer.
  uint32_t handle = 0;
  if (Open("anonymous", handle) == QZUSB_OK) {
    uint32_t written = 0;
    m_api.WQ_Write(handle, "SNUMBER=?;", 10, &written);
    EXPECT_EQ(ReadAnswer(handle), "");
    m_api.WQ_CloseDevice(&handle);
  }
  ASSERT_EQ(Open("known", handle), QZUSB_OK) << m_server->output();
  EXPECT_EQ(Exchange(handle, "SNUMBER=?;"), "#SNUMBER=2140117;");
}

INSTANTIATE_TEST_SUITE_P(Modes, OverTls, ::testing::Values(kModes[2], kModes[3]),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- peers that ser2net cannot play ----

TEST_F(Network, EachFaultOfTheNetworkOrThePeerEndsTheOpeningWithItsReason) {
  const Certificates certificates = zemo::sim::MakeCertificates(m_data.path());
  ASSERT_TRUE(certificates.ok) << ReadFile(m_data / "openssl.log");
  Peer silent;  // accepts (in the kernel) and never says a word
  Peer closing([](int) {});
  const std::string closed = std::to_string(zemo::sim::FreePort());  // nothing listens there
  WriteList("refused tcp://127.0.0.1:" + closed + "\n" +                                       //
            "no-telnet rfc2217://127.0.0.1:" + std::to_string(silent.port()) + "\n" +          //
            "no-tls tcp+tls://127.0.0.1:" + std::to_string(silent.port()) + " ca=" + certificates.ca + "\n" +
            "hung-up rfc2217://127.0.0.1:" + std::to_string(closing.port()) + "\n" +             //
            "unknown tcp://nothing.invalid:2000\n" +  //
            "unanswered tcp://silent-resolver.invalid:2000\n");
  const std::pair<const char*, int32_t> cases[] = {
      {"refused", QZUSB_E_REFUSED},
      // gensio would give up waiting for the telnet answer after 4 s and open
      // without RFC 2217: the library's own 2-s bound ends it first.
      {"no-telnet", QZUSB_E_TIMEOUT},
      {"no-tls", QZUSB_E_TIMEOUT},
      {"hung-up", QZUSB_E_IO},
      {"unknown", QZUSB_E_NOHOST},
      // getaddrinfo has no bound of its own: the opening's ends the wait.
      {"unanswered", QZUSB_E_NOHOST},
  };
  for (const auto& [name, result] : cases) {
    uint32_t handle = kUntouched;
    EXPECT_EQ(Open(name, handle), result) << name;
    EXPECT_EQ(handle, kUntouched) << name;
  }
  std::lock_guard lock(g_lookups);  // the look-up left behind ends
  g_released = true;
  g_lookupsReleased.notify_all();
}

TEST_F(Network, ASilentPeerOrOneThatClosesMidAnswerGivesNoAnswer) {
  Peer silent;
  Peer halfway([](int client) {
    char command[64];
    if (read(client, command, sizeof command) > 0 && write(client, "#SNUMBER=21", 11) == 11) {
      // and closes: the answer's ";" never comes
    }
  });
  WriteList("silent tcp://127.0.0.1:" + std::to_string(silent.port()) + "\nhalfway tcp://127.0.0.1:" +
            std::to_string(halfway.port()) + "\n");
  for (const auto& [name, result] : {std::pair{"silent", QZUSB_E_TIMEOUT}, std::pair{"halfway", QZUSB_E_IO}}) {
    uint32_t handle = 0, written = 0, received = kUntouched;
    ASSERT_EQ(Open(name, handle), QZUSB_OK) << name;
    EXPECT_EQ(m_api.WQ_Write(handle, "SNUMBER=?;", 10, &written), QZUSB_OK) << name;
    char answer[64];
    EXPECT_EQ(m_api.WQ_ReadNotTimeOut(handle, answer, sizeof answer, &received), result) << name;
    EXPECT_EQ(received, 0u) << name;
    m_api.WQ_CloseDevice(&handle);
  }
}

// An RFC 2217 server that takes the COM port option but sets 9600 bit/s
// whatever it is asked: the library asks for 115200 and refuses the line.
TEST_F(Network, AnRfc2217ServerThatRefusesTheLineSettingsIsNotOpened) {
  std::atomic<int> settings_asked{0};
  {
    Peer stubborn([&settings_asked](int client) { settings_asked += ServeStubbornRfc2217(client); });
    WriteList("stubborn rfc2217://127.0.0.1:" + std::to_string(stubborn.port()) + "\n");
    uint32_t handle = kUntouched;
    EXPECT_EQ(Open("stubborn", handle), QZUSB_E_SETTINGS);
    EXPECT_EQ(handle, kUntouched);
  }  // the peer's thread ends as the library closes the connection
  EXPECT_GT(settings_asked, 0);
}

}  // namespace
}  // namespace zemo::test
