/*
 * A thread of the watch's own polls a signalfd, an eventfd and, when standard output is a pipe or
 * a socket, that descriptor too, and calls m_stopped from there. The constructor blocks the
 * signals, opens the two descriptors and starts the thread, in that order. The destructor writes
 * to the eventfd, joins the thread and puts the old signal mask back.
 */
#include "Signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

void BlockStops() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int number : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&signals, number);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

SignalWatch::SignalWatch(std::function<void(Stop)> stopped) : m_stopped(std::move(stopped)) {
  signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    if (sigaction(number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN)
      sigaddset(&signals, number); // blocked, an ignored signal would be read too
  }
  struct stat output {};
  m_watchOutput = fstat(STDOUT_FILENO, &output) == 0 && (S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode));
  // Blocked before the thread starts, which inherits the mask. The former mask is kept for the
  // destructor and for a constructor that fails.
  pthread_sigmask(SIG_BLOCK, &signals, &m_before);
  m_signals = qzusb::UniqueFd(signalfd(-1, &signals, SFD_CLOEXEC));
  m_wake = qzusb::UniqueFd(eventfd(0, EFD_CLOEXEC));
  try {
    if (!m_signals || !m_wake)
      throw std::runtime_error(std::string("cannot watch for Ctrl-C: ") + std::strerror(errno));
    m_thread = std::thread([this] { Watch(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
    throw;
  }
}

SignalWatch::~SignalWatch() {
  const std::uint64_t end = 1;
  if (write(m_wake.get(), &end, sizeof end) != sizeof end)
    std::abort(); // an eventfd takes this write; without it the join would never return
  // Waits for a call of m_stopped in progress, so the watch must not be destroyed from within that
  // call.
  m_thread.join();
  pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
}

void SignalWatch::Watch() {
  for (;;) {
    // Standard output asks for no event: a pipe whose reader is gone still
    // reports an error (a socket, a hang-up), once.
    pollfd entries[3] = {{m_signals.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    // An interrupted poll leaves each revents at 0, so the pass does nothing and the loop polls
    // again.
    if (poll(entries, m_watchOutput ? 3 : 2, -1) < 0 && errno != EINTR)
      return;
    if (entries[1].revents != 0)
      return;
    if (m_watchOutput && (entries[2].revents & (POLLERR | POLLHUP)) != 0) {
      // The error condition lasts: with the entry still polled, each later poll would return at
      // once.
      m_watchOutput = false;
      m_stopped(Stop::OutputClosed);
    }
    signalfd_siginfo info;
    if (entries[0].revents != 0 && read(m_signals.get(), &info, sizeof info) == sizeof info)
      m_stopped(info.ssi_signo == SIGHUP ? Stop::HangUp : Stop::Interrupt);
  }
}
