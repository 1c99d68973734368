// zemo-ctl and adapters behind a serial server: Debian's ser2net serving
// zemo-sim on 127.0.0.1 over RFC 2217 and TLS, attached, listed, written
// (verified and journaled) and detached; and what attach refuses, in its
// words.
#include "ctl_support.h"
#include "peer.h"
#include "serial_server.h"

namespace {

using zemo::sim::SerialServer;
using zemo::sim::ServedPort;

// Fixture for adapters reached over the network. The simulator and its server live in members, so
// a test that ends early still tears both down, and every zemo-ctl run in a test sees the same
// list of adapters.
class CtlNetwork : public ZemoCtl {
protected:
  // zemo-sim BASE-1 ... BASE-count, each served by a ser2net port of its own
  // (`layers` before tcp), their local links gone: the adapters are reached
  // through the server alone.
  void Serve(const std::string &base, const std::string &layers, const std::vector<std::string> &options = {},
             std::size_t count = 1) {
    m_sim = StartSim(base, options, count);
    // The ASSERT_ macros return from the function they stand in, which is why Serve returns void
    // and hands its results over in members.
    ASSERT_TRUE(m_sim->ready());
    std::vector<ServedPort> ports;
    // Each link is resolved to the device it points to while it still exists; a server given the
    // link's own path would lose it below. The order is kept, so port(0) serves the first link.
    for (const std::string &link : m_sim->links())
      ports.push_back({layers, std::filesystem::canonical(link)});
    m_server = std::make_unique<SerialServer>(m_data.path(), ports);
    ASSERT_TRUE(m_server->ready()) << m_server->output();
    // Only the names go, and only once the server is ready; the devices they pointed to stay open
    // to it.
    for (const std::string &link : m_sim->links())
      unlink(link.c_str());
  }
  std::string Port() const { return std::to_string(m_server->port(0)); }
  // The path follows from XDG_CONFIG_HOME as set below.
  std::string ListFile() const { return ReadFile(m_data / "config/zemo/network-adapters"); }

  // m_data belongs to the base class, so it is constructed before these members and can be used to
  // initialise them.
  ScopedEnv m_config{"XDG_CONFIG_HOME", (m_data / "config").c_str()};
  ScopedEnv m_runtime{"XDG_RUNTIME_DIR", m_data.path().c_str()};
  // Declared before m_server and so destroyed after it: the server lets go of the devices before
  // the simulator ends.
  std::unique_ptr<SimProcess> m_sim;
  std::unique_ptr<SerialServer> m_server;
};

// In each of ser2net's modes: RFC 2217, raw TCP, RFC 2217 over TLS.
TEST_F(CtlNetwork, AnAdapterBehindASerialServerIsAttachedReadWrittenJournaledAndDetached) {
  const auto certificates = zemo::sim::MakeCertificates(m_data.path());
  ASSERT_TRUE(certificates.ok);
  const std::string tls = "ssl(key=" + certificates.key + ",cert=" + certificates.cert + ")";
  const struct {
    std::string scheme, layers;
    std::vector<std::string> options;
  } modes[] = {
      {"rfc2217", "telnet(rfc2217)", {}},
      {"tcp", "", {}},
      {"rfc2217+tls", "telnet(rfc2217)," + tls, {"--ca", certificates.ca}},
  };
  // Raised before each write, so the modes write 71, 72 and 73, and the log check of one mode
  // cannot be met by the value of another.
  int address = 70;
  for (const auto &mode : modes) {
    SCOPED_TRACE(mode.scheme);
    Serve("depot", mode.layers, {"--serial", "7000002"});
    const std::string url = mode.scheme + "://127.0.0.1:" + Port();
    std::vector<std::string> attach{"attach", url};
    attach.insert(attach.end(), mode.options.begin(), mode.options.end());

    const Outcome attached = Ctl(attach);
    ASSERT_EQ(attached.exit, 0) << attached.err;
    EXPECT_EQ(attached.out, "zemo-7000002\n");
    // An entry is the name, a space and the address as it was given.
    EXPECT_NE(ListFile().find("zemo-7000002 " + url), std::string::npos) << ListFile();
    EXPECT_EQ(Ctl({"list"}).out, "zemo-7000002\n");
    // The same address again answers with the same name; the empty list after the detach shows
    // that no second entry was left.
    EXPECT_EQ(Ctl(attach).out, "zemo-7000002\n"); // once only
    const Outcome read = Ctl({"read", "zemo-7000002"});
    EXPECT_EQ(read.exit, 0) << read.err;
    EXPECT_NE(read.out.find("SNUMBER          7000002"), std::string::npos) << read.out;

    const std::string profile = R"({"ADRRS485QZ": )" + std::to_string(++address) + R"(, "SPEEDRS485": 19200})";
    const Outcome written = Ctl({"write", Profile(profile), "zemo-7000002"});
    EXPECT_EQ(written.exit, 0) << written.err;
    EXPECT_NE(written.out.find("verified"), std::string::npos) << written.out;
    // The simulator's own log is the evidence from the far side: the value reached the adapter,
    // whatever zemo-ctl reports.
    EXPECT_NE(ReadFile(LogPath("depot")).find("ADRRS485QZ=" + std::to_string(address) + ";"), std::string::npos);
    const Outcome history = Ctl({"history", "zemo-7000002", "--json"});
    ASSERT_EQ(history.exit, 0) << history.err;
    // The newest record comes first, so the write stands before anything the earlier read
    // recorded. With no output at all, at(0) throws instead of reading past the end.
    const json newest = json::parse(SplitLines(history.out).at(0));
    EXPECT_EQ(newest["kind"], "write") << newest.dump();
    EXPECT_EQ(newest["verdict"], "verified") << newest.dump();

    const Outcome detached = Ctl({"detach", "zemo-7000002"});
    EXPECT_EQ(detached.exit, 0) << detached.err;
    EXPECT_EQ(Ctl({"list"}).out, "");
    EXPECT_EQ(ListFile().find("zemo-7000002"), std::string::npos);
    // Both must be gone before the next round: the assignment in Serve starts the new simulator
    // before it destroys an old one, and both would be called "depot".
    m_server.reset();
    m_sim.reset();
  }
}

// zemo-ctl's Ctrl-C is its own with network adapters too (the library's
// network thread takes no signal): each adapter being written is finished,
// saved and read back, and the exit code is 130.
TEST_F(CtlNetwork, CtrlCDuringAWriteToNetworkAdaptersFinishesEachOneStarted) {
  Serve("box", "telnet(rfc2217)", {"--delay", "100"}, 2);
  for (const std::string name : {"box-1", "box-2"}) {
    // The name's last digit picks the port: '1' gives 0 and '2' gives 1, in the order of the
    // simulator's links.
    const std::size_t index = name.back() - '1';
    ASSERT_EQ(Ctl({"attach", "rfc2217://127.0.0.1:" + std::to_string(m_server->port(index)), "--name", name}).exit, 0);
  }
  Running running = Launch({"write", Profile(kFullProfile), "--all"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30); // only a bound
  // Reads the log afresh at each call. The space after the name keeps "box-1" from also counting a
  // "box-10".
  const auto setsFor = [&](const std::string &name) {
    const Lines sets = Sets("box");
    return std::count_if(sets.begin(), sets.end(), [&](const std::string &line) { return line.starts_with(name + " "); });
  };
  // Both adapters must have been sent a setting before the signal: one not yet started need not be
  // finished, and the two verified lines expected below would not follow. Past the deadline the
  // signal is sent all the same, and the checks decide.
  while ((setsFor("box-1") == 0 || setsFor("box-2") == 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(running.pid, SIGINT);
  const Outcome run = Finish(running);
  EXPECT_EQ(run.exit, 130) << run.err;
  EXPECT_EQ(SplitLines(run.out), (Lines{"box-1                 2140117    verified", "box-2                 2140118    verified"}));
  const Lines log = Log("box");
  for (const std::string name : {"box-1", "box-2"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), name + " SAVECFG=1;"), log.end()) << name;
    // Searched from the end, since the commands of both adapters share one log and its last line
    // may belong to the other.
    const auto last = std::find_if(log.rbegin(), log.rend(), [&](const std::string &line) { return line.starts_with(name + " "); });
    ASSERT_NE(last, log.rend()) << name;
    EXPECT_EQ(*last, name + " PROTOCOL232=?;") << name << " was not read back to its last key";
  }
}

TEST_F(CtlNetwork, AttachRefusesWhatItCannotReachOrTrustAndListsNothing) {
  const auto certificates = zemo::sim::MakeCertificates(m_data.path());
  ASSERT_TRUE(certificates.ok);
  // The port presents the other host's certificate, so the last case is refused over the
  // certificate even though it names an authority.
  Serve("depot", "ssl(key=" + certificates.other_host_key + ",cert=" + certificates.other_host_cert + ")");
  // A port with no listener, for the refused connection.
  const std::string nobody = std::to_string(zemo::sim::FreePort());
  const struct {
    std::vector<std::string> arguments;
    // 2 where the address or options are refused as given, 4 where the server cannot be reached or
    // its certificate is refused.
    int exit;
    std::string said;
  } cases[] = {
      {{"rfc2217://anna@127.0.0.1:2000"}, 2, "a user name (or password) has no place in an adapter's address"},
      {{"tcp://127.0.0.1:2000/ttyS0"}, 2, "no path, query or fragment"},
      {{"tcp://127.0.0.1:" + nobody}, 4,
       "tcp://127.0.0.1:" + nobody + ": the serial server at 127.0.0.1:" + nobody + " refused the connection"},
      {{"tcp+tls://127.0.0.1:" + Port()}, 2, "needs the certificate authority"},
      {{"tcp://127.0.0.1:" + Port(), "--ca", certificates.ca}, 2, "are for TLS addresses"},
      {{"tcp+tls://127.0.0.1:" + Port(), "--ca", certificates.ca}, 4,
       "the certificate of the serial server at 127.0.0.1:" + Port() + " is refused"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> arguments{"attach"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Outcome run = Ctl(arguments);
    EXPECT_EQ(run.exit, c.exit) << c.arguments[0] << ": " << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(Ctl({"list"}).out, "");
  // Looks in the file itself; "tcp" is found in tcp and tcp+tls addresses alike.
  EXPECT_EQ(ListFile().find("tcp"), std::string::npos) << ListFile();
}

// What the peers of the test's own do, said in zemo-ctl's words: a server
// that never finishes the telnet negotiation, one that refuses the line's
// settings, one that closes mid-answer; nothing of it read as a value.
TEST_F(CtlNetwork, EachFaultOfAPeerIsSaidInZemoCtlsWords) {
  using zemo::test::Peer;
  Peer silent;
  Peer stubborn([](int client) { zemo::test::ServeStubbornRfc2217(client); });
  Peer halfway([](int client) {
    char command[64];
    // Waits for the command first, then sends the 11 characters of "#SNUMBER=21" without the
    // terminating null.
    if (read(client, command, sizeof command) > 0 && write(client, "#SNUMBER=21", 11) == 11) {
      // and closes: the answer's ";" never comes
    }
  });
  const auto at = [](const Peer &peer) { return "127.0.0.1:" + std::to_string(peer.port()); };
  std::filesystem::create_directories(m_data / "config/zemo");
  // Written by hand, because attach would refuse adapters that do not answer properly. The unnamed
  // stream closes at the end of the statement, so the file is complete before zemo-ctl reads it.
  std::ofstream(m_data / "config/zemo/network-adapters")
      << "silent rfc2217://" << at(silent) << "\nstubborn rfc2217://" << at(stubborn) << "\nhalfway tcp://"
      << at(halfway) << "\n";
  chmod((m_data / "config/zemo/network-adapters").c_str(), 0600);
  const struct {
    std::string adapter;
    // 4 where the line never came into use, 3 where it did and the answer broke off.
    int exit;
    std::string said;
  } cases[] = {
      {"silent", 4, "adapter silent: the serial server at " + at(silent) + " did not answer within 2 s"},
      {"stubborn", 4,
       "adapter stubborn: the serial server at " + at(stubborn) +
           " refused the line's settings (115200 bit/s, 8N1, no flow control) over RFC 2217"},
      {"halfway", 3,
       "adapter halfway: the serial server at " + at(halfway) + " closed the connection, or spoke another protocol"},
  };
  for (const auto &c : cases) {
    const Outcome run = Ctl({"send", c.adapter, "SNUMBER=?;"});
    EXPECT_EQ(run.exit, c.exit) << c.adapter << ": " << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    // For halfway this shows that the "21" already received is not printed as a serial number.
    EXPECT_EQ(run.out, "") << c.adapter;
  }
}

} // namespace
