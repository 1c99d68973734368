// in_silent_dns COMMAND [ARGUMENT...]
//
// Runs COMMAND where the only name server never answers, with no network
// but the loopback: in a network namespace of its own, whose 127.0.0.1:53
// is a UDP socket that nothing reads (it stays open in COMMAND), and in a
// mount namespace of its own, where /etc/resolv.conf names that server alone
// and has the resolver wait as long as it may (30 s a try, 5 tries). The
// namespaces need root; where they cannot be made it exits 77, which ctest
// counts as skipped. ZEMO_TEST_SILENT_DNS is set for COMMAND.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Fail(const char *what) {
  std::fprintf(stderr, "in_silent_dns: %s: %s\n", what, std::strerror(errno));
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: in_silent_dns COMMAND [ARGUMENT...]\n");
    return 2;
  }
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "in_silent_dns: no namespaces of its own here (%s): skipped\n", std::strerror(errno));
    return 77;
  }
  // What is mounted from here on stays in this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Fail("making the mounts private");

  const int control = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  if (control < 0 || ioctl(control, SIOCGIFFLAGS, &loopback) != 0)
    return Fail("the loopback");
  loopback.ifr_flags |= IFF_UP;
  if (ioctl(control, SIOCSIFFLAGS, &loopback) != 0)
    return Fail("bringing the loopback up");
  close(control);

  // The name server: questions arrive and wait in its queue for good.
  const int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    return Fail("127.0.0.1:53");

  char conf[] = "/tmp/in-silent-dns-XXXXXX";
  const int file = mkstemp(conf);
  const char text[] = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  if (file < 0 || write(file, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1))
    return Fail("the resolver's settings");
  close(file);
  chmod(conf, 0644);
  const bool mounted = mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  const int mountError = errno;
  unlink(conf); // the mount keeps it
  // Without /etc/resolv.conf the resolver asks 127.0.0.1 all the same.
  if (!mounted && mountError != ENOENT) {
    errno = mountError;
    return Fail("/etc/resolv.conf");
  }

  setenv("ZEMO_TEST_SILENT_DNS", "1", 1);
  execvp(argv[1], argv + 1);
  return Fail(argv[1]);
}
