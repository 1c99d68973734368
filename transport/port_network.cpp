// port_network.cpp - an adapter behind a serial server: RFC 2217 (telnet
// with the line's settings) or raw TCP, either over TLS, through Debian's
// libgensio (gensio_library.h), which writes the protocols.
//
// Every gensio call runs on one thread of the library's own (Loop), which
// blocks every signal: gensio then needs no wake signal, the program's own
// signal handling is left as it was (gensio_os_proc_setup is never called),
// and a SIGPIPE from a closed socket stays pending on that thread instead of
// ending the program. Callers' threads only post work to it and wait, with
// their own deadlines, on what it reports.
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
#include "network_list.h"
#include "qzusb.h"
#include "settle.h"
#include "trace.h"
#include "unique_fd.h"

namespace qzusb {
namespace {

// Name resolution, connection, TLS, telnet and the line's settings together.
constexpr auto kOpenBound = std::chrono::seconds(2);
// What is taken from the server and not yet read; beyond it, reading waits.
constexpr std::size_t kMostBuffered = 64 * 1024;
constexpr std::size_t kMostHeard = 256;  // what is kept to tell a refusal by
constexpr std::size_t kMostAddresses = 4;
constexpr std::size_t kMostCertificate = 16 * 1024;
constexpr auto kSpin = std::chrono::microseconds(300);

// A thread that takes none of the program's signals.
void StartQuietThread(std::function<void()> body) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  std::thread(std::move(body)).detach();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// ---- the loop: the one thread that calls gensio ----

class Loop {
 public:
  // Null when libgensio cannot be loaded; `why` says why.
  static Loop* Get(std::string& why);

  // Runs `task` on the loop's thread, soon, in the order posted.
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(m_mutex);
      m_tasks.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    if (write(m_wake.get(), &one, sizeof one) < 0) {
      // Only a full counter (2^64 - 1 wakes pending) refuses: it is awake.
    }
  }

  const GensioLibrary& lib;
  gensio_os_funcs* const os;

 private:
  Loop(const GensioLibrary& library, gensio_os_funcs* funcs, UniqueFd wake)
      : lib(library), os(funcs), m_wake(std::move(wake)) {}

  static void GensioLog(gensio_os_funcs*, enum gensio_log_levels, const char* format, va_list args) {
    if (!TraceOn()) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    Trace("gensio: %s", line);
  }

  static void Woken(struct gensio_iod*, void* data) {
    auto* loop = static_cast<Loop*>(data);
    std::uint64_t count = 0;
    if (read(loop->m_wake.get(), &count, sizeof count) < 0) return;  // woken by another
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(loop->m_mutex);
      tasks.swap(loop->m_tasks);
    }
    for (auto& task : tasks) {
      try {
        task();
      } catch (...) {
        // No memory for a task's strings: that task is lost, the loop goes on.
      }
    }
  }

  std::mutex m_mutex;
  std::vector<std::function<void()>> m_tasks;
  UniqueFd m_wake;  // an eventfd the loop watches
};

Loop* Loop::Get(std::string& why) {
  static std::once_flag once;
  static Loop* loop = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    const GensioLibrary* lib = LoadGensio(failure);
    gensio_os_funcs* os = nullptr;
    if (!lib) return;
    // Wake signal 0: only the loop's thread ever waits in gensio.
    if (const int err = lib->default_os_hnd(0, &os); err != 0) {
      failure = std::string("gensio: ") + lib->err_to_str(err);
      return;
    }
    os->vlog = GensioLog;
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    struct gensio_iod* iod = nullptr;
    if (!wake || os->add_iod(os, GENSIO_IOD_SOCKET, wake.get(), &iod) != 0) {
      failure = "cannot make the network thread's wake-up";
      return;
    }
    // The loop's thread runs this library's code until the process ends: a
    // program that unloads the library (dlclose) must leave it loaded now.
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&OpenNetworkPort), &self) == 0 || !self.dli_fname ||
        !dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
      failure = "cannot keep libQZUSB.so loaded for the network thread";
      return;
    }
    loop = new Loop(*lib, os, std::move(wake));  // lives as long as the process
    os->set_fd_handlers(iod, loop, Woken, nullptr, nullptr, nullptr);
    os->set_read_handler(iod, true);
    StartQuietThread([os] {
      for (;;) {
        gensio_time timeout{600, 0};
        os->service(os, &timeout);
      }
    });
  });
  why = failure;
  return loop;
}

// ---- one connection, as the loop and the caller share it ----

std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A server that closes at once and says its port is "in use" (ser2net:
// "Port already in use") serves it to another client.
bool SaysInUse(const std::string& heard) { return Lowered(heard).find("in use") != std::string::npos; }

class Connection {
 public:
  enum class State { kOpening, kOpen, kFailed, kClosed };

  Connection(Loop& loop, NetworkAdapter adapter) : loop(loop), m_adapter(std::move(adapter)) {}

  Loop& loop;
  std::mutex mutex;
  std::condition_variable changed;
  // Under `mutex`:
  State state = State::kOpening;
  int32_t failure = QZUSB_OK;
  std::string in;            // taken from the server, not yet read
  std::string heard;         // the first bytes the server sent
  std::string out;           // to send; out_done of it went
  std::size_t out_done = 0;
  std::uint64_t sent = 0;    // every byte that went, since the opening
  bool reading_paused = false;

  // On the loop's thread: starts the opening of the gensio `stack`; the
  // connection holds itself until gensio is done with it.
  void Start(std::shared_ptr<Connection> self, const std::string& stack) {
    m_self = std::move(self);
    const GensioLibrary& lib = loop.lib;
    int err = lib.str_to_gensio(stack.c_str(), loop.os, Event, this, &m_io);
    if (err == 0) err = lib.open(m_io, OpenDone, this);
    if (err != 0) {
      QZUSB_TRACE("open %s: %s", m_adapter.name.c_str(), lib.err_to_str(err));
      if (m_io) lib.free(m_io);
      m_io = nullptr;
      Finish(Classified(err));  // a CA, certificate or key file that TLS cannot read
      m_self.reset();
    }
  }

  // On the loop's thread: closes, then lets go of the gensio and itself.
  void Shutdown() {
    if (!m_io || m_closing) return;
    m_closing = true;
    if (loop.lib.close(m_io, CloseDone, this) != 0) Release();
  }

  // On the loop's thread: sends what is queued, as far as gensio takes it.
  void Flush() {
    if (!m_io || m_closing) return;
    std::string pending;
    {
      std::lock_guard lock(mutex);
      pending = out.substr(out_done);
    }
    gensiods count = 0;
    const int err = pending.empty() ? 0 : loop.lib.write(m_io, &count, pending.data(), pending.size(), nullptr);
    bool more = false;
    {
      std::lock_guard lock(mutex);
      out_done += count;
      sent += count;
      if (out_done >= out.size()) {
        out.clear();
        out_done = 0;
      }
      more = !out.empty();
      if (err != 0) Lost(err);
    }
    changed.notify_all();
    if (err == 0) loop.lib.set_write_callback_enable(m_io, more);
  }

  // On the loop's thread: takes input again after the caller made room.
  void Resume() {
    if (m_io && !m_closing) loop.lib.set_read_callback_enable(m_io, true);
  }

 private:
  static int Event(struct gensio*, void* data, int event, int err, unsigned char* buf, gensiods* buflen,
                   const char* const*) {
    auto* self = static_cast<Connection*>(data);
    switch (event) {
      case GENSIO_EVENT_READ:
        return self->Received(err, buf, buflen);
      case GENSIO_EVENT_WRITE_READY:
        self->Flush();
        return 0;
      case GENSIO_EVENT_POSTCERT_VERIFY:
        return err != 0 ? err : self->CheckHost();
      default:
        return GE_NOTSUP;
    }
  }

  int Received(int err, const unsigned char* buf, gensiods* buflen) {
    bool pause = false;
    {
      std::lock_guard lock(mutex);
      if (err != 0) {
        Lost(err);
      } else {
        const std::size_t take = std::min<std::size_t>(*buflen, kMostBuffered - std::min(in.size(), kMostBuffered));
        in.append(reinterpret_cast<const char*>(buf), take);
        heard.append(reinterpret_cast<const char*>(buf), std::min(take, kMostHeard - std::min(heard.size(), kMostHeard)));
        pause = take < *buflen;
        reading_paused = reading_paused || pause;
        *buflen = take;
      }
    }
    changed.notify_all();
    if (pause) loop.lib.set_read_callback_enable(m_io, false);
    return 0;
  }

  // The connection ended (under `mutex`): during the opening it failed.
  void Lost(int err) {
    QZUSB_TRACE("%s: connection ended: %s", m_adapter.name.c_str(), loop.lib.err_to_str(err));
    if (state == State::kOpening) {
      state = State::kFailed;
      failure = SaysInUse(heard) ? QZUSB_E_HELD : Classified(err);
    } else if (state == State::kOpen) {
      state = State::kClosed;
    }
  }

  static int32_t Classified(int err) {
    switch (err) {
      case GE_CONNREFUSE:
        return QZUSB_E_REFUSED;
      case GE_TIMEDOUT:
        return QZUSB_E_TIMEOUT;
      case GE_CERTNOTFOUND:
      case GE_CERTINVALID:
      case GE_CERTEXPIRED:
      case GE_CERTREVOKED:
      case GE_NOCERT:
        return QZUSB_E_CERT;
      default:
        return QZUSB_E_IO;
    }
  }

  // The state the opening ended in, told to the caller.
  void Finish(int32_t result) {
    {
      std::lock_guard lock(mutex);
      if (state == State::kOpening) {
        state = result == QZUSB_OK ? State::kOpen : State::kFailed;
        failure = result;
      }
    }
    changed.notify_all();
  }

  static void OpenDone(struct gensio*, int err, void* data) {
    auto* self = static_cast<Connection*>(data);
    if (err != 0) {
      QZUSB_TRACE("open %s: %s", self->m_adapter.name.c_str(), self->loop.lib.err_to_str(err));
      {
        std::lock_guard lock(self->mutex);
        self->Lost(err);
      }
      self->changed.notify_all();
      // Closed already; freed later, outside gensio's own call.
      if (!self->m_closing) self->loop.Post([keep = self->m_self] { keep->Release(); });
      return;
    }
    self->loop.lib.set_read_callback_enable(self->m_io, true);
    if (self->m_adapter.address.protocol == SerialProtocol::kRawTcp) return self->Finish(QZUSB_OK);
    self->SetLine();
  }

  // RFC 2217: what the server held before goes, then the line's settings,
  // each answered by what the server now holds.
  void SetLine() {
    const GensioLibrary& lib = loop.lib;
    struct sergensio* line = lib.to_sergensio(m_io);
    if (!line) return Finish(QZUSB_E_SETTINGS);
    lib.flush(line, SERGENSIO_FLUSH_RCV_XMIT_BUFFERS);
    m_settings_left = 5;
    const bool asked = lib.baud(line, 115200, Answered<115200>, this) == 0 &&
                       lib.datasize(line, 8, Answered<8>, this) == 0 &&
                       lib.parity(line, SERGENSIO_PARITY_NONE, Answered<SERGENSIO_PARITY_NONE>, this) == 0 &&
                       lib.stopbits(line, 1, Answered<1>, this) == 0 &&
                       lib.flowcontrol(line, SERGENSIO_FLOWCONTROL_NONE, Answered<SERGENSIO_FLOWCONTROL_NONE>, this) == 0;
    if (!asked) Finish(QZUSB_E_SETTINGS);  // the server took no RFC 2217
  }

  template <unsigned kWanted>
  static void Answered(struct sergensio*, int err, unsigned int value, void* data) {
    auto* self = static_cast<Connection*>(data);
    if (err != 0 || value != kWanted) {
      QZUSB_TRACE("%s: the server set %u where %u was asked (%s)", self->m_adapter.name.c_str(), value, kWanted,
            err != 0 ? self->loop.lib.err_to_str(err) : "refused");
      return self->Finish(QZUSB_E_SETTINGS);
    }
    if (--self->m_settings_left == 0) self->Finish(QZUSB_OK);
  }

  // The server's certificate, signed by the CA, must name the host it was
  // reached by (gensio checks the signature only).
  int CheckHost() {
    const GensioLibrary& lib = loop.lib;
    std::string pem(kMostCertificate, '\0');
    gensiods size = pem.size();
    if (lib.control(m_io, GENSIO_CONTROL_DEPTH_FIRST, true, GENSIO_CONTROL_CERT, pem.data(), &size) != 0 ||
        size >= pem.size()) {
      return GE_CERTINVALID;
    }
    void* bio = lib.bio_new_mem_buf(pem.data(), static_cast<int>(size));
    void* certificate = bio ? lib.pem_read_bio_x509(bio, nullptr, nullptr, nullptr) : nullptr;
    const std::string& host = m_adapter.address.host;
    unsigned char bytes[16];
    const bool numeric = inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
    const bool named = certificate && (numeric ? lib.x509_check_ip_asc(certificate, host.c_str(), 0) == 1
                                               : lib.x509_check_host(certificate, host.data(), host.size(), 0, nullptr) == 1);
    if (certificate) lib.x509_free(certificate);
    if (bio) lib.bio_free(bio);
    if (!named) QZUSB_TRACE("%s: the server's certificate is not issued for %s", m_adapter.name.c_str(), host.c_str());
    return named ? 0 : GE_CERTINVALID;
  }

  static void CloseDone(struct gensio*, void* data) { static_cast<Connection*>(data)->Release(); }

  void Release() {
    const auto keep = std::move(m_self);  // this goes with the last holder
    if (m_io) loop.lib.free(m_io);
    m_io = nullptr;
    m_closing = true;
  }

  const NetworkAdapter m_adapter;
  // The loop's thread's alone:
  struct gensio* m_io = nullptr;
  std::shared_ptr<Connection> m_self;
  bool m_closing = false;
  unsigned m_settings_left = 0;
};

// ---- the port, as the caller's thread uses it ----

class NetworkPort final : public Port {
 public:
  NetworkPort(std::shared_ptr<Connection> connection, UniqueFd claim)
      : m_c(std::move(connection)), m_claim(std::move(claim)), m_opened(Clock::now()) {}

  ~NetworkPort() override {
    m_c->loop.Post([c = m_c] { c->Shutdown(); });
  }

  IoResult Read(char* buffer, std::size_t size, Millis wait, std::size_t& got) override {
    Settle();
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
    Settle();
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
    Settle();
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
  void Settle() {
    if (m_settled) return;
    m_settled = true;
    DiscardUntilQuiet(m_opened, false, [this](Millis wait) -> long {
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

// The user's hold on the server's port among the programs on this machine:
// a lock on ".net-HOST-PORT.lock" in the user's own device directory (not
// $QZUSB_DEVICE_DIR, so that every program of the user's meets it).
int32_t Claim(const NetworkAddress& address, UniqueFd& claim) {
  const std::string dir = DefaultUserDeviceDirectory();
  if (dir[0] == '/' && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return QZUSB_E_ACCESS;
  if (!IsTrustedDirectory(dir)) return QZUSB_E_ACCESS;
  const std::string path = dir + "/.net-" + address.host + "-" + std::to_string(address.port) + ".lock";
  claim = UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!claim) return QZUSB_E_ACCESS;
  if (flock(claim.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? QZUSB_E_BUSY : QZUSB_E_IO;
  return QZUSB_OK;
}

// gensio's "ipv4,ADDRESS,PORT" for each address of `result`.
std::string GensioAddresses(const addrinfo* result, std::uint16_t port) {
  std::string addresses;
  std::size_t count = 0;
  for (const addrinfo* each = result; each && count < kMostAddresses; each = each->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const bool v6 = each->ai_family == AF_INET6;
    const void* bytes = v6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(each->ai_addr)->sin6_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(each->ai_addr)->sin_addr);
    if ((each->ai_family != AF_INET && !v6) || !inet_ntop(each->ai_family, bytes, text, sizeof text)) continue;
    addresses += std::string(addresses.empty() ? "" : ",") + (v6 ? "ipv6," : "ipv4,") + text + "," + std::to_string(port);
    ++count;
  }
  return addresses;
}

// The server's addresses, resolved by `deadline`: getaddrinfo has no bound
// of its own, so a name is looked up on a thread that is left behind when
// the deadline comes first.
int32_t Resolve(const NetworkAddress& address, Clock::time_point deadline, std::string& addresses) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* result = nullptr;
  if (getaddrinfo(address.host.c_str(), nullptr, &hints, &result) == 0) {
    addresses = GensioAddresses(result, address.port);
    freeaddrinfo(result);
    return addresses.empty() ? QZUSB_E_NOHOST : QZUSB_OK;
  }
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string addresses;
  };
  auto lookup = std::make_shared<Lookup>();
  StartQuietThread([lookup, address] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* result = nullptr;
    const int error = getaddrinfo(address.host.c_str(), nullptr, &hints, &result);
    std::string found = error == 0 ? GensioAddresses(result, address.port) : "";
    if (result) freeaddrinfo(result);
    if (error != 0) QZUSB_TRACE("%s does not resolve: %s", address.host.c_str(), gai_strerror(error));
    std::lock_guard lock(lookup->mutex);
    lookup->addresses = std::move(found);
    lookup->finished = true;
    lookup->done.notify_all();
  });
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
    QZUSB_TRACE("%s: no answer from the name service in time", address.host.c_str());
    return QZUSB_E_NOHOST;
  }
  addresses = lookup->addresses;
  return addresses.empty() ? QZUSB_E_NOHOST : QZUSB_OK;
}

// The gensio stack for `adapter` at `addresses`: gensio's own string
// syntax, which the checks of network_list.h keep every part of plain.
std::string Stack(const NetworkAdapter& adapter, const std::string& addresses) {
  std::string stack = "tcp(nodelay)," + addresses;
  if (adapter.address.tls) {
    std::string options = "CA=" + adapter.ca;
    if (!adapter.cert.empty()) options += ",cert=" + adapter.cert + ",key=" + adapter.key;
    stack = "ssl(" + options + ")," + stack;
  }
  if (adapter.address.protocol == SerialProtocol::kRfc2217) stack = "telnet(rfc2217)," + stack;
  return stack;
}

// Opens `adapter` at `addresses` by `deadline` into `connection`.
int32_t Connect(Loop& loop, const NetworkAdapter& adapter, const std::string& addresses, Clock::time_point deadline,
                std::shared_ptr<Connection>& connection) {
  auto opening = std::make_shared<Connection>(loop, adapter);
  loop.Post([opening, stack = Stack(adapter, addresses)] { opening->Start(opening, stack); });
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
  loop.Post([look] { look->Shutdown(); });
  return held ? QZUSB_E_HELD : QZUSB_E_IO;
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
  if (const int32_t refused = Claim(adapter->address, claim); refused != QZUSB_OK) return refused;
  const auto deadline = Clock::now() + kOpenBound;
  std::string addresses, why;
  if (const int32_t unresolved = Resolve(adapter->address, deadline, addresses); unresolved != QZUSB_OK) {
    return unresolved;
  }
  Loop* loop = Loop::Get(why);
  if (!loop) {
    QZUSB_TRACE("network adapters: %s", why.c_str());
    return QZUSB_E_NOSUPPORT;
  }
  std::shared_ptr<Connection> connection;
  int32_t result = Connect(*loop, *adapter, addresses, deadline, connection);
  if (result == QZUSB_E_IO && adapter->address.protocol == SerialProtocol::kRfc2217) {
    result = WhyClosed(*loop, *adapter, addresses, deadline);
  }
  if (result == QZUSB_OK) port = std::make_unique<NetworkPort>(std::move(connection), std::move(claim));
  return result;
}

}  // namespace qzusb
