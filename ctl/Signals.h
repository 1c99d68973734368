#pragma once
// A run's stop taken as news rather than as an end, so that no code of the
// work is cut short by it: Ctrl-C or SIGTERM (an interrupt), the terminal
// hanging up (SIGHUP: the terminal window or SSH session closed), and the
// reader of standard output gone (a pipe whose other end was closed).
//
// Linux (SignalsPosix.cpp): SIGINT, SIGTERM and SIGHUP are blocked and read
// from a signalfd by a thread of their own, so no code runs in a signal
// handler and no system call of the work is interrupted; a signal that the
// process was started with ignored (as a background job's Ctrl-C) stays
// ignored. The same thread sees a pipe or socket on standard output lose its
// reader. SIGPIPE is ignored from the first watch on, for the rest of the
// process: a write to a closed output then fails (Output in Terminal.h says
// so) instead of ending the process, and with it the work. Windows
// (SignalsWin32.cpp): Ctrl-C and Ctrl-Break reach a console control handler,
// which the system calls on a thread of its own; a process started with
// Ctrl-C ignored is not told of it.

#include <functional>
#include <thread>

#ifndef _WIN32
#include <signal.h>

#include "unique_fd.h"
#endif

enum class Stop {
  Interrupt,    // Ctrl-C, SIGTERM
  HangUp,       // SIGHUP
  OutputClosed, // standard output's reader gone
};

// Blocks, in the calling thread, the signals a watch takes (Linux; nothing
// on Windows): for a thread that may be made before the watch, which they
// must not reach (and end the process by) once the watch takes them.
void BlockStops();

class SignalWatch {
public:
  // Takes the stops from now on, and calls `stopped` on a thread of the
  // watch's after each one (a closed output once). Linux: blocks the
  // signals in the calling thread, and so in every thread it starts from now
  // on (make this before them).
  explicit SignalWatch(std::function<void(Stop)> stopped);
  // Ends the watch; the signals act as before it again (SIGPIPE stays ignored).
  ~SignalWatch();
  SignalWatch(const SignalWatch &) = delete;
  SignalWatch &operator=(const SignalWatch &) = delete;

private:
  std::function<void(Stop)> m_stopped;
#ifndef _WIN32
  void Watch();

  sigset_t m_before{};
  qzusb::UniqueFd m_signals, m_wake; // a signalfd; an eventfd that ends the watch
  bool m_watchOutput = false;         // standard output is a pipe or a socket
  std::thread m_thread;
#endif
};
