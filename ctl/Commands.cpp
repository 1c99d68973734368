/*
 * Carries out the command line's subcommands: each one settles its input and which adapters it
 * concerns, works on them, prints, and returns an exit code, while wrong use and a missing adapter
 * travel up as exceptions. Reads, writes and diffs run one piece of work per adapter, turn a
 * silent or unavailable adapter into an AdapterResult instead of an exception, and let the fleet
 * runner print the results and give back the exit code. A write goes through the run's journal,
 * which is shared by the run's adapters and finished once after them. Profiles are loaded and
 * names chosen before the journal exists, so a bad file or name ends the command before anything
 * is opened.
 */
#include "Commands.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "AdapterText.h"
#include "Adapters.h"
#include "DeviceConnection.h"
#include "Exchange.h"
#include "Fleet.h"
#include "Help.h"
#include "Journaling.h"
#include "Platform.h"
#include "Profile.h"
#include "ProtocolCatalogue.h"
#include "Suggest.h"
#include "Terminal.h"
#include "WriteRecord.h"

#ifndef _WIN32
#include "Attach.h"
#endif

using nlohmann::ordered_json;

namespace {

// Why `name` is not among the adapters `attached`: its device gone, or no
// such adapter.
std::string NotAttached(const std::string &name, const std::vector<std::string> &attached) {
  // The most specific reason wins: a device known to have gone is told before the general cases,
  // and a spelling suggestion makes sense only when there are names to compare with.
  if (const auto gone = platform::GoneAdapterText(name))
    return *gone;
  if (attached.empty())
    return platform::NoAdapterText();
  return "no adapter named " + name + " is attached" + DidYouMean(name, attached) +
         "; zemo-ctl list shows those that are";
}

} // namespace

// Settles on exactly one adapter. A given name must match a listed one exactly; without a name, a
// single listed adapter is taken. None at all is AdapterUnavailable, while several is WrongUse,
// because the caller can cure that by naming one; `usage` ends that sentence with how to do so.
std::string ChooseAdapter(const std::optional<std::string> &named, const std::string &usage) {
  const std::vector<std::string> names = ListedAdapters();
  if (named) {
    if (std::find(names.begin(), names.end(), *named) == names.end())
      throw AdapterUnavailable(NotAttached(*named, names));
    return *named;
  }
  if (names.empty())
    throw AdapterUnavailable(platform::NoAdapterText());
  if (names.size() > 1)
    throw WrongUse("several adapters are attached (" + Join(names, ", ") + "): name one, " + usage);
  return names.front();
}

namespace {

// The names to work on: every one attached, or the one chosen.
std::vector<std::string> Chosen(const std::optional<std::string> &named, bool all, const std::string &usage) {
  // With `all` the name is not looked at. Otherwise ChooseAdapter throws here, before the run
  // starts, so no per-adapter result is made for a wrong name.
  return all ? AttachedAdapters() : std::vector<std::string>{ChooseAdapter(named, usage)};
}

// A value as --json gives it: null for none.
ordered_json Json(const std::optional<std::uint32_t> &value) { return value ? ordered_json(*value) : nullptr; }

// The read side's name of a protocol identifier, or null.
const char *ProtocolName(const ordered_json &id) {
  // A missing value is null and the firmware is a string; neither is an unsigned number, so both
  // end as no row instead of making get() throw.
  const ProtocolRow *row = id.is_number_unsigned() ? FindProtocol(id.get<std::uint32_t>()) : nullptr;
  return row ? row->readName : nullptr;
}

} // namespace

// Runs one adapter's work so that its failure becomes a result and the run can go on with the
// others. An adapter that was reached but stayed silent gives kDiffers and "failed"; one that
// could not be had gives kNoAdapter and the caller's `notDone`, such as "not written". Other
// exceptions pass through.
AdapterResult Guarded(const std::string &name, const char *notDone, const std::function<AdapterResult()> &work) {
  try {
    return work();
  } catch (const AdapterSilent &silent) {
    return Failed(kDiffers, name, silent.what(), "failed");
  } catch (const AdapterUnavailable &unavailable) {
    return Failed(kNoAdapter, name, unavailable.what(), notDone);
  }
}

namespace {

AdapterResult ReadOne(const std::string &name, RunJournal &journal) {
  return Guarded(name, "not read", [&] {
    // Held until the lambda returns, so the adapter stays open for the whole read and is released
    // on an exception too.
    HeldAdapter held(name);
    const Readings readings = ReadAll(held);
    AdapterResult result;
    // The journal answers with text only when it has something to tell; that becomes a note and
    // does not alter the exit code.
    if (std::string note = journal.Read(name, readings); !note.empty())
      result.notes.push_back(note);
    // The adapter's keys as it names them, for a human; for --json its serial
    // number and firmware under the names every command's objects use.
    ordered_json &shown = result.object;
    shown["adapter"] = name;
    shown["serial"] = Json(readings.Serial());
    shown["firmware"] = readings.firmware ? ordered_json(*readings.firmware) : nullptr;
    std::vector<std::pair<std::string, std::string>> lines{{"adapter", name}};
    bool complete = true;
    // readings.values runs parallel to Parameters, so `row` has to count the rows without a query
    // as well, although they are skipped.
    for (std::size_t row = 0; row < Parameters.size(); ++row) {
      const Parameter &parameter = Parameters[row];
      if (!parameter.query)
        continue;
      const std::string key(parameter.key);
      const bool firmware = parameter.encoding == Encoding::Firmware;
      // The firmware is text and is kept apart from the numeric values, so its row takes what was
      // put in the object above.
      const ordered_json value = firmware ? shown["firmware"] : Json(readings.values[row]);
      // Rows that cannot be set appear in the lines for a human but not under their own key in the
      // object.
      if (Settable(parameter))
        shown[key] = value;
      complete = complete && !value.is_null();
      // A string is taken out with get() because dump() would put quotes around it; numbers have
      // no such difference.
      std::string text = value.is_null() ? "missing" : value.is_string() ? value.get<std::string>() : value.dump();
      if (key.rfind("PROTOCOL", 0) == 0 && ProtocolName(value))
        text += std::string(" (") + ProtocolName(value) + ")";
      lines.emplace_back(key, text);
    }
    // Relies on the loop having stored this key: operator[] on a non-const object would otherwise
    // add it with a null value.
    const char *protocolName = ProtocolName(shown["PROTOCOL485"]);
    shown["protocolName"] = protocolName ? ordered_json(protocolName) : nullptr;
    for (const auto &[key, text] : lines) {
      // Pads the key to 16 columns and adds a space, so values start in column 18. Keys of up to
      // 18 characters fit with their space and the terminator; a longer one is cut by snprintf,
      // not written past the buffer.
      char label[20];
      std::snprintf(label, sizeof label, "%-16s ", key.c_str());
      result.line += (result.line.empty() ? "" : "\n") + (label + text);
    }
    // A partial read still returns every value it got; only the note and the exit code tell that
    // it was not complete.
    if (!complete) {
      result.notes.push_back("adapter " + name + " left values missing");
      result.exit = kDiffers;
    }
    return result;
  });
}

} // namespace

// What became of a write, for a human and for --json.
AdapterResult Reported(const std::string &name, const WriteRecord &record) {
  // These two verdicts have nothing to compare, so they leave before the differences are gathered.
  if (record.verdict == Verdict::NoAnswer)
    return Failed(kDiffers, name, "adapter " + name + " does not answer", "failed");
  if (record.verdict == Verdict::Interrupted)
    return Interrupted(name, Stage::kNotStarted);
  AdapterResult result;
  const ordered_json serial = Json(record.Serial());
  std::vector<std::string> keys;
  ordered_json differences = ordered_json::array();
  // Records one mismatch in three places at once: the key for the summary line, a sentence for the
  // notes and an entry for --json. A value that could not be read back is "nothing" in the note
  // and null in the JSON.
  auto differs = [&](std::string_view key, std::uint32_t written, const std::optional<std::uint32_t> &readBack) {
    keys.emplace_back(key);
    result.notes.push_back(name + ": " + keys.back() + " wrote " + std::to_string(written) + ", read back " +
                           (readBack ? std::to_string(*readBack) : "nothing"));
    differences.push_back({{"key", keys.back()}, {"written", written}, {"readBack", Json(readBack)}});
  };
  // A save that was not confirmed is reported like a parameter that differs, as if 1 had been
  // written to SAVECFG: with 0 read back the note says "SAVECFG wrote 1, read back 0".
  if (record.verdict == Verdict::NotConfirmed)
    differs("SAVECFG", 1, record.saved);
  for (const Difference &difference : record.differences)
    differs(difference.parameter->key, difference.written, difference.readBack);
  // From here on success means that no key was collected, so the exit code, the line and
  // "verified" cannot contradict each other.
  result.exit = keys.empty() ? kDone : kDiffers;
  const std::string outcome = record.Unchanged() ? "unchanged" : "verified";
  result.line = ResultLine(name, serial, keys.empty() ? outcome : "differs: " + Join(keys, " "));
  result.object = {{"adapter", name},
                   {"serial", serial},
                   {"verified", keys.empty()},
                   {"unchanged", record.Unchanged()},
                   {"differences", differences}};
  return result;
}

// Writes `settings` to an adapter the caller already holds and has the journal record it around
// the write: Begin from the `start` callback, End once WriteProfile has returned. `began` carries
// what Begin noted over to End.
AdapterResult WriteJournaled(HeldAdapter &held, const std::vector<Setting> &settings, Progress &progress,
                             RunJournal &journal, const std::string &origin, const std::optional<Restoring> &restores,
                             const std::vector<std::string> &notRestored) {
  if (progress.Stopping()) // not even read
    return Interrupted(held.name(), Stage::kNotStarted);
  zemo::journal::Began began;
  std::vector<std::string> said; // the journal's
  // Written ahead: the write's record is in the journal before the first set
  // command; a stop that comes meanwhile still ends the write there.
  const auto start = [&](const WriteRecord &planned) {
    // Asked again because WriteProfile reads and plans before it calls this, and a stop may have
    // come since the check at the top. Returning false here leaves no Begin record behind.
    if (progress.Stopping())
      return false;
    // Begin has to come before progress.Start(): the other way round, a write could count as
    // started with no record of it yet.
    said.push_back(journal.Begin(held.name(), planned, origin, restores, began));
    return progress.Start();
  };
  const WriteRecord record = WriteProfile(held, settings, {start, [&progress](Stage stage) { progress.Reached(stage); }});
  // End is called whatever the verdict, also when `start` refused; `began` is then still as it was
  // constructed.
  said.push_back(journal.End(held.name(), record, origin, restores, notRestored, began));
  AdapterResult result = Reported(held.name(), record);
  // The journal's remarks go after the differences that Reported noted; an empty string means
  // there was nothing to say.
  for (std::string &note : said)
    if (!note.empty())
      result.notes.push_back(std::move(note));
  return result;
}

namespace {

// What a write of `settings` would change on the adapter; nothing but queries.
AdapterResult DiffOne(HeldAdapter &held, const std::vector<Setting> &settings, Progress &) {
  // Compares a fresh read with `settings`. Changes picks the parameters to report, so the exit
  // code is kDiffers as soon as one would be written, which lets a script use the command as a
  // test.
  const Readings readings = ReadAll(held);
  const std::vector<Change> changes = Changes(readings, settings);
  AdapterResult result;
  const ordered_json serial = Json(readings.Serial());
  std::vector<std::string> keys;
  std::string details;
  ordered_json listed = ordered_json::array();
  for (const Change &change : changes) {
    keys.emplace_back(change.parameter->key);
    const std::string current = change.current ? std::to_string(*change.current) : "no value";
    // Room for the longest numbers: 3 characters of lead, 16 of key, a space, 10 digits, " -> "
    // and 10 digits make 44. A much longer key would be cut by snprintf.
    char line[80];
    std::snprintf(line, sizeof line, "\n  %-16s %s -> %u", keys.back().c_str(), current.c_str(), change.wanted);
    details += line;
    listed.push_back({{"key", keys.back()}, {"current", Json(change.current)}, {"profile", change.wanted}});
  }
  result.exit = changes.empty() ? kDone : kDiffers;
  result.line = ResultLine(held.name(), serial, changes.empty() ? "nothing to change" : "would change: " + Join(keys, " "));
  // Each detail begins with its own newline, so the summary stays on the first line and nothing
  // trails when there are no changes.
  result.line += details;
  result.object = {{"adapter", held.name()}, {"serial", serial}, {"changes", listed}};
  return result;
}

// Runs `work` on each adapter with its settings: the profile's, or a
// backup's for the serial number the adapter gives. An adapter that a
// backup has no configuration for is left alone after that one query; with
// --all, each serial number of the backup that no adapter gave is said too.
// With `interruptible`, a signal starts no further adapter (see Fleet.h).
int ForEachWithProfile(const std::vector<std::string> &names, const Profile &profile, const char *doing,
                       const char *notDone, bool all, bool asJson, bool interruptible,
                       const std::function<AdapterResult(HeldAdapter &, const std::vector<Setting> &, Progress &)> &work) {
  // Guards `found`, which the adapters' concurrent work fills. The loop at the end reads it
  // without the lock, which depends on ForEachAdapter returning only after that work has ended.
  std::mutex mutex;
  std::set<std::uint32_t> found;
  auto each = [&](const std::string &name, Progress &progress) {
    // Opening the adapter happens inside Guarded too, so one that is in use or gone costs only its
    // own result.
    return Guarded(name, notDone, [&] {
      HeldAdapter held(name);
      // A plain profile has the same settings for all adapters, so no serial number is asked for.
      if (!profile.isBackup)
        return work(held, profile.settings, progress);
      const auto serial = AskSerial(held);
      // end() stands both for an adapter that gave no serial number and for one the backup does
      // not know, so one test covers both. Past that test `serial` has a value and may be
      // dereferenced.
      const auto recorded = serial ? profile.bySerial.find(*serial) : profile.bySerial.end();
      if (recorded == profile.bySerial.end()) {
        AdapterResult alone = Failed(kNoAdapter, name,
                                     "adapter " + name +
                                         (serial ? " (serial number " + std::to_string(*serial) + ") is not in the backup"
                                                 : " gives no serial number to look the backup up by"),
                                     notDone);
        // Failed does not know the serial number, so line and object are made again with it. The
        // inner parentheses matter: they build a std::string first, since `notDone` and ": " are
        // both plain character pointers and cannot be added.
        alone.line = ResultLine(name, Json(serial), notDone + (": " + alone.failure));
        alone.object = {{"adapter", name}, {"serial", Json(serial)}, {"error", alone.failure}};
        return alone;
      }
      {
        // The lock ends before `work`, or the adapters would wait for each other's writes. The
        // number is noted before the work, so an adapter whose write then fails is not also
        // reported as absent.
        const std::lock_guard lock(mutex);
        found.insert(*serial);
      }
      return work(held, recorded->second, progress);
    });
  };
  int worst = ForEachAdapter(names, each, doing, all, asJson, interruptible);
  // With one adapter chosen, the backup's other serial numbers are expected to be absent.
  if (!all)
    return worst;
  const std::string why = "in the backup, but no adapter attached answered with this serial number";
  // For a backup of 11, 12 and 13 where only 11 and 13 answered, this prints one result for 12,
  // with "-" or null as the adapter. A plain profile is not meant to have entries here; what
  // counts is bySerial.
  for (const auto &[serial, settings] : profile.bySerial) {
    if (found.contains(serial))
      continue;
    if (asJson)
      Output(AdapterObject({{"adapter", nullptr}, {"serial", serial}, {"error", why}}, interruptible).dump() + "\n");
    else
      Output(ResultLine("-", serial, std::string(notDone) + ": " + why) + "\n");
    // The codes are compared as numbers, so an earlier higher one is kept. int{} gives both
    // arguments of std::max the same type.
    worst = std::max(worst, int{kNoAdapter});
  }
  return worst;
}

// What list --json says of an adapter: where it leads, and its serial
// number when it can be opened and answers.
AdapterResult Describe(const std::string &name, Progress &) {
  AdapterResult result;
  const std::optional<std::string> device = platform::AdapterDevice(name);
  const ordered_json path = device ? ordered_json(*device) : nullptr;
  ordered_json serial = nullptr;
  bool inUse = false;
  // Failing to open an adapter is no failure of the listing: the entry stays, with a null serial
  // number.
  try {
    HeldAdapter held(name);
    if (const auto number = AskSerial(held))
      serial = *number;
  } catch (const AdapterInUse &) {
    // Handlers are tried in order, so this one has to stand before the general one for "in use" to
    // be told apart from "gone" or "silent".
    inUse = true;
  } catch (const std::runtime_error &) { // gone meanwhile, or silent: no serial number
  }
  result.object = {{"adapter", name}, {"serial", serial}, {"device", path}, {"inUse", inUse}};
  return result;
}

} // namespace

int List(bool asJson) {
  const std::vector<std::string> names = ListedAdapters();
  // Problems and an empty listing are said apart from the result, which stays well formed: with
  // asJson no adapters still print an empty array.
  for (const std::string &problem : platform::ListingProblems())
    Say(problem);
  if (names.empty())
    Say(platform::NoAdapterText()); // not an error: the listing is empty
  if (!asJson) {
    for (const std::string &name : names)
      std::printf("%s\n", ForOutput(STDOUT_FILENO, name).c_str());
    return kDone;
  }
  ordered_json adapters = ordered_json::array();
  // Gathers the objects of the run so that they can be printed as one array at the end; the
  // results' lines, notes and exit codes are not used.
  struct Collect : RunOutput {
    ordered_json &adapters;
    explicit Collect(ordered_json &into) : adapters(into) {}
    void Take(std::size_t, AdapterResult &result) override { adapters.push_back(result.object); }
  } collect(adapters);
  RunConcurrently(names, Describe, collect);
  // With `replace`, bytes that are not valid UTF-8, as a device path may contain, come out as the
  // replacement character; by default dump() would throw on them.
  std::printf("%s\n", adapters.dump(2, ' ', false, ordered_json::error_handler_t::replace).c_str());
  return kDone;
}

int Read(const std::optional<std::string> &named, bool all, bool asJson) {
  const std::vector<std::string> names = Chosen(named, all, "or give --all");
  RunJournal journal;
  // The journal is captured by reference and used by all adapters of the run, so it must outlive
  // this call; Finish comes after the last of them.
  const int exit = ForEachAdapter(
      names, [&journal](const std::string &name, Progress &) { return ReadOne(name, journal); }, "reading", all, asJson);
  journal.Finish();
  return exit;
}

int Write(const std::string &path, const std::optional<std::string> &named, bool all, bool asJson) {
  const Profile profile = LoadProfile(path); // before any adapter is touched
  const std::vector<std::string> names = Chosen(named, all, "or give --all");
  RunJournal journal;
  // Tells the journal where the values came from, for example "backup old.json" for a file of that
  // name.
  const std::string origin = (profile.isBackup ? "backup " : "profile ") + path;
  // The `true` makes the run interruptible: a signal keeps further adapters from being started,
  // and WriteJournaled asks `progress` before it begins.
  const int exit = ForEachWithProfile(names, profile, "writing", "not written", all, asJson, true,
                                      [&](HeldAdapter &held, const std::vector<Setting> &settings, Progress &progress) {
                                        return WriteJournaled(held, settings, progress, journal, origin, std::nullopt);
                                      });
  journal.Finish();
  return exit;
}

int Diff(const std::string &path, const std::optional<std::string> &named, bool all, bool asJson) {
  const Profile profile = LoadProfile(path);
  // Not interruptible and without a journal, since DiffOne only queries.
  return ForEachWithProfile(Chosen(named, all, "or give --all"), profile, "reading", "not read", all, asJson, false, DiffOne);
}

namespace {

// Whether `command` has the adapter's form KEY=VALUE; (one ';', at its end),
// as the window's console takes it; else what is wrong with it.
std::optional<std::string> NotACommand(const std::string &command) {
  const std::string example = "such as 'SNUMBER=?;' or 'ADRRS485QZ=12;'";
  const std::size_t equals = command.find('='), end = command.find(';');
  // The key must be there and have no blank in or before it: "SNUMBER =?;" is refused. Without a
  // blank find_first_of gives npos, which is not less than `equals`. Blanks after the '=' pass.
  if (equals == 0 || equals == std::string::npos || command.find_first_of(" \t") < equals)
    return "COMMAND " + command + " is not of the adapter's form KEY=VALUE; " + example;
  if (end == std::string::npos)
    return "COMMAND " + command + " lacks the ';' that ends every command: '" + command + ";'";
  // The first ';' must be the last character: in "A=1;B=2;" it is at 3 while the last index is 7.
  // A blank after the ';' is refused in the same way.
  if (end != command.size() - 1)
    return "COMMAND " + command + " is more than one command: one KEY=VALUE; at a time";
  // "SNUMBER=;" has '=' at 7 and ';' at 8, so nothing lies between them.
  if (end == equals + 1)
    return "COMMAND " + command + " has no value: KEY=?; asks, KEY=NUMBER; sets";
  return std::nullopt;
}

} // namespace

// Sends one raw command and prints the answer. With two words the first is the adapter and the
// second the command; with one word it is the command, and the adapter must be the only one
// attached. The text is fully checked before an adapter is chosen or opened.
int Send(const std::optional<std::string> &first, const std::optional<std::string> &second) {
  const std::string usage = "as in: zemo-ctl send ADAPTER 'SNUMBER=?;'";
  if (!first)
    throw WrongUse("send needs the command to send, for example: zemo-ctl send ADAPTER 'SNUMBER=?;'");
  // One word that is no command is the adapter, its command forgotten.
  if (!second && first->find('=') == std::string::npos)
    throw WrongUse("send " + *first + ": the COMMAND to send is missing, as in: zemo-ctl send " + *first +
                   " 'SNUMBER=?;'");
  const std::optional<std::string> named = second ? first : std::nullopt;
  const std::string command = second ? *second : *first;
  const auto text = FromUtf8(command);
  if (!text)
    throw WrongUse("COMMAND is not UTF-8 text");
  const std::string bytes = ToAdapterText(*text);
  // Converting back and comparing finds any character that did not survive, so the adapter never
  // gets a command other than the one typed.
  if (FromAdapterText(bytes) != *text)
    throw WrongUse("COMMAND has characters that the adapter's code page (Windows-1251) does not have");
  // Measured after conversion: a Cyrillic letter is two bytes in UTF-8 but one in Windows-1251.
  if (bytes.empty() || bytes.size() > kReplyMax)
    throw WrongUse("COMMAND must be 1 to " + std::to_string(kReplyMax) + " bytes");
  // Checking the UTF-8 text is enough, because '=', ';' and blanks are single bytes there that
  // cannot be part of a longer character.
  if (const auto wrong = NotACommand(command))
    throw WrongUse(*wrong);

  const std::string name = ChooseAdapter(named, usage);
  // Outside the try block, so an adapter that cannot be opened is passed to the caller as an
  // exception, unlike one that fails while answering.
  HeldAdapter held(name);
  std::string reply;
  try {
    reply = held.Ask(bytes);
  } catch (const ConnectionLost &error) {
    Say(error.what());
    return kDiffers;
  } catch (const AdapterSilent &) {
    Say("no answer from adapter " + name);
    return kDiffers;
  }
  // The adapter's bytes as they came, or escaped on a terminal.
  const std::string answer = Utf8(FromAdapterText(reply.substr(0, reply.find('\0'))));
  std::printf("%s\n", ForOutput(STDOUT_FILENO, answer).c_str());
  // The adapter takes a command by answering it for its key, #KEY=...;
  // anything else (#ERROR;, another firmware's #ERR;, another key's answer)
  // is a command it has not taken.
  const std::string key = command.substr(0, command.find('='));
  // Comparing with the '=' included keeps a longer key that merely starts the same from matching:
  // for "SNUMBER=?;" the answer must begin with "#SNUMBER=".
  if (answer.rfind("#" + key + "=", 0) != 0) {
    // stdout may be buffered, as in a pipe; flushing puts the adapter's answer ahead of the
    // explanation.
    std::fflush(stdout);
    Say("adapter " + name + " refused " + command + ": its answer is not #" + key +
        "=...; (an unknown key, or a value it does not take)");
    return kDiffers;
  }
  return kDone;
}

int Presets(bool asJson) {
  // The temporary strings live until the whole call ends, so their c_str() pointers are valid
  // while fputs reads them.
  std::fputs(asJson ? (PresetsJson().dump(2) + "\n").c_str() : PresetsText().c_str(), stdout);
  return kDone;
}

#ifndef _WIN32
// Prints the name the adapter was given, which may differ from what the user typed, so that a
// script can pass it to other commands. Failures leave as exceptions before anything is printed.
int AttachCommand(const std::string &device, const AttachOptions &options) {
  std::printf("%s\n", Attach(device, options).c_str());
  return kDone;
}

int DetachCommand(const std::string &name) {
  Detach(name);
  return kDone;
}

int UdevRuleCommand(const std::string &device, bool install, bool force) {
  // Made in both cases, so an unsuitable device is refused before anything is printed or
  // installed.
  const std::string rule = UdevRule(device);
  if (!install) {
    // Only the rule itself goes to stdout, ready to be redirected into a file; `force` has no
    // effect here.
    std::fputs(rule.c_str(), stdout);
    return kDone;
  }
  std::printf("%s; unplug the adapter and plug it in again\n", InstallUdevRule(device, rule, force).c_str());
  return kDone;
}
#endif
