#include "Help.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "Dictionary.h"
#include "Platform.h"
#include "ProtocolCatalogue.h"

namespace {

// The words of a key's values 0, 1 and 2, as far as it has them.
using Words = std::array<const char *, 3>;
constexpr Words kParity{"None", "Even", "Odd"}, kStop{"one stop bit", "two stop bits"}, kPort{"RS-232", "RS-485"},
    kFlag{"off", "on"}, kNoWords{};

struct KeyHelp {
  std::string_view key;
  const char *meaning;
  Words words;        // each value's word, if it has words
  const char *values; // null: the words, else the key's range (RangeText)
};

// The external interface has an RS-485 and an RS-232 side; "QZ" is the
// adapter's RS-485 link to the QZ host.
constexpr const char *kProtocols = "an identifier of `zemo-ctl presets`, 0 to 255";
constexpr KeyHelp kKeyHelp[] = {
    {"SPEEDRS485", "speed of the external RS-485 side, bit/s", kNoWords, nullptr},
    {"SPEEDRS485QZ", "speed of the link to the QZ host, bit/s", kNoWords, nullptr},
    {"SPEEDRS232", "speed of the external RS-232 side, bit/s", kNoWords, nullptr},
    {"PARITYRS485", "parity of the external RS-485 side", kParity, nullptr},
    {"PARITYRS232", "parity of the external RS-232 side", kParity, nullptr},
    {"PARITYRS485QZ", "parity of the link to the QZ host", kParity, nullptr},
    {"STOPRS485", "stop bits of the external RS-485 side", kStop, nullptr},
    {"STOPRS232", "stop bits of the external RS-232 side", kStop, nullptr},
    {"STOPRS485QZ", "stop bits of the link to the QZ host", kStop, nullptr},
    {"POLLPERIODRS485", "how often the peripheral is polled on the RS-485 side", kNoWords, nullptr},
    {"POLLPERIODRS232", "how often the peripheral is polled on the RS-232 side", kNoWords, nullptr},
    {"ACTIVEPORT", "which external side the peripheral is on", kPort, nullptr},
    {"ADRRS485", "the peripheral's bus address on the RS-485 side", kNoWords, nullptr},
    {"ADRRS232", "the peripheral's address on the RS-232 side", kNoWords, nullptr},
    {"ADRRS485QZ", "the adapter's bus address on the link to the QZ host", kNoWords, nullptr},
    {"FIXWEIGHTIB", "fix the weight by iButton", kFlag, nullptr},
    {"PROTOCOL485", "the peripheral's protocol, RS-485 side", kNoWords, kProtocols},
    {"PROTOCOL232", "the peripheral's protocol, RS-232 side", kNoWords, kProtocols},
};

const KeyHelp *FindHelp(std::string_view key) {
  for (const KeyHelp &help : kKeyHelp)
    if (help.key == key)
      return &help;
  return nullptr;
}

// "0 None, 1 Even, 2 Odd"
std::string WordsText(const Words &words) {
  std::string text;
  for (std::size_t value = 0; value < words.size() && words[value]; ++value)
    text += (value ? ", " : "") + std::to_string(value) + " " + words[value];
  return text;
}

#ifndef _WIN32
constexpr const char *kKeptHelp = R"(  5  udev-rule --install: another rule is installed under that name, and
     was kept (--force replaces it)
)";
#else
constexpr const char *kKeptHelp = ""; // no udev-rule on Windows
#endif

std::string KeysText() {
  std::string text;
  for (const std::uint8_t row : WriteOrder) {
    const Parameter &parameter = Parameters[row];
    if (const KeyHelp *help = FindHelp(parameter.key))
      text += "  " + std::string(help->key) + "\n      " + help->meaning + ": " +
              (help->values ? help->values : help->words[0] ? WordsText(help->words) : RangeText(parameter)) + "\n";
  }
  return text;
}

} // namespace

std::string ValueInWords(const Parameter &parameter, std::uint32_t value) {
  const KeyHelp *help = FindHelp(parameter.key);
  if (help && value < help->words.size() && help->words[value])
    return help->words[value];
  switch (parameter.encoding) {
  case Encoding::Speed:
    return std::to_string(value) + " bit/s";
  case Encoding::Period: // milliseconds on the wire, seconds in the window
    return value % 1000 ? std::to_string(value) + " ms" : std::to_string(value / 1000) + " s";
  case Encoding::Protocol:
    if (const ProtocolRow *row = FindProtocol(value))
      return std::string(row->caption ? row->caption : row->readName) + " (" + std::to_string(value) + ")";
    return std::to_string(value) + " (no protocol of the menu)";
  default:
    return std::to_string(value);
  }
}

std::string TopLevelFooter() {
  return "\n" + platform::AdaptersHelp() + R"(

Profiles:
A profile is a JSON object of the adapter's keys and their values as the
adapter keeps them, for example
  {"protocol": "RITENVES", "ADRRS485QZ": 12, "POLLPERIODRS485": 5000}
"protocol" (an identifier or a caption of `zemo-ctl presets`, or the name
read shows, such as "Tenzo-M") applies that protocol's preset as the window's
protocol menu does; the profile's own keys go over it. A key set to null is
left as it is. The output of read --json is a profile; its "adapter",
"serial", "firmware" and "protocolName" are not written. PROFILE - is
standard input. The whole profile is
checked before anything is sent. Then write reads the adapter and sends only
the values it does not hold; a key it gives no value for (PROTOCOL232 on an
adapter that does not answer that query) is always sent. SAVECFG=1; follows,
even when nothing differed ("unchanged": the running values may not be the
saved ones after an interrupted write), and a read-back of every key of the
profile. `zemo-ctl diff` shows what a write would change, by queries alone.

Backups:
What read --all --json prints, one object a line, is a backup: write (and
diff) give each adapter the configuration recorded for its serial number
("serial"; SNUMBER in older backups). An adapter attached that is not in the backup, and with --all a
serial number of the backup that no adapter attached gives, are named, a line
each, and left alone (exit 4). A file of one object is a profile for every
adapter, even with --all.

Journal:
read, write and restore record each adapter's configuration in the journal
()" + platform::JournalHelp() + R"(). history lists the records,
restore writes one back (after a wrong profile: restore ADAPTER
--before-last-write), report gives each serial number's last known
configuration. A journal that cannot be written is said once and changes
nothing else. Each record is chained to the one before by its hash:
journal verify proves them all and gives the chain's head, to keep
elsewhere; journal setup makes a team's PostgreSQL journal append-only.

JSON:
Every adapter object of --json has "adapter" (its name), "serial" (its
number, or null when not known) and, from write and restore, "verified"
(true only when every value read back equal); a failure adds "error", an
interruption "interrupted". The tool's own fields are camelCase (inUse,
protocolName, readBack); the adapter's keys are as it names them.

Keys and the values they take:
)" + KeysText() +
         R"(
Exit codes:
  0  done; for write, every value of the profile read back equal; for diff,
     nothing would change
  1  an unexpected failure
  2  wrong use or a wrong profile or command: nothing was sent; history, restore,
     report, journal: the journal is off or cannot be read (journal setup,
     grant: or the server refused them); restore: nothing to
     restore (no write, no record at that time, no such record, a record
     of another serial number)
  3  write: a value read back different, or the save not confirmed
     (standard error names each key); restore: also a key the record does
     not know, named as not restored; diff: something would change; read:
     a value missing; send: the adapter's answer is not #KEY=...; for the
     key sent (it refused the command); read, write, restore, diff, send,
     attach: the adapter does not answer; report PROFILE: a configuration
     differs; journal verify: a record missing, changed, out of order or
     unreadable
  4  no adapter to work on: none attached, the one named not attached (or
     its device gone), no such device, in use by another program, or no
     transport library; with a backup, an adapter not in it or a serial
     number of it not attached
)" + kKeptHelp + R"(130  write, restore: stopped by Ctrl-C, SIGTERM, SIGHUP or a closed output. No
     further adapter was started ("not started"); each one started was
     finished: written, saved, read back and recorded (its line on standard
     error once standard output is gone). A second Ctrl-C or SIGTERM stops at
     once, and names each adapter left with settings sent but not saved,
     which it loses when its power goes.
With --all, the worst of the adapters' (130 when interrupted).
)";
}

std::string PresetsText() {
  std::string text;
  // The groups of the catalogue count from 1 and the captions from 0, hence the comparison with
  // group + 1: index 0 collects the rows of group 1. A row whose group has no caption is not
  // listed.
  for (std::size_t group = 0; group < MenuGroupCaptions.size(); ++group) {
    text += std::string(group ? "\n" : "") + MenuGroupCaptions[group] + "\n";
    // MenuOrder is scanned once for each group, which keeps its order within the group. What
    // FindProtocol returns is used without a null check, so every identifier in MenuOrder must
    // have a row in the catalogue.
    for (const std::uint8_t id : MenuOrder)
      if (const ProtocolRow *row = FindProtocol(id); row->group == static_cast<int>(group + 1)) {
        char line[16];
        // Identifiers are right-aligned in three places, enough for the largest 8-bit value: 7
        // becomes "    7  " and 255 becomes "  255  ".
        std::snprintf(line, sizeof line, "  %3u  ", unsigned{id});
        text += line + std::string(row->caption) + "\n";
      }
  }
  return text;
}

nlohmann::ordered_json PresetsJson() {
  nlohmann::ordered_json presets = nlohmann::ordered_json::array();
  // The same walk as in PresetsText, and both must stay alike for the two outputs to agree. The
  // array is flat: each item repeats its group's caption, and "id" is a number.
  for (std::size_t group = 0; group < MenuGroupCaptions.size(); ++group)
    for (const std::uint8_t id : MenuOrder)
      if (const ProtocolRow *row = FindProtocol(id); row->group == static_cast<int>(group + 1))
        presets.push_back({{"group", MenuGroupCaptions[group]}, {"id", id}, {"caption", row->caption}});
  return presets;
}
