/*
 * Binds the transport library, lists adapters, holds one open and turns its answers into readings.
 * Listing comes first, because it is what binds the library that opening, asking and closing then
 * call through. Each query passes through HeldAdapter::Ask, which returns a non-empty reply or
 * throws, so the parsing code never sees an empty one.
 */
#include "Adapters.h"

#include "AdapterText.h"
#include "Configuration.h"
#include "DeviceConnection.h"
#include "Exchange.h"
#include "Platform.h"
#include "Transport.h"

std::vector<std::string> ListedAdapters() {
  // A failed binding leaves this unset, so the next call tries again.
  if (!TransportLibrary)
    TransportLibrary = BindTransportLibrary();
  if (!TransportLibrary)
    throw AdapterUnavailable(platform::NoTransportLibraryText());
  const auto names = ListAdapterNames();
  // No list at all is a failure; an empty list is a valid result and is returned.
  if (!names)
    throw AdapterUnavailable("the transport library cannot list the adapters");
  return *names;
}

std::vector<std::string> AttachedAdapters() {
  std::vector<std::string> names = ListedAdapters();
  if (names.empty())
    throw AdapterUnavailable(platform::NoAdapterText());
  return names;
}

HeldAdapter::HeldAdapter(const std::string &name) : m_name(name) {
  const std::string adapter = "adapter " + name;
  const std::int32_t result = OpenAdapter(name.c_str(), m_handle);
  // On the throwing paths below the destructor does not run, so a handle that failed to open is
  // never closed.
  if (result == QZUSB_OK)
    return;
  if (const auto said = platform::NetworkAdapterText(name, result))
    throw AdapterUnavailable(*said);
  switch (result) {
  case QZUSB_E_BUSY:
    throw AdapterInUse(adapter + " is in use by another program");
  case QZUSB_E_NODEV:
    throw AdapterUnavailable(adapter + " is not attached");
  case QZUSB_E_ACCESS:
    throw AdapterUnavailable(adapter + ": permission denied");
  case QZUSB_E_NOTTY:
    throw AdapterUnavailable(adapter + " does not lead to a terminal line");
  default:
    throw AdapterUnavailable(adapter + " cannot be opened");
  }
}

HeldAdapter::~HeldAdapter() { Transport.WQ_CloseDevice(&m_handle); }

std::string HeldAdapter::Ask(const std::string &command) {
  std::int32_t result = QZUSB_OK;
  std::string reply = Exchange(m_handle, command, result);
  // Any text wins over the result code, which matters only when nothing came back.
  if (!reply.empty())
    return reply;
  if (result == QZUSB_E_HELD || result == QZUSB_E_IO)
    if (const auto said = platform::NetworkAdapterText(m_name, result)) {
      if (result == QZUSB_E_HELD)
        throw AdapterInUse(*said);
      throw ConnectionLost(*said);
    }
  throw AdapterSilent("adapter " + m_name + " does not answer");
}

std::optional<std::uint32_t> Readings::Serial() const {
  // The pointer's distance from the table's start is the row: an entry at row 3 reads values[3].
  return values[static_cast<std::size_t>(FindParameter("SNUMBER") - Parameters.data())];
}

Readings ReadAll(HeldAdapter &adapter) {
  Readings readings;
  ReadAll(adapter, readings);
  return readings;
}

void ReadAll(HeldAdapter &adapter, Readings &readings) {
  for (std::size_t row = 0; row < Parameters.size(); ++row) {
    const Parameter &parameter = Parameters[row];
    if (!parameter.query)
      continue;
    // A throw here ends the loop, leaving earlier rows filled and later ones untouched.
    const std::string reply = adapter.Ask(parameter.query);
    if (parameter.encoding == Encoding::Firmware) {
      if (const auto text = AnswerText(reply, parameter.key))
        readings.firmware = Utf8(FromAdapterText(*text));
    } else {
      readings.values[row] = ParseAnswer(reply, parameter.key);
    }
  }
}

std::optional<std::uint32_t> AskSerial(HeldAdapter &adapter) {
  const Parameter &serial = *FindParameter("SNUMBER");
  // Silence throws; an answer without a usable value gives an empty optional.
  return ParseAnswer(adapter.Ask(serial.query), serial.key);
}

