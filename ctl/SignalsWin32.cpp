#include "Signals.h"

#include <windows.h>

#include <mutex>
#include <stdexcept>
#include <string>

void BlockStops() {} // the console's handler runs on a thread of the system's

namespace {

// The system calls the handler on a thread of its own, and may do so while
// the watch ends: the watch it reaches is taken and left under this lock.
std::mutex watchLock;
const std::function<void(Stop)> *watching = nullptr;

BOOL WINAPI Handler(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
    return FALSE; // closing the console, logging off: the system's way
  const std::lock_guard lock(watchLock);
  if (!watching)
    return FALSE;
  (*watching)(Stop::Interrupt);
  return TRUE;
}

} // namespace

SignalWatch::SignalWatch(std::function<void(Stop)> stopped) : m_stopped(std::move(stopped)) {
  const std::lock_guard lock(watchLock);
  if (watching)
    throw std::logic_error("one Ctrl-C watch at a time");
  if (!SetConsoleCtrlHandler(Handler, TRUE))
    throw std::runtime_error("cannot watch for Ctrl-C: error " + std::to_string(GetLastError()));
  watching = &m_stopped;
}

SignalWatch::~SignalWatch() {
  SetConsoleCtrlHandler(Handler, FALSE);
  const std::lock_guard lock(watchLock); // after a handler call in progress
  watching = nullptr;
}
