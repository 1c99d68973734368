// zemo-ctl: the adapter's configuration from the command line, for one
// adapter or every one attached, with each write read back and compared.
// The commands, the profile and the exit codes are in kAbout and Footer().
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "AdapterText.h"
#include "Adapters.h"
#include "Exchange.h"
#include "Profile.h"
#include "ProtocolCatalogue.h"
#include "zemo_version.h"

namespace {

// The exit codes; with --all, the worst of the adapters' is the program's.
enum Exit : int { kDone = 0, kFailed = 1, kWrongUse = 2, kDiffers = 3, kNoAdapter = 4 };

// A command line that cannot be carried out as it stands; nothing was sent.
class WrongUse : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr const char *kAbout = "zemo-ctl: read, write and verify the configuration of ZEMO adapters";

std::string Footer() {
  std::string text = R"(
Adapters are named as `zemo-ctl list` shows them. Without ADAPTER, read and
write take the one adapter attached.

A profile is a JSON object of the adapter's keys and their values as the
adapter keeps them (speeds in baud, poll periods in milliseconds, choices by
number), for example
  {"protocol": "Тензо М", "ADRRS485QZ": 12, "POLLPERIODRS485": 5000}
"protocol" (an identifier or a caption of the window's protocol menu)
applies that protocol's preset as the menu does; the profile's own keys go
over it. A key set to null is left as it is. The output of read --json is a
profile; its "adapter", "protocolName", SNUMBER and FWVERSION are not
written. The whole profile is checked before anything is sent; then come the
set commands, SAVECFG=1; and a read-back of every key written.

Keys and the values they take:
)";
  for (const std::uint8_t row : WriteOrder)
    if (Settable(Parameters[row])) {
      const std::string key(Parameters[row].key);
      text += "  " + key + std::string(17 - key.size(), ' ') + RangeText(Parameters[row]) + "\n";
    }
  text += R"(
Exit codes:
  0  done; for write, every written value read back equal
  1  an unexpected failure
  2  wrong use or a wrong profile: nothing was sent
  3  write: a value read back different, or the save was not confirmed
     (standard error names each key); read: a value is missing;
     send: no answer
  4  no adapter to work on: none attached, the one named not attached, in
     use by another program, or no transport library
With --all, the worst of the adapters'.
)";
  return text;
}

std::string Join(const std::vector<std::string> &items, const char *separator) {
  std::string text;
  for (const std::string &item : items)
    text += (text.empty() ? "" : separator) + item;
  return text;
}

void Say(const std::string &message) { std::fprintf(stderr, "zemo-ctl: %s\n", message.c_str()); }

// The adapter named, which must be attached, or else the only one attached.
std::string ChooseAdapter(const std::optional<std::string> &named, const char *orElse = "") {
  const std::vector<std::string> names = AttachedAdapters();
  if (named) {
    if (std::find(names.begin(), names.end(), *named) == names.end())
      throw AdapterUnavailable("no adapter named " + *named + " is attached (zemo-ctl list shows those that are)");
    return *named;
  }
  if (names.size() > 1)
    throw WrongUse("several adapters are attached (" + Join(names, ", ") + "): name one" + orElse);
  return names.front();
}

// The read side's name of a protocol identifier, or null.
const char *ProtocolName(const nlohmann::ordered_json &id) {
  const ProtocolRow *row = id.is_number_unsigned() ? FindProtocol(id.get<std::uint32_t>()) : nullptr;
  return row ? row->readName : nullptr;
}

std::string Dump(const nlohmann::ordered_json &value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int List(bool asJson) {
  std::vector<std::string> names;
  int exit = kDone;
  try {
    names = AttachedAdapters();
  } catch (const AdapterUnavailable &unavailable) {
    Say(unavailable.what());
    exit = kNoAdapter;
  }
  if (asJson)
    std::printf("%s\n", Dump(names).c_str());
  else
    for (const std::string &name : names)
      std::printf("%s\n", name.c_str());
  return exit;
}

// Control characters of an adapter's text would act on the terminal.
std::string Printable(std::string text) {
  std::replace_if(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }, '?');
  return text;
}

int Read(const std::optional<std::string> &named, bool asJson) {
  const std::string name = ChooseAdapter(named);
  const HeldAdapter held(name);
  const Readings readings = ReadAll();

  nlohmann::ordered_json shown;
  shown["adapter"] = name;
  bool complete = true;
  for (std::size_t row = 0; row < Parameters.size(); ++row) {
    const Parameter &parameter = Parameters[row];
    if (!parameter.query)
      continue;
    const std::string key(parameter.key);
    if (parameter.encoding == Encoding::Firmware)
      shown[key] = readings.firmware ? nlohmann::ordered_json(*readings.firmware) : nullptr;
    else
      shown[key] = readings.values[row] ? nlohmann::ordered_json(*readings.values[row]) : nullptr;
    complete = complete && !shown[key].is_null();
  }
  const char *protocolName = shown["PROTOCOL485"].is_null() ? nullptr : ProtocolName(shown["PROTOCOL485"]);
  shown["protocolName"] = protocolName ? nlohmann::ordered_json(protocolName) : nullptr;

  if (asJson) {
    std::printf("%s\n", Dump(shown).c_str());
  } else {
    for (const auto &[key, value] : shown.items()) {
      if (key == "protocolName")
        continue; // shown beside the protocols
      std::string text = value.is_null() ? "missing" : value.is_string() ? Printable(value) : value.dump();
      if (key.rfind("PROTOCOL", 0) == 0 && value.is_number() && ProtocolName(value))
        text += std::string(" (") + ProtocolName(value) + ")";
      std::printf("%-16s %s\n", key.c_str(), text.c_str());
    }
  }
  if (!complete)
    Say("adapter " + name + " left values missing");
  return complete ? kDone : kDiffers;
}

void PrintOutcome(const std::string &name, std::optional<std::uint32_t> serial, const std::string &outcome) {
  std::printf("%-21s %-10s %s\n", name.c_str(), serial ? std::to_string(*serial).c_str() : "-", outcome.c_str());
}

// The adapter's line, and on standard error each key that differs.
int Report(const std::string &name, const Verification &verification) {
  std::vector<std::string> keys;
  for (const Difference &difference : verification.differences) {
    keys.emplace_back(difference.parameter->key);
    Say(name + ": " + keys.back() + " wrote " + std::to_string(difference.written) + ", read back " +
        (difference.readBack ? std::to_string(*difference.readBack) : "nothing"));
  }
  PrintOutcome(name, verification.serial, keys.empty() ? "verified" : "differs: " + Join(keys, " "));
  return keys.empty() ? kDone : kDiffers;
}

Verification WriteOne(const std::string &name, const std::vector<Setting> &settings) {
  const HeldAdapter held(name);
  return WriteAndVerify(settings);
}

int Write(const std::string &path, const std::optional<std::string> &named, bool all) {
  const std::vector<Setting> settings = LoadProfile(path); // before any adapter is touched
  if (!all) {
    const std::string name = ChooseAdapter(named, ", or give --all");
    return Report(name, WriteOne(name, settings));
  }

  const std::vector<std::string> names = AttachedAdapters();
  const bool progress = isatty(STDOUT_FILENO);
  int worst = kDone;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (progress) {
      std::printf("[%zu/%zu] writing %s...", i + 1, names.size(), names[i].c_str());
      std::fflush(stdout);
    }
    std::optional<Verification> verification;
    std::string unavailable;
    try {
      verification = WriteOne(names[i], settings);
    } catch (const AdapterUnavailable &error) {
      unavailable = error.what();
    }
    if (progress)
      std::printf("\r\033[K"); // the result line takes the progress line's place
    std::fflush(stdout);        // before any message on standard error
    if (verification) {
      worst = std::max(worst, Report(names[i], *verification));
    } else {
      PrintOutcome(names[i], std::nullopt, "not written: " + unavailable);
      worst = std::max<int>(worst, kNoAdapter);
    }
    std::fflush(stdout);
  }
  return worst;
}

int Send(const std::string &named, const std::string &command) {
  const auto text = FromUtf8(command);
  if (!text)
    throw WrongUse("COMMAND is not UTF-8 text");
  const std::string bytes = ToAdapterText(*text);
  if (FromAdapterText(bytes) != *text)
    throw WrongUse("COMMAND has characters that the adapter's code page (Windows-1251) does not have");
  if (bytes.empty() || bytes.size() > kReplyMax)
    throw WrongUse("COMMAND must be 1 to " + std::to_string(kReplyMax) + " bytes");

  const std::string name = ChooseAdapter(named);
  const HeldAdapter held(name);
  const std::string reply = Exchange(bytes);
  if (reply.empty()) {
    Say("no answer from adapter " + name);
    return kDiffers;
  }
  std::printf("%s\n", Utf8(FromAdapterText(reply.substr(0, reply.find('\0')))).c_str());
  return kDone;
}

// The optional ADAPTER argument as given.
std::optional<std::string> Given(const CLI::Option *option, const std::string &value) {
  return option->count() > 0 ? std::optional(value) : std::nullopt;
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app(kAbout, "zemo-ctl");
  app.footer(Footer());
  app.set_version_flag("--version", ZEMO_VERSION_TEXT);
  app.require_subcommand(1);

  bool asJson = false, all = false;
  std::string adapter, profile, command;

  CLI::App *list = app.add_subcommand("list", "the attached adapters, one a line");
  list->add_flag("--json", asJson, "a JSON array");

  CLI::App *read = app.add_subcommand("read", "the whole configuration as the adapter reports it, both sides");
  const CLI::Option *readAdapter = read->add_option("ADAPTER", adapter, "the adapter to read");
  read->add_flag("--json", asJson, "JSON, which is also a profile for write");

  CLI::App *write = app.add_subcommand("write", "write a profile, save it, and verify it by reading back");
  write->add_option("PROFILE", profile, "the profile, a JSON file")->required();
  CLI::Option *writeAdapter = write->add_option("ADAPTER", adapter, "the adapter to write");
  write->add_flag("--all", all, "every adapter attached, one line each")->excludes(writeAdapter);

  CLI::App *send = app.add_subcommand("send", "one raw command, the answer on standard output");
  send->add_option("ADAPTER", adapter, "the adapter")->required();
  send->add_option("COMMAND", command, "the command, sent exactly as given (Windows-1251)")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    return app.exit(error) == 0 ? kDone : kWrongUse;
  }

  try {
    if (*list)
      return List(asJson);
    if (*read)
      return Read(Given(readAdapter, adapter), asJson);
    if (*write)
      return Write(profile, Given(writeAdapter, adapter), all);
    return Send(adapter, command);
  } catch (const ProfileError &error) {
    for (const std::string &problem : error.problems())
      Say(problem);
    return kWrongUse;
  } catch (const WrongUse &error) {
    Say(error.what());
    return kWrongUse;
  } catch (const AdapterUnavailable &error) {
    Say(error.what());
    return kNoAdapter;
  } catch (const std::exception &error) {
    Say(error.what());
    return kFailed;
  }
}
