// peer.h - peers of a test's own on 127.0.0.1, for what a real serial server
// does not do: one that never answers, one that closes mid-answer, an RFC
// 2217 server that refuses the line's settings.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "unique_fd.h"

namespace zemo::test {

// A listening socket on 127.0.0.1 that plays a peer: `serve` runs on a
// thread of its own for each connection accepted (none when it is null:
// the kernel still completes the connection, and nothing ever answers).
class Peer {
 public:
  explicit Peer(std::function<void(int)> serve = nullptr) {
    m_fd = qzusb::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_fd.get(), 8) != 0 ||
        getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    m_port = ntohs(address.sin_port);
    if (serve) {
      m_thread = std::thread([this, serve] {
        const int client = accept(m_fd.get(), nullptr, nullptr);  // ends when the socket is shut down
        if (client >= 0) {
          serve(client);
          close(client);
        }
      });
    }
  }
  ~Peer() {
    shutdown(m_fd.get(), SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
  }
  std::uint16_t port() const { return m_port; }
  // How many connections wait to be accepted now.
  int Waiting() {
    const int flags = fcntl(m_fd.get(), F_GETFL);
    fcntl(m_fd.get(), F_SETFL, flags | O_NONBLOCK);
    int count = 0;
    for (int client; (client = accept(m_fd.get(), nullptr, nullptr)) >= 0; ++count) close(client);
    fcntl(m_fd.get(), F_SETFL, flags);
    return count;
  }

 private:
  qzusb::UniqueFd m_fd;
  std::uint16_t m_port = 0;
  std::thread m_thread;
};

// Plays an RFC 2217 server on `client` that takes the COM port option but
// sets 9600 bit/s whatever it is asked, answering every other setting as
// asked, until the client closes; the number of settings it answered.
inline int ServeStubbornRfc2217(int client) {
  int asked = 0;
  const unsigned char will[] = {0xff, 0xfd, 44};  // DO COM-PORT-OPTION
  if (write(client, will, sizeof will) != sizeof will) return asked;
  std::string in;
  unsigned char buffer[256];
  for (ssize_t n; (n = read(client, buffer, sizeof buffer)) > 0;) {
    in.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
    // Each "IAC SB 44 command value IAC SE" is answered with command + 100.
    for (std::size_t sb; (sb = in.find("\xff\xfa\x2c")) != std::string::npos;) {
      const std::size_t se = in.find("\xff\xf0", sb);
      if (se == std::string::npos) break;
      std::string reply = in.substr(sb, se + 2 - sb);
      reply[3] = static_cast<char>(reply[3] + 100);
      if (reply[3] == 101) reply = std::string("\xff\xfa\x2c\x65\x00\x00\x25\x80\xff\xf0", 10);  // 9600
      ++asked;
      if (write(client, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return asked;
      in.erase(0, se + 2);
    }
  }
  return asked;
}

}  // namespace zemo::test
