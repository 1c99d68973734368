// qzusb.cpp - the portable core of libQZUSB: the eight entry points, their
// argument checks, the handle table and the opt-in trace. Answer framing is
// in answer_framing.cpp.
// Everything that touches the operating system is behind port.h.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "answer_framing.h"
#include "port.h"
#include "qzusb.h"
#include "trace.h"

namespace qzusb {
// ---- trace (QZUSB_TRACE=1) ----

bool TraceOn() {
  static const bool on = [] {
    const char* value = std::getenv("QZUSB_TRACE");
    return value && std::strcmp(value, "1") == 0;
  }();
  return on;
}

void Trace(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "qzusb: %s\n", line);
}

namespace {

constexpr auto kDefaultTimeout = Millis(500);
constexpr std::size_t kTraceBytes = 200;
// A listed name (at most QZUSB_NAME_MAX bytes, device_dir.h's kMaxAdapterName) is
// copied whole into its entry and must leave room for the terminator.
static_assert(QZUSB_NAME_OFFSET + QZUSB_NAME_MAX + 1 == QZUSB_ENTRY_SIZE);

// Bytes as a quoted C-like string, control and 8-bit bytes escaped.
std::string Printable(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text = "\"";
  for (std::size_t i = 0; i < size && i < kTraceBytes; ++i) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7f && bytes[i] != '"' && bytes[i] != '\\') {
      text += static_cast<char>(bytes[i]);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", bytes[i]);
      text += escaped;
    }
  }
  text += size > kTraceBytes ? "\"..." : "\"";
  return text;
}

// Arguments are evaluated only when tracing. A trace line that cannot be
// made (no memory for it) is left out rather than failing the call.
#define TRACE_CALL(...)    \
  do {                     \
    if (!TraceOn()) break; \
    try {                  \
      Trace(__VA_ARGS__);  \
    } catch (...) {        \
    }                      \
  } while (0)

// ---- handle table ----

struct Device {
  std::unique_ptr<Port> port;
  Millis read_timeout = kDefaultTimeout;
  Millis write_timeout = kDefaultTimeout;
};

// Handles are never 0 and are not reused while open. The table's lock is
// held only to look up, so a blocking read on one handle does not hold up
// calls on another; the shared_ptr keeps a device alive until its last call
// returns, even if another thread closes it meanwhile.
class HandleTable {
 public:
  uint32_t Add(std::shared_ptr<Device> device) {
    std::lock_guard lock(m_mutex);
    while (m_next == 0 || m_devices.count(m_next)) ++m_next;
    m_devices.emplace(m_next, std::move(device));
    return m_next++;
  }

  std::shared_ptr<Device> Find(uint32_t handle) {
    std::lock_guard lock(m_mutex);
    const auto it = m_devices.find(handle);
    return it == m_devices.end() ? nullptr : it->second;
  }

  bool Remove(uint32_t handle) {
    std::lock_guard lock(m_mutex);
    return m_devices.erase(handle) != 0;
  }

 private:
  std::mutex m_mutex;
  std::map<uint32_t, std::shared_ptr<Device>> m_devices;
  uint32_t m_next = 1;
};

HandleTable& Handles() {
  static HandleTable table;
  return table;
}

// No exception leaves an entry point: its caller is C, or the tool's event
// loop, which must not see one.
template <typename Call>
int32_t Guarded(Call call) noexcept {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return QZUSB_E_NOMEM;
  } catch (...) {
    return QZUSB_E_IO;
  }
}

int32_t Result(IoResult io) {
  switch (io) {
    case IoResult::kOk:
      return QZUSB_OK;
    case IoResult::kTimedOut:
      return QZUSB_E_TIMEOUT;
    case IoResult::kGone:
      return QZUSB_E_IO;
    case IoResult::kHeld:
      return QZUSB_E_HELD;
  }
  return QZUSB_E_IO;
}

int32_t ReadResult(IoResult io, std::size_t got) {
  if (got > 0) return QZUSB_OK;
  return io == IoResult::kOk ? QZUSB_E_TIMEOUT : Result(io);
}

}  // namespace
}  // namespace qzusb

using namespace qzusb;

extern "C" {

int32_t QZUSB_CALL WQ_GetListDevices(int32_t type, void* buffer, uint32_t* count) {
  return Guarded([&]() -> int32_t {
    if (type != QZUSB_DEVICE_TYPE) return QZUSB_E_TYPE;
    if (!count) return QZUSB_E_ARG;
    const std::vector<std::string> names = ListAdapterNames();
    uint32_t written = 0;
    if (!buffer) {
      written = static_cast<uint32_t>(names.size());
    } else {
      auto* entries = static_cast<unsigned char*>(buffer);
      for (; written < *count && written < names.size(); ++written) {
        unsigned char* entry = entries + std::size_t{written} * QZUSB_ENTRY_SIZE;
        std::memset(entry, 0, QZUSB_ENTRY_SIZE);
        for (int byte = 0; byte < 4; ++byte) entry[byte] = static_cast<unsigned char>(written >> (8 * byte));
        std::memcpy(entry + QZUSB_NAME_OFFSET, names[written].data(), names[written].size());
      }
    }
    TRACE_CALL("WQ_GetListDevices(%s, room %u) -> %u of %zu", buffer ? "buffer" : "null",
               buffer ? *count : 0u, written, names.size());
    *count = written;
    return QZUSB_OK;
  });
}

int32_t QZUSB_CALL WQ_OpenDevice(int32_t type, const char* name, uint32_t* handle) {
  return Guarded([&]() -> int32_t {
    if (type != QZUSB_DEVICE_TYPE) return QZUSB_E_TYPE;
    if (!name || !handle) return QZUSB_E_ARG;
    // Read no further than a list entry's name field.
    const std::string adapter(name, strnlen(name, QZUSB_NAME_MAX + 1));
    auto device = std::make_shared<Device>();
    const int32_t result = OpenPort(adapter, device->port);
    if (result == QZUSB_OK) *handle = Handles().Add(std::move(device));
    TRACE_CALL("WQ_OpenDevice(%s) -> %d, handle %u", Printable(adapter.data(), adapter.size()).c_str(),
               result, result == QZUSB_OK ? *handle : 0u);
    return result;
  });
}

int32_t QZUSB_CALL WQ_CloseDevice(uint32_t* handle) {
  return Guarded([&]() -> int32_t {
    if (!handle) return QZUSB_E_ARG;
    const uint32_t closing = *handle;
    if (!Handles().Remove(closing)) return QZUSB_E_HANDLE;
    *handle = 0;
    TRACE_CALL("WQ_CloseDevice(%u) -> 0", closing);
    return QZUSB_OK;
  });
}

int32_t QZUSB_CALL WQ_SetTimeouts(uint32_t handle, uint32_t read_ms, uint32_t write_ms) {
  return Guarded([&]() -> int32_t {
    const auto device = Handles().Find(handle);
    if (!device) return QZUSB_E_HANDLE;
    device->read_timeout = Millis(read_ms);
    device->write_timeout = Millis(write_ms);
    TRACE_CALL("WQ_SetTimeouts(%u, %u, %u) -> 0", handle, read_ms, write_ms);
    return QZUSB_OK;
  });
}

int32_t QZUSB_CALL WQ_Write(uint32_t handle, const void* data, uint32_t length, uint32_t* written) {
  return Guarded([&]() -> int32_t {
    const auto device = Handles().Find(handle);
    if (!device) return QZUSB_E_HANDLE;
    if (!written || (!data && length > 0)) return QZUSB_E_ARG;
    std::size_t sent = 0;
    const IoResult io = device->port->Write(static_cast<const char*>(data), length,
                                            device->write_timeout, sent);
    *written = static_cast<uint32_t>(sent);
    const int32_t result = Result(io);
    TRACE_CALL("WQ_Write(%u, %s) -> %d, %zu of %u written", handle, Printable(data, length).c_str(),
               result, sent, length);
    return result;
  });
}

int32_t QZUSB_CALL WQ_Read(uint32_t handle, void* buffer, uint32_t max, uint32_t* received) {
  return Guarded([&]() -> int32_t {
    const auto device = Handles().Find(handle);
    if (!device) return QZUSB_E_HANDLE;
    if (!received || (!buffer && max > 0)) return QZUSB_E_ARG;
    std::size_t got = 0;
    int32_t result = QZUSB_OK;
    if (max > 0) {
      const IoResult io = device->port->Read(static_cast<char*>(buffer), max, device->read_timeout, got);
      result = ReadResult(io, got);
    }
    *received = static_cast<uint32_t>(got);
    TRACE_CALL("WQ_Read(%u, max %u) -> %d, %s", handle, max, result, Printable(buffer, got).c_str());
    return result;
  });
}

int32_t QZUSB_CALL WQ_ReadNotTimeOut(uint32_t handle, void* buffer, uint32_t max, uint32_t* received) {
  return Guarded([&]() -> int32_t {
    const auto device = Handles().Find(handle);
    if (!device) return QZUSB_E_HANDLE;
    if (!received || (!buffer && max > 0)) return QZUSB_E_ARG;
    Answer answer{IoResult::kOk, 0, 0};
    int32_t result = QZUSB_OK;
    if (max > 0) {
      // The read time-out bounds the wait for the first byte, and once more
      // the rest of the answer.
      answer = ReadAnswer(*device->port, static_cast<char*>(buffer), max, device->read_timeout);
      result = ReadResult(answer.io, answer.size);
    }
    *received = static_cast<uint32_t>(answer.size);
    TRACE_CALL("WQ_ReadNotTimeOut(%u, max %u) -> %d, %s%s%s", handle, max, result,
               Printable(buffer, answer.size).c_str(), answer.dropped > 0 ? ", dropped without its ';': " : "",
               answer.dropped > 0 ? Printable(buffer, answer.dropped).c_str() : "");
    return result;
  });
}

int32_t QZUSB_CALL WQ_Purge(uint32_t handle) {
  return Guarded([&]() -> int32_t {
    const auto device = Handles().Find(handle);
    if (!device) return QZUSB_E_HANDLE;
    device->port->Purge();
    TRACE_CALL("WQ_Purge(%u) -> 0", handle);
    return QZUSB_OK;
  });
}

}  // extern "C"
