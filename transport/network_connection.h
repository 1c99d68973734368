// network_connection.h - one network adapter's connection as the network
// thread (network_loop.h) and the caller's thread (port_network.cpp) share
// it: gensio's side of it runs on the network thread alone, the rest is
// under its mutex.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "gensio_library.h"
#include "network_list.h"
#include "network_loop.h"
#include "qzusb.h"
#include "trace.h"

namespace qzusb {

// What is taken from the server and not yet read; beyond it, reading waits.
constexpr std::size_t kMostBuffered = 64 * 1024;
constexpr std::size_t kMostHeard = 256;  // what is kept to tell a refusal by
constexpr std::size_t kMostCertificate = 16 * 1024;

inline std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A server that closes at once and says its port is "in use" (ser2net:
// "Port already in use") serves it to another client.
inline bool SaysInUse(const std::string& heard) { return Lowered(heard).find("in use") != std::string::npos; }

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
  bool released = false;     // gensio is done with it: closed, or never opened

  // On the loop's thread: starts the opening of the gensio `stack`; the
  // connection holds itself until gensio is done with it.
  void Start(std::shared_ptr<Connection> self, const std::string& stack) {
    m_self = std::move(self);
    const GensioLibrary& lib = loop.lib;
    int err = lib.str_to_gensio(stack.c_str(), loop.os, Event, this, &m_io);
    if (err == 0) err = lib.open(m_io, OpenDone, this);
    if (err != 0) {
      QZUSB_TRACE("open %s: %s", m_adapter.name.c_str(), lib.err_to_str(err));
      Finish(Classified(err));  // a CA, certificate or key file that TLS cannot read
      Release();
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
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }

  const NetworkAdapter m_adapter;
  // The loop's thread's alone:
  struct gensio* m_io = nullptr;
  std::shared_ptr<Connection> m_self;
  bool m_closing = false;
  unsigned m_settings_left = 0;
};

}  // namespace qzusb
