#include "Adapters.h"

#include <algorithm>

#include "AdapterText.h"
#include "Configuration.h"
#include "DeviceConnection.h"
#include "Exchange.h"
#include "Transport.h"

std::vector<std::string> AttachedAdapters() {
  if (!TransportLibrary)
    TransportLibrary = BindTransportLibrary();
  if (!TransportLibrary)
    throw AdapterUnavailable("the transport library libQZUSB.so cannot be loaded: it is looked for beside "
                             "zemo-ctl, then where the system keeps its libraries");
  const auto names = ListAdapterNames();
  if (!names)
    throw AdapterUnavailable("the transport library cannot list the adapters");
  if (names->empty())
    throw AdapterUnavailable("no adapter attached");
  return *names;
}

HeldAdapter::HeldAdapter(const std::string &name) {
  const std::string adapter = "adapter " + name;
  switch (OpenAdapter(name.c_str())) {
  case QZUSB_OK:
    return;
  case QZUSB_E_BUSY:
    throw AdapterUnavailable(adapter + " is in use by another program");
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

HeldAdapter::~HeldAdapter() { Transport.WQ_CloseDevice(&DeviceHandle); }

Readings ReadAll() {
  Readings readings;
  for (std::size_t row = 0; row < Parameters.size(); ++row) {
    const Parameter &parameter = Parameters[row];
    if (!parameter.query)
      continue;
    const std::string reply = Exchange(parameter.query);
    if (parameter.encoding == Encoding::Firmware) {
      if (const auto text = AnswerText(reply, parameter.key))
        readings.firmware = Utf8(FromAdapterText(*text));
    } else {
      readings.values[row] = ParseAnswer(reply, parameter.key);
    }
  }
  return readings;
}

Verification WriteAndVerify(const std::vector<Setting> &settings) {
  for (const Setting &setting : settings)
    Exchange(SetCommand(*setting.parameter, setting.value));
  const Parameter &save = *FindParameter("SAVECFG");
  const auto saved = ParseAnswer(Exchange(SetCommand(save, 1)), save.key);

  const Parameter &serial = *FindParameter("SNUMBER");
  Verification verification{ParseAnswer(Exchange(serial.query), serial.key), {}};
  if (saved != 1u)
    verification.differences.push_back({&save, 1, saved});
  // In reading order, as the window reads.
  for (const Parameter &parameter : Parameters) {
    const auto written = std::find_if(settings.begin(), settings.end(),
                                      [&parameter](const Setting &setting) { return setting.parameter == &parameter; });
    if (written == settings.end())
      continue;
    // A key that cannot be asked for cannot be verified either.
    const auto readBack = parameter.query ? ParseAnswer(Exchange(parameter.query), parameter.key) : std::nullopt;
    if (readBack != written->value)
      verification.differences.push_back({&parameter, written->value, readBack});
  }
  return verification;
}
