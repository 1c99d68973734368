#pragma once
// Ctrl-C (SIGINT) and SIGTERM taken as news rather than as an end: both are
// blocked and read from a signalfd by a thread of their own, so no code runs
// in a signal handler and no system call of the work is cut short by one. A
// signal that the process was started with ignored (as a background job's
// Ctrl-C) stays ignored.

#include <signal.h>

#include <functional>
#include <thread>

#include "unique_fd.h"

class SignalWatch {
public:
  // Blocks both signals in the calling thread, and so in every thread it
  // starts from now on (make this before them), and calls `signalled` on the
  // watching thread after each one.
  explicit SignalWatch(std::function<void()> signalled);
  // Ends the watching thread and unblocks the signals again.
  ~SignalWatch();
  SignalWatch(const SignalWatch &) = delete;
  SignalWatch &operator=(const SignalWatch &) = delete;

private:
  void Watch();

  std::function<void()> m_signalled;
  sigset_t m_before{};
  qzusb::UniqueFd m_signals, m_wake; // a signalfd; an eventfd that ends the watch
  std::thread m_thread;
};
