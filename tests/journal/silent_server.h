// silent_server.h - a PostgreSQL server that never answers, for the tests of
// the journal and of the window's journal.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace zemo::journal::test {

// A listening socket on 127.0.0.1 that never answers: the kernel completes
// its connections, and then nothing ever comes back.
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
  ~SilentServer() {
    for (const int client : m_clients)
      close(client);
    close(m_fd);
  }
  int port() const { return m_port; }

  // Whether the first client that connected is connected still, waiting
  // for an answer: the connections the kernel completed are taken (and
  // never answered either), and what that one sent is read; false when it
  // closed its end, or none came.
  bool FirstClientWaits() {
    for (pollfd waiting{m_fd, POLLIN, 0}; poll(&waiting, 1, 0) > 0;) {
      const int client = accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0)
        break;
      m_clients.push_back(client);
    }
    if (m_clients.empty())
      return false;
    char sent[512];
    ssize_t got;
    while ((got = recv(m_clients.front(), sent, sizeof sent, 0)) > 0) {
    }
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

private:
  int m_fd;
  int m_port = 0;
  std::vector<int> m_clients;
};

} // namespace zemo::journal::test
