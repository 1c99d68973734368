#include "serial_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace zemo::sim {
namespace {

// Only bounds against a server that never comes up, not expectations.
constexpr auto kStartBound = std::chrono::seconds(10);
constexpr auto kStopBound = std::chrono::seconds(10);

// True when something listens on 127.0.0.1:`port`, as the kernel's table of
// TCP sockets shows it.
bool Listening(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

// Runs a command and waits for it; true when it exited 0.
bool Run(const std::vector<std::string>& arguments, const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

SerialServer::SerialServer(const std::string& folder, const std::vector<ServedPort>& ports) {
  const std::string config = folder + "/ser2net.yaml";
  m_log = folder + "/ser2net.log";
  {
    std::ofstream yaml(config);
    yaml << "%YAML 1.1\n---\n";
    for (std::size_t i = 0; i < ports.size(); ++i) {
      m_ports.push_back(FreePort());
      const std::string layers = ports[i].layers.empty() ? "" : ports[i].layers + ",";
      yaml << "connection: &port" << i << "\n"
           << "  accepter: " << layers << "tcp(nodelay),127.0.0.1," << m_ports.back() << "\n"
           << "  connector: serialdev," << ports[i].device << ",115200n81,local\n"
           << "  options:\n    chardelay: false\n";
      if (!ports[i].authdir.empty()) yaml << "    authdir: " << ports[i].authdir << "\n";
    }
  }
  const pid_t parent = getpid();
  m_pid = fork();
  if (m_pid == 0) {
    // A test that crashes takes its server with it.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
    const int out = open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execlp("ser2net", "ser2net", "-d", "-u", "-c", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (m_pid > 0 && !m_ready && std::chrono::steady_clock::now() < deadline) {
    m_ready = true;
    for (const std::uint16_t port : m_ports) m_ready = m_ready && Listening(port);
    if (!m_ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) m_pid = -1;  // it ended: say so in output()
  }
  m_ready = m_ready && m_pid > 0;
}

SerialServer::~SerialServer() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  int status = 0;
  while (waitpid(m_pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string SerialServer::output() const {
  std::ifstream log(m_log);
  return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
}

Certificates MakeCertificates(const std::string& folder) {
  Certificates made;
  const std::string log = folder + "/openssl.log";
  auto key = [&](const std::string& name) { return folder + "/" + name + ".key"; };
  auto crt = [&](const std::string& name) { return folder + "/" + name + ".crt"; };
  // A self-signed CA; a certificate for `host` (its subjectAltName) that `ca` signs.
  auto authority = [&](const std::string& name) {
    return Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                "-keyout", key(name), "-out", crt(name)},
               log);
  };
  auto issue = [&](const std::string& name, const std::string& ca, const std::string& host) {
    const std::string san = (host.find_first_not_of("0123456789.") == std::string::npos ? "IP:" : "DNS:") + host;
    const std::string ext = folder + "/" + name + ".ext";
    std::ofstream(ext) << "subjectAltName=" << san << "\n";
    return Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + host, "-keyout", key(name),
                "-out", folder + "/" + name + ".csr"},
               log) &&
           Run({"openssl", "x509", "-req", "-in", folder + "/" + name + ".csr", "-CA", crt(ca), "-CAkey", key(ca),
                "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", crt(name)},
               log);
  };
  made.ok = authority("ca") && authority("other-ca") && issue("server", "ca", "127.0.0.1") &&
            issue("other-host", "ca", "depot.example") && issue("other-ca-server", "other-ca", "127.0.0.1");
  for (const char* name : {"ca", "other-ca", "server", "other-host", "other-ca-server"}) chmod(key(name).c_str(), 0600);
  made.ca = crt("ca");
  made.cert = crt("server");
  made.key = key("server");
  made.other_host_cert = crt("other-host");
  made.other_host_key = key("other-host");
  made.other_ca_cert = crt("other-ca-server");
  made.other_ca_key = key("other-ca-server");
  return made;
}

}  // namespace zemo::sim
