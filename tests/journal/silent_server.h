// silent_server.h - a PostgreSQL server that never answers, for the tests of
// the journal and of the window's journal.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zemo::journal::test {

// A listening socket on 127.0.0.1 whose connections are never accepted: the
// kernel completes them, and then nothing ever answers.
class SilentServer {
public:
  SilentServer() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(m_fd, 16) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    m_port = ntohs(address.sin_port);
  }
  ~SilentServer() { close(m_fd); }
  int port() const { return m_port; }

private:
  int m_fd;
  int m_port = 0;
};

} // namespace zemo::journal::test
