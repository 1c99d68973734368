// port_network.cpp - an adapter behind a serial server: RFC 2217 (telnet
// with the line's settings) or raw TCP, either over TLS, through Debian's
// libgensio (gensio_library.h), which writes the protocols. Every gensio
// call runs on the library's one network thread (network_loop.h).
#include "port_network.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "device_dir.h"
#include "gensio_library.h"
#include "network_connection.h"
#include "network_loop.h"
#include "network_reach.h"
#include "network_list.h"
#include "qzusb.h"
#include "settle.h"
#include "trace.h"
#include "unique_fd.h"

namespace qzusb {
namespace {

// Name resolution, connection, TLS, telnet and the line's settings together.
constexpr auto kOpenBound = std::chrono::seconds(2);
// A close waits this long at most for gensio to finish it (a dead server's
// TLS close, say), before the claim is let go of.
constexpr auto kCloseBound = std::chrono::seconds(1);
// Between attempts at a server still finishing with the user's last
// session: the first pause, doubled after each attempt up to the longest.
constexpr auto kRetryPause = Millis(10);
constexpr auto kLongestRetryPause = Millis(160);
constexpr auto kSpin = std::chrono::microseconds(300);

// Closes `c`, waiting for gensio to be done with it until `deadline`.
void Close(const std::shared_ptr<Connection>& c, Clock::time_point deadline) {
  c->loop.Post([c] { c->Shutdown(); });
  std::unique_lock lock(c->mutex);
  c->changed.wait_until(lock, deadline, [&] { return c->released; });
}

// ---- the port, as the caller's thread uses it ----

class NetworkPort final : public Port {
 public:
  explicit NetworkPort(std::shared_ptr<Connection> connection)
      : m_c(std::move(connection)), m_opened(Clock::now()) {}

  // The server has been told the session ended (or the bound passed) before
  // the claim is let go of: the user's next opening meets a server that has
  // at least heard so.
  ~NetworkPort() override {
    Close(m_c, Clock::now() + kCloseBound);
    if (m_claim) MarkSessionEnded(m_claim.get());
  }

  void Hold(UniqueFd claim) { m_claim = std::move(claim); }

  // Settles now rather than at the first transfer, as after a session whose
  // rest may still come (settle.h): whether the server said its port is in
  // use and closed.
  bool SaidInUse() {
    Settle(true);
    return m_held;
  }

  IoResult Read(char* buffer, std::size_t size, Millis wait, std::size_t& got) override {
    Settle(false);
    got = 0;
    std::unique_lock lock(m_c->mutex);
    const auto ready = [this] { return !m_c->in.empty() || !IsOpen(); };
    // An answer on the loopback or a LAN comes within a fraction of a
    // millisecond: looked for without sleeping that long, it is taken
    // without the wake-up of a sleeping thread (tens of microseconds here).
    for (const auto until = Clock::now() + std::min<Clock::duration>(kSpin, wait); !ready() && Clock::now() < until;) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
    m_c->changed.wait_for(lock, wait, ready);
    if (m_c->in.empty()) return IsOpen() ? IoResult::kTimedOut : Ended();
    got = std::min(size, m_c->in.size());
    std::copy_n(m_c->in.begin(), got, buffer);
    m_c->in.erase(0, got);
    ResumeIfRoom();
    return IoResult::kOk;
  }

  // What is queued for the loop's thread counts as written, as what a
  // terminal's driver takes does: the queue holds kMostBuffered, and a write
  // waits for room, up to `timeout`.
  IoResult Write(const char* data, std::size_t size, Millis timeout, std::size_t& written) override {
    Settle(false);
    written = 0;
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(m_c->mutex);
    while (written < size) {
      const auto room = [this] { return m_c->out.size() - std::min(m_c->out_done, m_c->out.size()) < kMostBuffered; };
      if (!m_c->changed.wait_until(lock, deadline, [&] { return room() || !IsOpen(); })) return IoResult::kTimedOut;
      if (!IsOpen()) return Ended();
      const std::size_t queued = m_c->out.size() - std::min(m_c->out_done, m_c->out.size());
      const std::size_t take = std::min(size - written, kMostBuffered - queued);
      m_c->out.append(data + written, take);
      written += take;
      lock.unlock();
      m_c->loop.Post([c = m_c] { c->Flush(); });
      lock.lock();
    }
    return IoResult::kOk;
  }

  void Purge() override {
    Settle(false);
    std::lock_guard lock(m_c->mutex);
    m_c->in.clear();
    m_c->out.erase(std::min(m_c->out_done, m_c->out.size()));
    ResumeIfRoom();
  }

 private:
  bool IsOpen() const { return m_c->state == Connection::State::kOpen; }
  IoResult Ended() const { return m_held ? IoResult::kHeld : IoResult::kGone; }

  // Under the connection's mutex.
  void ResumeIfRoom() {
    if (m_c->reading_paused && m_c->in.size() < kMostBuffered / 2) {
      m_c->reading_paused = false;
      m_c->loop.Post([c = m_c] { c->Resume(); });
    }
  }

  // Once, before the first transfer, as on a local port (settle.h). A
  // server that says its port is in use and closes (ser2net does so on a
  // raw TCP port) is told apart from one that just closed.
  void Settle(bool leftovers) {
    if (m_settled) return;
    m_settled = true;
    DiscardUntilQuiet(m_opened, leftovers, [this](Millis wait) -> long {
      std::unique_lock lock(m_c->mutex);
      m_c->changed.wait_for(lock, wait, [this] { return !m_c->in.empty() || !IsOpen(); });
      const long discarded = static_cast<long>(m_c->in.size());
      m_c->in.clear();
      ResumeIfRoom();
      return discarded > 0 ? discarded : IsOpen() ? 0 : -1;
    });
    std::lock_guard lock(m_c->mutex);
    m_held = !IsOpen() && SaysInUse(m_c->heard);
  }

  std::shared_ptr<Connection> m_c;
  UniqueFd m_claim;
  Clock::time_point m_opened;
  bool m_settled = false;
  bool m_held = false;
};

// ---- what comes before the connection ----

// Opens `adapter` at `addresses` by `deadline` into `connection`.
int32_t Connect(Loop& loop, const NetworkAdapter& adapter, const std::string& addresses, Clock::time_point deadline,
                std::shared_ptr<Connection>& connection) {
  auto opening = std::make_shared<Connection>(loop, adapter);
  loop.Post([opening, stack = GensioStack(adapter, addresses)] { opening->Start(opening, stack); });
  std::unique_lock lock(opening->mutex);
  const bool ended = opening->changed.wait_until(
      lock, deadline, [&] { return opening->state != Connection::State::kOpening; });
  // Open, or open and closed again already: what the server said before it
  // closed is for the first transfer to tell.
  if (ended && (opening->state == Connection::State::kOpen || opening->state == Connection::State::kClosed)) {
    connection = std::move(opening);
    return QZUSB_OK;
  }
  const int32_t failure = ended ? opening->failure : QZUSB_E_TIMEOUT;
  lock.unlock();
  loop.Post([opening] { opening->Shutdown(); });
  return failure;
}

// Why an RFC 2217 server closed the connection as it opened: a server that
// serves its port to another client says so in its first data, which the
// telnet negotiation, ended by the close, never hands on. A raw look, for
// a moment, reads it (ser2net: "Port already in use").
constexpr auto kLookBound = Millis(300);
int32_t WhyClosed(Loop& loop, NetworkAdapter adapter, const std::string& addresses, Clock::time_point deadline) {
  adapter.address.protocol = SerialProtocol::kRawTcp;
  std::shared_ptr<Connection> look;
  if (Connect(loop, adapter, addresses, deadline, look) != QZUSB_OK) return QZUSB_E_IO;
  std::unique_lock lock(look->mutex);
  look->changed.wait_until(lock, std::min(deadline, Clock::now() + kLookBound),
                           [&] { return look->state != Connection::State::kOpen; });
  const bool held = look->state != Connection::State::kOpen && SaysInUse(look->heard);
  lock.unlock();
  Close(look, deadline);
  return held ? QZUSB_E_HELD : QZUSB_E_IO;
}

// One attempt at opening `adapter` by `deadline`; `lately`: the user's last
// session there has just ended (SessionEndedLately).
int32_t Attempt(Loop& loop, const NetworkAdapter& adapter, const std::string& addresses, Clock::time_point deadline,
                bool lately, std::unique_ptr<NetworkPort>& port) {
  std::shared_ptr<Connection> connection;
  const int32_t result = Connect(loop, adapter, addresses, deadline, connection);
  if (result != QZUSB_OK) return result;
  auto opened = std::make_unique<NetworkPort>(std::move(connection));
  // A raw TCP server says its port is in use only once it has taken the
  // connection: then, within the opening, it can be tried again.
  if (lately && adapter.address.protocol == SerialProtocol::kRawTcp && opened->SaidInUse()) return QZUSB_E_HELD;
  port = std::move(opened);
  return QZUSB_OK;
}

}  // namespace

std::vector<std::string> ListNetworkAdapterNames(const std::vector<std::string>& local) {
  std::vector<std::string> names;
  for (const NetworkAdapter& adapter : ReadNetworkList().adapters) {
    if (std::find(local.begin(), local.end(), adapter.name) == local.end()) names.push_back(adapter.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

int32_t OpenNetworkPort(const std::string& name, std::unique_ptr<Port>& port) {
  const auto adapter = FindNetworkAdapter(name);
  if (!adapter) return QZUSB_E_NODEV;
  for (const auto& [path, secret] : {std::pair{adapter->ca, false}, {adapter->cert, false}, {adapter->key, true}}) {
    if (!path.empty() && !TlsFileProblem(path, secret).empty()) return QZUSB_E_ACCESS;
  }
  UniqueFd claim;
  if (const int32_t refused = ClaimServer(adapter->address, claim); refused != QZUSB_OK) return refused;
  const auto deadline = Clock::now() + kOpenBound;
  std::string addresses, why;
  if (const int32_t unresolved = ResolveServer(adapter->address, deadline, addresses); unresolved != QZUSB_OK) {
    return unresolved;
  }
  Loop* loop = Loop::Get(why);
  if (!loop) {
    QZUSB_TRACE("network adapters: %s", why.c_str());
    return QZUSB_E_NOSUPPORT;
  }
  // A server that refuses right after the user's own session there ended
  // (an RFC 2217 one closes during the negotiation) is most likely still
  // finishing with it: it is tried again, within the bound, and only what
  // the server says then is taken. The last moments are left for the look
  // that tells why an RFC 2217 server closed.
  const bool lately = SessionEndedLately(claim.get());
  const bool rfc2217 = adapter->address.protocol == SerialProtocol::kRfc2217;
  std::unique_ptr<NetworkPort> opened;
  int32_t result = QZUSB_OK;
  for (auto pause = kRetryPause;; pause = std::min(2 * pause, kLongestRetryPause)) {
    result = Attempt(*loop, *adapter, addresses, deadline, lately, opened);
    const bool refused = result == QZUSB_E_HELD || (rfc2217 && result == QZUSB_E_IO);
    if (!lately || !refused || Clock::now() + pause + kLookBound >= deadline) break;
    QZUSB_TRACE("%s: refused right after the last session there: tried again in %lld ms", adapter->name.c_str(),
                static_cast<long long>(pause.count()));
    std::this_thread::sleep_for(pause);
  }
  if (result == QZUSB_E_IO && rfc2217) result = WhyClosed(*loop, *adapter, addresses, deadline);
  if (result != QZUSB_OK) return result;
  opened->Hold(std::move(claim));
  port = std::move(opened);
  return QZUSB_OK;
}

}  // namespace qzusb
