// port_posix.cpp - adapters as serial ttys on Linux: a USB serial device for
// a real adapter, a pseudo-terminal for zemo-sim. termios and poll are used
// directly: pseudo-terminals lack the modem-control ioctls that general
// serial libraries insist on.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "device_dir.h"
#include "port.h"
#include "port_network.h"
#include "qzusb.h"
#include "settle.h"
#include "unique_fd.h"

namespace qzusb {
namespace {

int32_t ResultFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return QZUSB_E_NODEV;
    case EACCES:
    case EPERM:
    case EROFS:
      return QZUSB_E_ACCESS;
    case EBUSY:
    case EWOULDBLOCK:
      return QZUSB_E_BUSY;
    case ENOTTY:
    case EISDIR:
      return QZUSB_E_NOTTY;
    default:
      return QZUSB_E_IO;
  }
}

// Raw 8-bit, no echo, no flow control, 115200 8N1. VMIN 1 with O_NONBLOCK
// makes "nothing waiting" EAGAIN, so a read of 0 bytes can only mean hang-up.
bool MakeRaw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// What an earlier session left is discarded before the first transfer
// (settle.h), by polling the tty.
void DiscardUntilQuiet(int fd, bool leftovers, Clock::time_point flushed) {
  char buffer[4096];
  qzusb::DiscardUntilQuiet(flushed, leftovers, [fd, &buffer](Millis wait) -> long {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(wait.count()));
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return -1;  // hung up
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    return static_cast<long>(n);
  });
}

class PosixPort final : public Port {
 public:
  PosixPort(UniqueFd fd, bool leftovers)
      : m_fd(std::move(fd)), m_flushed(Clock::now()), m_leftovers(leftovers) {}

  IoResult Read(char* buffer, std::size_t size, Millis wait, std::size_t& got) override {
    Settle();
    got = 0;
    const auto deadline = Clock::now() + wait;
    while (!m_gone) {
      if (!Wait(POLLIN, deadline)) return IoResult::kTimedOut;
      const ssize_t n = read(m_fd.get(), buffer, size);
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        return IoResult::kOk;
      }
      if (n < 0 && errno == EINTR) continue;
      // Ready, yet nothing there (another reader was first, or a driver
      // announced what it did not have): wait again, if there is time.
      if (n < 0 && errno == EAGAIN) {
        if (Clock::now() >= deadline) return IoResult::kTimedOut;
        continue;
      }
      // 0 bytes from a raw tty with VMIN 1 is a hang-up; EIO an unplug.
      m_gone = true;
    }
    return IoResult::kGone;
  }

  IoResult Write(const char* data, std::size_t size, Millis timeout,
                 std::size_t& written) override {
    Settle();
    written = 0;
    const auto deadline = Clock::now() + timeout;
    while (!m_gone && written < size) {
      const ssize_t n = write(m_fd.get(), data + written, size - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n == 0 || errno == EAGAIN) {
        // No room: wait for some, unless the time is up (a terminal may
        // report room it then does not take).
        if (Clock::now() >= deadline || !Wait(POLLOUT, deadline)) return IoResult::kTimedOut;
      } else if (errno != EINTR) {
        m_gone = true;
      }
    }
    return m_gone ? IoResult::kGone : IoResult::kOk;
  }

  void Purge() override {
    Settle();
    tcflush(m_fd.get(), TCIOFLUSH);
  }

 private:
  // Once, before the first transfer: the rest of the earlier session goes.
  void Settle() {
    if (m_settled) return;
    m_settled = true;
    DiscardUntilQuiet(m_fd.get(), m_leftovers, m_flushed);
  }

  // False when the deadline passes before the tty is ready. A hang-up or an
  // error also ends the wait: the next read or write reports it.
  bool Wait(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::ceil<Millis>(deadline - Clock::now());
      const int ms = static_cast<int>(std::clamp<Millis::rep>(left.count(), 0, INT_MAX));
      pollfd entry{m_fd.get(), events, 0};
      const int ready = poll(&entry, 1, ms);
      if (ready > 0) return true;
      if (ready == 0) {
        if (ms == 0) return false;
        continue;  // woke a little early; the loop recomputes what is left
      }
      if (errno != EINTR) return true;
    }
  }

  UniqueFd m_fd;
  Clock::time_point m_flushed;
  bool m_leftovers;
  bool m_settled = false;
  bool m_gone = false;
};

// QZUSB_OK for the node `st` behind the link `path` if it may be opened,
// else why it may not.
int32_t CheckNode(const std::string& path, const struct stat& st) {
  switch (CheckAdapterLink(path, st)) {
    case NodeCheck::kUsable:
      return QZUSB_OK;
    case NodeCheck::kNotTerminal:
      return QZUSB_E_NOTTY;
    case NodeCheck::kNotOurs:
      return QZUSB_E_ACCESS;
    case NodeCheck::kUnclaimed:
      return QZUSB_E_NODEV;  // its simulator is gone
  }
  return QZUSB_E_NOTTY;
}

}  // namespace

std::vector<std::string> ListAdapterNames() {
  // Creating our own directory early leaves no room for someone else to
  // create it first (they would fail the trust check anyway).
  EnsureUserDeviceDirectory();
  std::vector<std::string> names;
  for (AdapterLink& link : ListAdapterLinks()) names.push_back(std::move(link.name));
  // Network adapters after the local ones, so that the first listed (the
  // one the window opens) is a local adapter whenever one is attached.
  for (std::string& name : ListNetworkAdapterNames(names)) names.push_back(std::move(name));
  return names;
}

int32_t OpenPort(const std::string& name, std::unique_ptr<Port>& port) {
  const std::string path = FindAdapterLink(name);
  if (path.empty()) return OpenNetworkPort(name, port);
  // Checked before open(): opening some devices (a FIFO, /dev/ptmx) blocks or
  // has effects of its own.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return ResultFromErrno(errno);
  if (const int32_t refused = CheckNode(path, st); refused != QZUSB_OK) return refused;

  UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return ResultFromErrno(errno);
  // The link may have changed meanwhile: what was opened is checked again, and
  // if it is refused it is closed untouched, its settings and input as they were.
  if (fstat(fd.get(), &st) != 0) return ResultFromErrno(errno);
  if (const int32_t refused = CheckNode(path, st); refused != QZUSB_OK) return refused;
  if (!isatty(fd.get())) return QZUSB_E_NOTTY;
  // Exclusive through an advisory lock rather than TIOCEXCL: the lock goes
  // with the process, whereas a pseudo-terminal that zemo-sim keeps open
  // would stay exclusive after a client that never closed it had exited.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return ResultFromErrno(errno);
  if (!MakeRaw(fd.get())) return ResultFromErrno(errno);
  // Whatever was waiting belongs to an earlier session, and so does what
  // follows before the line goes quiet.
  int waiting = 0;
  const bool leftovers = ioctl(fd.get(), FIONREAD, &waiting) != 0 || waiting > 0;
  tcflush(fd.get(), TCIOFLUSH);
  port = std::make_unique<PosixPort>(std::move(fd), leftovers);
  return QZUSB_OK;
}

}  // namespace qzusb
