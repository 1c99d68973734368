/*
 * Plays the adapter behind the entry-point table. Construction saves Transport and DeviceHandle
 * and points the table at the functions here; destruction puts both back. A write records the
 * command and leaves its answer in pending, where the next read takes it, so a write must precede
 * its read. All of them share `current`, so only one ScriptedTransport may be alive at a time.
 */
#include "scripted_transport.h"

#include <algorithm>
#include <cstring>

namespace zemo::test {
namespace {

ScriptedAdapter *current = nullptr;
constexpr uint32_t kHandle = 7;

int32_t QZUSB_CALL Write(uint32_t, const void *data, uint32_t length, uint32_t *written) {
  const std::string command(static_cast<const char *>(data), length);
  current->commands.push_back(command);
  if (current->answer) {
    current->pending = current->answer(command);
  } else {
    const auto found = current->answers.find(command);
    current->pending = found == current->answers.end() ? std::string() : found->second;
  }
  *written = length;
  return QZUSB_OK;
}

int32_t QZUSB_CALL Read(uint32_t, void *buffer, uint32_t max, uint32_t *received) {
  const uint32_t count = static_cast<uint32_t>(std::min<std::size_t>(current->pending.size(), max));
  std::memcpy(buffer, current->pending.data(), count);
  // What did not fit into max stays for a further read, until a write replaces it.
  current->pending.erase(0, count);
  *received = count;
  // An empty answer looks to the caller like an adapter that did not reply in time.
  return count ? QZUSB_OK : QZUSB_E_TIMEOUT;
}

int32_t QZUSB_CALL Other(uint32_t) { return QZUSB_OK; }

} // namespace

ScriptedTransport::ScriptedTransport(ScriptedAdapter &adapter) : m_saved(Transport), m_savedHandle(DeviceHandle) {
  current = &adapter;
  Transport = TransportEntryPoints{};
  Transport.WQ_Write = Write;
  Transport.WQ_ReadNotTimeOut = Read;
  Transport.WQ_Read = Read;
  Transport.WQ_Purge = Other;
  DeviceHandle = kHandle;
}

ScriptedTransport::~ScriptedTransport() {
  Transport = m_saved;
  DeviceHandle = m_savedHandle;
  current = nullptr;
}

} // namespace zemo::test
