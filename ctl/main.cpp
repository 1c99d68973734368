// zemo-ctl: the adapter's configuration from the command line, for one
// adapter or every one attached, with each write read back and compared;
// and making real adapters known. The command line is defined here; each
// command is in Commands.cpp, the help's longer texts in Help.cpp.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "Adapters.h"
#include "Commands.h"
#include "Help.h"
#include "Platform.h"
#include "Profile.h"
#include "Suggest.h"
#include "Terminal.h"
#include "zemo_version.h"

#ifndef _WIN32
#include "Attach.h"
#endif

namespace {

constexpr const char *kAbout = "zemo-ctl: read, write and verify the configuration of ZEMO adapters";

// A whole number of decimal digits from `low` to `high`, as a number option
// takes it, refused in plain words otherwise. The parser's own conversion
// takes "0x10" and " 5", and makes a number past its type's end that end.
CLI::Validator WholeNumber(std::uint64_t low, std::uint64_t high) {
  // Built once and copied into the check, which runs long after this function has returned. With 1
  // to 3650, "4000" is answered "4000 is out of range, expected 1 to 3650", and "4x" is "not a
  // whole number".
  const std::string range = "expected " + std::to_string(low) + " to " + std::to_string(high);
  return CLI::Validator(
      [range, low, high](std::string &text) -> std::string {
        const bool negative = text.starts_with('-'); // a whole number, below the range
        const std::size_t digits = negative ? 1 : 0;
        // An empty text and a lone "-" have no digits and are refused here; "-5" passes on to be
        // called out of range.
        if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
          return text + " is not a whole number, " + range;
        std::uint64_t number = 0;
        // The text is known to be digits by now, so `end` needs no look. A number too big for 64
        // bits sets `error` and leaves `number` at 0, which is why the error is tested and not the
        // number alone.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (negative || error != std::errc() || number < low || number > high)
          return text + " is out of range, " + range;
        // An empty string is how a CLI11 validator accepts a value.
        return {};
      },
      "");
}

// A positional argument as given, or nothing.
std::optional<std::string> Given(const CLI::Option *option, const std::string &value) {
  // Asks the parser and not the value: several commands share one variable, and an argument given
  // as "" still counts as given.
  return option->count() > 0 ? std::optional(value) : std::nullopt;
}

// The subcommand of `command` named `name`, or null.
const CLI::App *Subcommand(const CLI::App &command, const std::string &name) {
  // The empty filter makes CLI11 list every subcommand defined. Called without an argument,
  // get_subcommands gives those that were parsed, which before the parse is none.
  for (const CLI::App *each : command.get_subcommands({}))
    if (each->get_name() == name)
      return each;
  return nullptr;
}

// The command words and options as the user gave them (without the
// program's name), with `help`, `help COMMAND` and `help COMMAND
// SUBCOMMAND` read as --help, COMMAND --help and COMMAND SUBCOMMAND --help.
std::vector<std::string> WithHelpRead(std::vector<std::string> arguments, const CLI::App &app) {
  // The program's name must be there: erasing from an empty vector is undefined.
  arguments.erase(arguments.begin());
  if (!arguments.empty() && arguments[0] == "help") {
    arguments.erase(arguments.begin());
    // Only the command counts, and its subcommand.
    const CLI::App *command = arguments.empty() ? nullptr : Subcommand(app, arguments[0]);
    const bool sub = command && arguments.size() > 1 && Subcommand(*command, arguments[1]);
    // Keeps the command, and a second word only when it names a subcommand: "help journal verify
    // x" becomes "journal verify --help", and "help read x" becomes "read --help". "help" alone
    // leaves nothing but "--help". An unknown command is kept, so that Mistake can name it.
    arguments.resize(std::min<std::size_t>(arguments.size(), sub ? 2 : 1));
    arguments.emplace_back("--help");
  }
  return arguments;
}

// A command as the user says it: "history", "journal verify".
std::string Called(const CLI::App *command) {
  std::string said = command->get_name();
  // Climbs until the program itself, the one without a parent, whose name is left out. For
  // "verify" the loop puts "journal" in front and stops there.
  for (const CLI::App *parent = command->get_parent(); parent && parent->get_parent(); parent = parent->get_parent())
    said = parent->get_name() + " " + said;
  return said;
}

std::vector<std::string> CommandNames(const CLI::App &app) {
  std::vector<std::string> names;
  for (const CLI::App *each : app.get_subcommands({}))
    names.push_back(each->get_name());
  return names;
}

#ifdef _WIN32
// Commands of Linux's device links, which Windows does not have.
bool LinuxOnly(const std::string &command) {
  return command == "attach" || command == "detach" || command == "udev-rule";
}
#endif

// The words that may stand first: the commands, and help.
std::vector<std::string> Spoken(const CLI::App &app) {
  std::vector<std::string> words = CommandNames(app);
  words.emplace_back("help");
  return words;
}

// The long options of `command` (the program's own before a command).
std::vector<std::string> LongOptions(const CLI::App &command) {
  std::vector<std::string> names;
  for (const CLI::Option *option : command.get_options())
    for (const std::string &name : option->get_lnames())
      names.push_back("--" + name);
  // CLI11 keeps long names without their dashes; they are put back so that the names compare with
  // what was typed.
  return names;
}

// What the parser would refuse in `arguments`, said as zemo-ctl says things,
// with a suggestion: no command, an unknown one, an unknown option. Sets
// `command` to the command named, if any.
std::optional<std::string> Mistake(const std::vector<std::string> &arguments, const CLI::App &app,
                                   const CLI::App *&command) {
  // Walks the words in the order typed and returns at the first mistake. `command` must come in
  // null; it moves to each command or subcommand as it is named, and stays there for the caller
  // even when a later word is refused, so that the refusal can name it.
  const std::string commands = Join(CommandNames(app), ", ");
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string &word = arguments[i];
    // What follows "--" is arguments, even if it begins with a dash, and is left to the parser.
    if (word == "--")
      break;
    // A lone "-" is a word and not an option: as PROFILE it stands for standard input.
    if (word.size() < 2 || word[0] != '-') {
      // Whether there are too many such words is not checked here; the parser refuses them, and
      // Reworded puts it in words.
      if (command && command->get_subcommands({}).empty())
        continue; // a word the command takes
      if (command) { // a command of commands: the word names one
        const CLI::App *sub = Subcommand(*command, word);
        if (!sub)
          return Called(command) + " has no command " + word + DidYouMean(word, CommandNames(*command)) +
                 "; its commands are " + Join(CommandNames(*command), ", ") + " (zemo-ctl " + Called(command) +
                 " --help tells each)";
        command = sub;
        continue;
      }
      command = Subcommand(app, word);
#ifdef _WIN32
      // Only after the lookup has failed, and before the general refusal, so that "attach" gets
      // its reason rather than the nearest other command.
      if (!command && LinuxOnly(word))
        return word + " is for Linux's device links; on Windows the adapters are the COM ports that the transport "
                      "library QZUSB.dll lists, as zemo-ctl list shows them";
#endif
      if (!command)
        return "no command " + word + DidYouMean(word, Spoken(app)) +
               "; the commands are " + commands + " (zemo-ctl --help tells each)";
      continue;
    }
    // "--limit=5" is looked up as "--limit"; without a "=" the whole word is the name.
    const std::string name = word.substr(0, word.find('='));
    // An option belongs to the command named last before it. In "--json read" no command is named
    // yet, so "--json" is looked up among the program's own options and refused.
    const CLI::App &owner = command ? *command : app;
    if (const CLI::Option *option = owner.get_option_no_throw(name)) {
      // In "--limit 5" the next word is the value and is skipped, so that it is not taken for a
      // command or an option. In "--limit=5" the value is in the word itself, and a flag expects
      // none. When the value is missing at the end, the skip ends the loop and the parser reports
      // it.
      if (option->get_items_expected_min() > 0 && name == word)
        ++i; // its value, whatever it begins with
      continue;
    }
    const std::string where = command ? Called(command) + " has" : "zemo-ctl itself has";
    const std::string help = command ? "zemo-ctl " + Called(command) + " --help" : "zemo-ctl --help";
    return where + " no option " + name + DidYouMean(NearestOption(name, LongOptions(owner))) + "; " + help +
           " lists " + (command ? "its options" : "them");
  }
  // A request for the help or the version needs no command, so "zemo-ctl --help" and "journal
  // --help" must get past the two refusals below to the parser, which answers them.
  const bool asked = std::find_if(arguments.begin(), arguments.end(), [](const std::string &word) {
                       return word == "-h" || word == "--help" || word == "--version";
                     }) != arguments.end();
  if (!command && !asked)
    return "which command? one of " + commands + " (zemo-ctl --help tells each)";
  // "journal" alone is answered here, with its subcommands listed, before the parser's own
  // require_subcommand would refuse it.
  if (command && !command->get_subcommands({}).empty() && !asked)
    return "which " + Called(command) + " command? one of " + Join(CommandNames(*command), ", ") + " (zemo-ctl " +
           Called(command) + " --help tells each)";
  return std::nullopt;
}

// A refusal of the parser's own, in zemo-ctl's words where they differ.
std::string Reworded(const CLI::ParseError &error, const CLI::App *command) {
  // Recognises CLI11's messages by their wording, so a change of that wording in the library sends
  // them to the last branch, which passes the message on as it is.
  const std::string where = command ? Called(command) : "zemo-ctl";
  std::string said = error.what();
  // The 15 is the length of " not expected: ", so what remains is the arguments themselves: for an
  // extra word x after "list" this gives "list takes no further argument x; zemo-ctl list --help
  // tells more".
  if (const auto extra = said.find(" not expected: "); extra != std::string::npos)
    said = "takes no further argument " + said.substr(extra + 15);
  else if (said.find(" required ") != std::string::npos && said.ends_with(" missing"))
    said = "needs the value of " + said.substr(0, said.find(':'));
  else
    said = ": " + said;
  // The colon put in front by the last branch joins without a space: "write: PROFILE is required;
  // zemo-ctl write --help tells more".
  return where + (said[0] == ':' ? "" : " ") + said + "; zemo-ctl " + (command ? Called(command) + " " : "") +
         "--help tells more";
}

} // namespace

// Defines the commands and their options, checks and parses the words, then calls the function of
// the one command given and returns its result as the exit status. What a command throws is caught
// at the end, said on standard error and turned into an exit status.
int main(int argc, char **given) {
  std::vector<std::string> arguments = platform::Arguments(argc, given);

  CLI::App app(kAbout, "zemo-ctl");
  app.set_version_flag("--version", std::string("zemo-ctl ") + ZEMO_VERSION_TEXT);
  // Exactly one command a run. The dispatch below relies on it, and so do the variables that the
  // commands share.
  app.require_subcommand(1);

  bool asJson = false, all = false;
  // The options write into these by reference when the line is parsed. One variable can serve
  // several commands because a single command is parsed in a run; Given tells whether it was
  // filled.
  std::string adapter, profile, command;
  const char *seeTop = "The exit codes and the profile format: zemo-ctl --help.";

  CLI::App *list = app.add_subcommand("list", "the attached adapters, one a line");
  list->add_flag("--json", asJson, "an array of objects: adapter, serial (null unless it answers), device, inUse");

  CLI::App *read = app.add_subcommand("read", "the whole configuration as the adapter reports it, both sides");
  CLI::Option *readAdapter = read->add_option("ADAPTER", adapter, "the adapter to read (without it, the one attached)");
  // A named adapter and --all together are refused by the parser, so Read gets at most one of
  // them. The same holds for write and diff.
  read->add_flag("--all", all, "every adapter attached, at once")->excludes(readAdapter);
  read->add_flag("--json", asJson, "one object per adapter (with --all, one a line): adapter, serial, firmware, the keys, protocolName; it is also a profile for write");
  read->footer(seeTop);

  CLI::App *write = app.add_subcommand("write", "write what differs from a profile, save, verify by reading back");
  write->add_option("PROFILE", profile, "the profile, a JSON file (- for standard input), or a backup (read --all --json)")->required();
  CLI::Option *writeAdapter = write->add_option("ADAPTER", adapter, "the adapter to write (without it, the one attached)");
  write->add_flag("--all", all, "every adapter attached, at once, a line each in the listing's order")->excludes(writeAdapter);
  write->add_flag("--json", asJson,
                  "one object per adapter: adapter, serial, verified, unchanged, the keys that differ, the failure, or "
                  "how far an interruption left it");
  write->footer(seeTop);

  CLI::App *diff = app.add_subcommand("diff", "what write would change, by reading alone");
  diff->add_option("PROFILE", profile, "the profile, a JSON file (- for standard input), or a backup (read --all --json)")->required();
  CLI::Option *diffAdapter = diff->add_option("ADAPTER", adapter, "the adapter to compare (without it, the one attached)");
  diff->add_flag("--all", all, "every adapter attached, at once")->excludes(diffAdapter);
  diff->add_flag("--json", asJson, "one object per adapter: adapter, serial, each key that would change, current and profile value");
  diff->footer("Sends nothing but queries. Exits 0 when nothing would change, 3 when something would\n"
               "(or a value cannot be read); the other exit codes as for write. See zemo-ctl --help.");

  std::string target;
  std::size_t limit = 50;
  CLI::App *history = app.add_subcommand("history", "what the journal recorded, newest first: reads, writes, restores");
  CLI::Option *historyOf = history->add_option("ADAPTER|SERIAL", target, "only the records of this adapter or serial number");
  history->add_flag("--json", asJson,
                    "one object a line: id, time, kind, adapter, serial, firmware, user, userClaimed, host, program, "
                    "version, verdict, values, before, sent, changed, wasToChange, saveAnswer, differing, notRestored, "
                    "origin, restores, restoresBefore");
  // The check sees the text before it is converted, so "0x10" is refused here and never reaches
  // the conversion. Without the option `limit` keeps its 50.
  history->add_option("--limit", limit, "at most N records (1 to 10000; 50 when not given)")
      ->check(WholeNumber(1, zemo::journal::kMaxHistory))
      ->option_text("N");
  history->footer("Needs no adapter. The time is UTC, to the microsecond, as restore --at takes it back for that\n"
                  "record; #N is the record's id, as restore --record takes it. USER@HOST: the host is always the\n"
                  "recording program's word (\"host as claimed\"), the user too but in a PostgreSQL journal, whose\n"
                  "server names each record's user by its login role (\"as claimed\": both the program's word).");

  bool beforeLastWrite = false;
  std::string at;
  std::int64_t recordId = 0;
  CLI::App *restore = app.add_subcommand("restore", "write a configuration from the journal back, verified");
  restore->add_option("ADAPTER", adapter, "the adapter to restore; the journal is looked up by its serial number")
      ->required();
  CLI::Option *lastWrite = restore->add_flag("--before-last-write", beforeLastWrite,
                                             "what it held before its last write (an undo of that write)");
  CLI::Option *atTime = restore->add_option("--at", at,
                                            "what it held at TIME, UTC, as 2024-05-01T12:34:56 or a time history shows")
                            ->option_text("TIME")
                            ->excludes(lastWrite);
  // The upper bound is the largest value recordId can hold, so that a longer number is refused
  // instead of being cut to that value. The three ways to choose a configuration exclude one
  // another in pairs. None is required by the parser: with none given, Restore gets false and two
  // empty values.
  restore->add_option("--record", recordId, "the configuration of record N of history (of this adapter's serial)")
      ->check(WholeNumber(1, std::numeric_limits<std::int64_t>::max()))
      ->option_text("N")
      ->excludes(lastWrite)
      ->excludes(atTime);
  restore->add_flag("--json", asJson, "one object, as write --json gives, with the record restored");
  restore->footer("Writes back every setting the record holds, as the adapter held it (even a value no profile\n"
                  "may give), as write does: what differs, the save, a read-back. A key the record does not know\n"
                  "(PROTOCOL232 in the window's records: the window does not read it) is named as not restored,\n"
                  "the journal keeps the restore as not all restored, and the exit status is 3. Exit 2, with\n"
                  "nothing sent, when there is nothing to restore or the journal is off or unavailable.");

  ReportForm reportForm;
  std::string htmlPath;
  // The flag writes straight into the form, which the report branch below completes with `json`
  // and `html` after the parse.
  bool &asCsv = reportForm.csv;
  CLI::App *report = app.add_subcommand("report", "each serial number's last known configuration, when and by whom");
  CLI::Option *reportProfile =
      report->add_option("PROFILE", profile, "a profile or backup: say whether each differs from it, and in which keys");
  CLI::Option *reportJson = report->add_flag("--json", asJson, "one object a line: adapter, serial, time, timeAhead, "
                                                               "user, userClaimed, host, program, version, record, "
                                                               "values (and differs)");
  CLI::Option *reportCsv =
      report->add_flag("--csv", asCsv,
                       "a header line, then a line per serial number, a column per key; a text that a spreadsheet "
                       "would take for a formula (= + - @ first) begins with '")
          ->excludes(reportJson);
  // JSON, CSV and HTML exclude one another, so at most one of them is set in the form. The "-" for
  // standard output is a value like any other to the parser, and Mistake skips it as the option's
  // value.
  CLI::Option *reportHtml =
      report->add_option("--html", htmlPath,
                         "one page to open in a browser or print (- for standard output): a summary, a row per serial "
                         "number, those that need attention first, each with its timeline of writes and restores")
          ->option_text("FILE")
          ->excludes(reportJson)
          ->excludes(reportCsv);
  report->add_option("--stale", reportForm.staleDays,
                     "with --html: a serial number not read for more than DAYS days is stale (1 to 3650; 30 when not "
                     "given)")
      ->check(WholeNumber(1, 3650))
      ->option_text("DAYS")
      ->needs(reportHtml);
  report->footer("Needs no adapter. Every serial number, however many; its newest record in the journal's order,\n"
                 "whatever the clock of the machine that made it said. A time ahead of the journal's clock (the\n"
                 "PostgreSQL server's, or this machine's) by more than a minute is marked so. With PROFILE, exits 3\n"
                 "when a serial number's configuration differs from it.");

  CLI::App *send = app.add_subcommand("send", "one raw command, the answer on standard output");
  // Arguments are filled from the left: in "send 'SNUMBER=?;'" the command's text lands in
  // `adapter` and COMMAND stays empty. Neither is required here, and both go to Send as optional
  // values, so that it can tell one argument from two.
  const CLI::Option *sendFirst = send->add_option("ADAPTER", adapter, "the adapter (without it, the one attached)");
  const CLI::Option *sendSecond =
      send->add_option("COMMAND", command, "the command, KEY=VALUE; sent exactly as given (Windows-1251)");
  send->footer("For example: zemo-ctl send zemo-sim-1 'SNUMBER=?;'. An answer that is not #KEY=...; for the key\n"
               "sent (#ERROR;, #ERR;: the adapter refused the command) is printed, and exits 3.");

  CLI::App *presets = app.add_subcommand("presets", "the protocol menu's presets: group, identifier, caption");
  presets->add_flag("--json", asJson, "an array of objects: group, id, caption");

  std::string role;
  CLI::App *journalCommand =
      app.add_subcommand("journal", "the journal itself: verify its chain, its status; a team's set up");
  journalCommand->require_subcommand(1);
  CLI::App *verify =
      journalCommand->add_subcommand("verify", "prove every record as it was appended, and give the chain's head");
  verify->add_flag("--json", asJson,
                   "one object: journal, holds, records, first, head (record, hash), chainedThrough, chainedAt, "
                   "fault (kind, record, said), youCouldRewrite");
  verify->footer("Reads every record, oldest first, and exits 0 when all hold, 3 at the first record missing,\n"
                 "changed, out of order or unreadable (named). Keep the head it gives elsewhere (on a report, in\n"
                 "a mail): a later verify whose chain passes through it proves nothing before it changed. Warns\n"
                 "when the role it runs as could itself change records. Needs no adapter.");
  CLI::App *status =
      journalCommand->add_subcommand("status", "where the journal is, its schema, how many records, who may write it");
  status->add_flag("--json", asJson,
                   "one object: journal, schemaVersion, records, head, you, youCouldRewrite, owner, ownerLogsIn, "
                   "refusesChanges, appenders, rewriters");
  CLI::App *setup = journalCommand->add_subcommand(
      "setup", "make a team's PostgreSQL journal append-only, once, as its administrator");
  setup->footer("As a role that may create roles (CREATEROLE) and that owns the database or its schema: gives\n"
                "the journal's tables to zemo_journal_owner, as whom no one logs in, lets the technicians of\n"
                "zemo_technicians read and append records and nothing more, and makes the database refuse every\n"
                "change to one, whoever asks. Again after an update of the tool that brings a newer schema.");
  // No pointer to this command is kept: the dispatch below reaches it as the one left when verify,
  // status and setup were not given.
  journalCommand->add_subcommand("grant", "make a technician's PostgreSQL login role one of the journal's technicians")
      ->add_option("ROLE", role, "the login role, as the server names it")
      ->required();

#ifndef _WIN32
  bool install = false, force = false;
  std::string device;
  AttachOptions attachOptions;
  CLI::App *attach = app.add_subcommand("attach", "make a serial device, or one behind a serial server, known as an adapter, once it answers");
  attach->add_option("DEVICE", device,
                     "the serial device, such as /dev/ttyUSB0 or a /dev/serial/by-id/ path; or a serial server's "
                     "rfc2217://HOST:PORT, tcp://HOST:PORT, rfc2217+tls://HOST:PORT or tcp+tls://HOST:PORT")
      ->required();
  attach->add_option("--name", attachOptions.name, "the name to give it (default zemo-<serial number>)");
  attach->add_option("--ca", attachOptions.ca, "TLS: the certificate authority the server's certificate must be signed by");
  attach->add_option("--cert", attachOptions.cert, "TLS: a client certificate, for a server that asks for one");
  attach->add_option("--key", attachOptions.key, "TLS: the client certificate's private key (mode 600)");
  attach->footer("A device is linked into your device directory as zemo-<serial number>, and the name printed.\n"
                 "The link lasts until zemo-ctl detach NAME, or until the device directory is cleared at\n"
                 "logout; while the device is unplugged it is not listed, and read names it gone. For good,\n"
                 "install the rule of `zemo-ctl udev-rule DEVICE`.\n"
                 "An adapter behind a serial server is added, for good, to your list of network adapters,\n"
                 "$XDG_CONFIG_HOME/zemo/network-adapters (~/.config/zemo/network-adapters), one a line.");

  CLI::App *detach = app.add_subcommand("detach", "forget an adapter that attach made known");
  detach->add_option("NAME", adapter, "the adapter's name, as zemo-ctl list shows it")->required();

  CLI::App *udev = app.add_subcommand("udev-rule", "a udev rule that links the device's kind under /dev/qzusb");
  udev->add_option("DEVICE", device, "the serial device of a plugged-in adapter, such as /dev/ttyUSB0")->required();
  CLI::Option *installFlag =
      udev->add_flag("--install", install, "write it to /etc/udev/rules.d and have udev apply it (as root)");
  // Without --install there is nothing to replace, and the parser refuses --force alone.
  udev->add_flag("--force", force, "with --install, replace another rule installed under the same name")
      ->needs(installFlag);
#endif

  app.footer(TopLevelFooter()); // after the commands: they would take it over

  // The help words are rewritten first, since "help" is not a command the parser knows, and
  // Mistake would refuse it. This also drops the program's name, which neither Mistake nor the
  // parser expects.
  arguments = WithHelpRead(std::move(arguments), app);
  // Filled by Mistake and used again by Reworded, so that a refusal by the parser names the
  // command it concerns.
  const CLI::App *named = nullptr;
  if (const auto mistake = Mistake(arguments, app, named)) {
    Say(*mistake);
    return kWrongUse;
  }
  // CLI11 takes the words from the back: "read", "--json" is handed over as "--json", "read". Done
  // after Mistake, which needs them in the order typed.
  std::reverse(arguments.begin(), arguments.end()); // as the parser takes a vector
  try {
    app.parse(arguments);
  } catch (const CLI::ParseError &error) {
    // CLI11 throws for the help and the version too, with exit code 0; app.exit prints the text
    // asked for and returns that 0.
    if (error.get_exit_code() == 0) // the help or the version
      return app.exit(error);
    Say(Reworded(error, named));
    return kWrongUse;
  }

  try {
    // A subcommand converts to true when it was given on the line. Just one is, so the order of
    // these tests does not matter, except that the last command is reached without a test.
    if (*list)
      return List(asJson);
    if (*read)
      return Read(Given(readAdapter, adapter), all, asJson);
    if (*write)
      return Write(profile, Given(writeAdapter, adapter), all, asJson);
    if (*diff)
      return Diff(profile, Given(diffAdapter, adapter), all, asJson);
    if (*history)
      return History(Given(historyOf, target), asJson, limit);
    // Whether --record was given is asked of the parser by its name; the 0 that recordId starts
    // with is never passed on as a record.
    if (*restore)
      return Restore(adapter, beforeLastWrite, Given(atTime, at),
                     restore->count("--record") ? std::optional(recordId) : std::nullopt, asJson);
    if (*report) {
      // asJson is shared by the commands, so it is copied into the form here. An empty `html`
      // means that no page was asked for.
      reportForm.json = asJson;
      reportForm.html = Given(reportHtml, htmlPath);
      return Report(Given(reportProfile, profile), reportForm);
    }
    if (*send)
      return Send(Given(sendFirst, adapter), Given(sendSecond, command));
    if (*presets)
      return Presets(asJson);
    // Grant is what remains when none of the three others was given. A new journal command needs
    // its own test before that last branch, or it would be run as a grant.
    if (*journalCommand)
      return *verify ? JournalVerify(asJson) : *status ? JournalStatus(asJson) : *setup ? JournalSetUp()
                                                                                        : JournalGrant(role);
#ifndef _WIN32
    if (*attach)
      return AttachCommand(device, attachOptions);
    if (*detach)
      return DetachCommand(adapter);
    // Not tested for: the parser insists on a command, and udev-rule is the one left. A command
    // added later must be tested above this line.
    return UdevRuleCommand(device, install, force);
#else
    return kFailed; // every command is one of the above
#endif
  } catch (const ProfileError &error) {
    // One exception may carry several problems with a profile; each gets a line of its own, so
    // that they can be mended in one go.
    for (const std::string &problem : error.problems())
      Say(problem);
    return kWrongUse;
  } catch (const WrongUse &error) {
    Say(error.what());
    return kWrongUse;
  } catch (const AdapterSilent &error) {
    // WriteProfile turns a silence during a write into a verdict, so that one does not arrive
    // here. A silence that a command lets through ends with the same status as a difference.
    Say(error.what());
    return kDiffers;
  } catch (const AdapterUnavailable &error) {
    Say(error.what());
    return kNoAdapter;
#ifndef _WIN32
  } catch (const RuleKept &error) {
    Say(error.what());
    return kKept;
#endif
  } catch (const std::exception &error) {
    // Last of the handlers, since they are tried in order: placed higher, it would take the
    // exceptions derived from std::exception that have a status of their own.
    Say(error.what());
    return kFailed;
  }
}
