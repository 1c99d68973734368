// port.h - what the portable core of libQZUSB (qzusb.cpp) needs from the
// operating system: finding adapters and moving bytes to and from one.
// port_posix.cpp implements it with termios and poll, port_win32.cpp with
// COM ports; port_network.cpp adds adapters behind a serial server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qzusb {

using Millis = std::chrono::milliseconds;

enum class IoResult {
  kOk,        // bytes moved
  kTimedOut,  // nothing (or not everything) moved in time
  kGone,      // the adapter vanished; every later call says so at once
  kHeld,      // a network adapter's server closed at once, serving another client
};

class Port {
 public:
  virtual ~Port() = default;

  // Waits up to `wait` for input, then reads what is waiting, at most `size`
  // bytes. kOk means got > 0; otherwise got is 0.
  virtual IoResult Read(char* buffer, std::size_t size, Millis wait, std::size_t& got) = 0;

  // Writes all `size` bytes unless `timeout` passes first or the adapter
  // vanishes; `written` counts what went out either way.
  virtual IoResult Write(const char* data, std::size_t size, Millis timeout,
                         std::size_t& written) = 0;

  // Discards input not yet read and output not yet sent.
  virtual void Purge() = 0;
};

// Names of the adapters attached now, in name order.
std::vector<std::string> ListAdapterNames();

// Opens the adapter called `name`. Returns QZUSB_OK and sets `port`, or a
// QZUSB_E_* code.
int32_t OpenPort(const std::string& name, std::unique_ptr<Port>& port);

}  // namespace qzusb
