// serial_server.h - Debian's ser2net serving zemo-sim's pseudo-terminals on
// 127.0.0.1, started and stopped by a test or benchmark, with a configuration
// of its own; and the certificates its TLS ports use, made with openssl.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zemo::sim {

// One ser2net port: the accepter's layers before "tcp" (such as
// "telnet(rfc2217)" or "telnet(rfc2217),ssl(key=K,cert=C)"; empty for raw
// TCP), serving the pseudo-terminal `device`.
struct ServedPort {
  std::string layers;
  std::string device;
  std::string authdir = {};  // ser2net's folder of the clients' allowed certificates, if any
};

class SerialServer {
 public:
  // Starts ser2net (-d -u: it neither detaches, logging to output(), nor
  // takes UUCP locks) in `folder`, each port on a free TCP port of
  // 127.0.0.1, as the README's recipe has it: without ser2net's character
  // delay, and with TCP_NODELAY (otherwise an RFC 2217 opening waits about
  // 40 ms: ser2net holds its answers to the line's settings for this side's
  // delayed ACK). It ends with the thread that started it, so that a test
  // that crashes leaves no server behind. Waits until each port listens (not
  // connecting, which would open its device), within a generous bound (see
  // ready()).
  SerialServer(const std::string& folder, const std::vector<ServedPort>& ports);
  ~SerialServer();  // stops it
  SerialServer(const SerialServer&) = delete;
  SerialServer& operator=(const SerialServer&) = delete;

  bool ready() const { return m_ready; }
  std::uint16_t port(std::size_t index) const { return m_ports.at(index); }
  // What ser2net wrote to its standard output and error.
  std::string output() const;

 private:
  pid_t m_pid = -1;
  std::string m_log;
  std::vector<std::uint16_t> m_ports;
  bool m_ready = false;
};

// A free TCP port of 127.0.0.1 now (the kernel's pick; free until taken).
std::uint16_t FreePort();

// Certificates made with openssl in `folder`: a CA, a server certificate it
// signs for 127.0.0.1, one it signs for another host, and a server
// certificate signed by another CA, each with its key (mode 600).
struct Certificates {
  std::string ca;
  std::string cert, key;                    // 127.0.0.1's
  std::string other_host_cert, other_host_key;
  std::string other_ca_cert, other_ca_key;  // 127.0.0.1's, by another CA
  bool ok = false;
};
Certificates MakeCertificates(const std::string& folder);

}  // namespace zemo::sim
