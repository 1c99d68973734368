#pragma once
// Ctrl-C taken as news rather than as an end, so that no code of the work
// is cut short by it. Linux (SignalsPosix.cpp): SIGINT and SIGTERM are
// blocked and read from a signalfd by a thread of their own, so no code runs
// in a signal handler and no system call of the work is interrupted; a
// signal that the process was started with ignored (as a background job's
// Ctrl-C) stays ignored. Windows (SignalsWin32.cpp): Ctrl-C and Ctrl-Break
// reach a console control handler, which the system calls on a thread of
// its own; a process started with Ctrl-C ignored is not told of it.

#include <functional>
#include <thread>

#ifndef _WIN32
#include <signal.h>

#include "unique_fd.h"
#endif

class SignalWatch {
public:
  // Takes the signals from now on, and calls `signalled` on a thread of the
  // watch's after each one. Linux: blocks them in the calling thread, and so
  // in every thread it starts from now on (make this before them).
  explicit SignalWatch(std::function<void()> signalled);
  // Ends the watch; the signals act as before it again.
  ~SignalWatch();
  SignalWatch(const SignalWatch &) = delete;
  SignalWatch &operator=(const SignalWatch &) = delete;

private:
  std::function<void()> m_signalled;
#ifndef _WIN32
  void Watch();

  sigset_t m_before{};
  qzusb::UniqueFd m_signals, m_wake; // a signalfd; an eventfd that ends the watch
  std::thread m_thread;
#endif
};
