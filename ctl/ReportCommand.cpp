// report: each serial number's last known configuration, as lines, JSON,
// CSV or the page of --html (ReportPage.h).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

#include "Commands.h"
#include "Help.h"
#include "JournalQueries.h"
#include "Platform.h"
#include "Profile.h"
#include "ReportPage.h"
#include "zemo_version.h"

using namespace journal_queries;

namespace {

// What a profile or backup would change of a configuration recorded for
// `serial`: its settings that the configuration does not hold; empty
// optional when a backup has no line for it.
std::optional<std::vector<Setting>> Differing(const Profile &profile, const journal::Record &record) {
  const std::vector<Setting> *settings = &profile.settings;
  if (profile.isBackup) {
    const auto line = record.serial ? profile.bySerial.find(*record.serial) : profile.bySerial.end();
    if (line == profile.bySerial.end())
      return std::nullopt;
    settings = &line->second;
  }
  std::vector<Setting> differing;
  for (const Setting &setting : *settings) {
    std::optional<std::uint32_t> known;
    for (const journal::Value &value : record.configuration)
      if (value.key == setting.parameter->key)
        known = value.value;
    if (known != setting.value)
      differing.push_back(setting);
  }
  return differing;
}

std::vector<std::string> Keys(const std::vector<Setting> &settings) {
  std::vector<std::string> keys;
  for (const Setting &setting : settings)
    keys.emplace_back(setting.parameter->key);
  return keys;
}

// A CSV field, quoted when it is text (which may hold commas or quotes).
// Text a spreadsheet would take for a formula (=, +, -, @, or a tab or
// carriage return first) begins with a quote ', as the usual guidance
// against CSV injection has it, and is shown as text.
std::string Csv(const std::string &text) {
  const bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
  std::string quoted = formula ? "\"'" : "\"";
  for (const char c : text)
    quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// A record's time is taken as its read or write begins, before the record
// is appended: a time further ahead of the journal's clock than this was
// taken by a clock that is ahead.
constexpr auto kClockSlack = std::chrono::minutes(1);

// A serial number's line (or lines, or object) of report; false when it
// differs from `profile` or is not in it.
bool ReportOne(const journal::Record &record, const Profile *profile, const std::vector<std::string> &keys, bool ahead,
               bool asJson, bool asCsv) {
  // Its last write has no outcome: what the adapter holds since is not known.
  const bool unknown = record.verdict == journal::Verdict::OutcomeUnknown;
  const auto settings = profile && !unknown ? Differing(*profile, record) : std::nullopt;
  const auto differing = settings ? std::optional(Keys(*settings)) : std::nullopt;
  const std::string verdict = unknown             ? std::string(journal::VerdictName(record.verdict))
                              : !profile           ? ""
                              : !differing         ? "not in the backup"
                              : differing->empty() ? "matches"
                                                   : "differs: " + Join(*differing, " ");
  if (asJson) {
    ordered_json object{{"adapter", record.adapter}, {"serial", Json(record.serial)},
                        {"time", journal::FormatTime(record.time)}, {"timeAhead", ahead},
                        {"user", record.user}, {"userClaimed", record.userClaimed}, {"host", record.host},
                        {"program", record.program}, {"version", record.version},
                        {"record", record.id}, {"values", unknown ? nullptr : Json(record.configuration)}};
    if (unknown)
      object["verdict"] = verdict;
    if (profile)
      object["differs"] = differing ? ordered_json(*differing) : nullptr;
    PrintJson(object);
  } else if (asCsv) {
    const ordered_json values = Json(record.configuration);
    std::string line = (record.serial ? std::to_string(*record.serial) : "") + "," + Csv(record.adapter) + "," +
                       journal::FormatTime(record.time) + "," + (ahead ? "true" : "false") + "," + Csv(record.user) +
                       "," + Csv(record.host) + "," + Csv(record.program) + "," + Csv(record.version) + "," +
                       std::to_string(record.id);
    for (const std::string &key : keys)
      line += "," + (values.contains(key) && !values[key].is_null() ? values[key].dump() : "");
    if (profile)
      line += "," + Csv(verdict);
    Print(line);
  } else {
    std::string values;
    // What it held before that write, when what it holds since is not known.
    for (const journal::Value &value : unknown ? record.before : record.configuration)
      values += " " + value.key + "=" + (value.value ? std::to_string(*value.value) : "-");
    Print(ResultLine(record.adapter, Json(record.serial),
                     Shown(record.time) + (ahead ? " (ahead of the journal's clock)" : "") + " " + Who(record) +
                         " #" + std::to_string(record.id) + (profile || unknown ? "  " + verdict : "")));
    if (!profile)
      Print(unknown ? " before it:" + values : " " + values);
  }
  return !profile || (differing && differing->empty());
}

// Each serial number's last known record, page by page in order of serial
// number: every serial, however many. Returns how many there were.
std::size_t EachLastKnown(journal::Journal &journal, const std::function<void(const journal::Record &)> &take) {
  std::size_t count = 0;
  for (std::optional<std::uint32_t> after;;) {
    const auto page = Answered(journal.LastKnown(after, journal::kMaxHistory));
    for (const journal::Record &record : page)
      take(record);
    count += page.size();
    if (page.size() < journal::kMaxHistory || !page.back().serial)
      return count;
    after = page.back().serial;
  }
}

// A path given in UTF-8, as the system takes it (Windows: UTF-16).
std::filesystem::path Utf8Path(const std::string &text) { return std::u8string(text.begin(), text.end()); }

// The page of report --html (against the profile read from `profilePath`),
// written whole to form.html ("-": standard output); the exit code as
// report's.
int ReportPage(journal::Journal &journal, const std::optional<std::string> &profilePath,
               const std::optional<Profile> &profile, const ReportForm &form, journal::TimePoint clock) {
  report_page::Facts facts;
  facts.journal = journal.Where();
  facts.clock = clock;
  facts.madeBy = std::string("zemo-ctl ") + ZEMO_VERSION_TEXT;
  facts.staleDays = form.staleDays;
  if (profile) {
    facts.backup = profile->isBackup;
    const std::u8string name = Utf8Path(*profilePath).filename().u8string();
    facts.profile = *profilePath == "-" ? "standard input" : std::string(name.begin(), name.end());
    for (const unsigned char byte : platform::Sha256(profile->text)) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", byte);
      facts.profileHash += hex;
    }
  }
  int exit = kDone;
  std::vector<report_page::Serial> serials;
  std::map<std::uint32_t, std::size_t> bySerial;
  EachLastKnown(journal, [&](const journal::Record &record) {
    report_page::Serial serial{record, record.time > clock + kClockSlack, std::nullopt, {}};
    if (profile && record.verdict != journal::Verdict::OutcomeUnknown)
      serial.differing = Differing(*profile, record);
    if (profile && !(serial.differing && serial.differing->empty()))
      exit = kDiffers;
    bySerial[*record.serial] = serials.size();
    serials.push_back(std::move(serial));
  });
  for (std::int64_t after = 0;;) { // every write, oldest first, to its serial's timeline
    const auto page = Answered(journal.Writes(after, journal::kMaxHistory));
    for (const journal::Record &write : page)
      if (const auto known = write.serial ? bySerial.find(*write.serial) : bySerial.end(); known != bySerial.end())
        serials[known->second].writes.push_back(write);
    if (page.size() < journal::kMaxHistory)
      break;
    after = page.back().id;
  }
  // After the reads: the head covers every record the page shows.
  facts.chain = Answered(journal.Verify());
  if (facts.chain.fault != journal::Verification::Fault::None)
    Say(journal.Where() + ": the chain does not hold: " + facts.chain.said + "; the page says so, with no head");
  if (serials.empty())
    Say("no configuration recorded in " + journal.Where() + "; the page says so");
  const std::string html = report_page::Page(facts, std::move(serials));
  const std::string &path = *form.html;
  if (path == "-") {
    if (std::fwrite(html.data(), 1, html.size(), stdout) != html.size() || std::fflush(stdout) != 0)
      throw std::runtime_error("the page could not be written to standard output");
    return exit;
  }
  std::ofstream out(Utf8Path(path), std::ios::binary | std::ios::trunc);
  if (!out || !out.write(html.data(), static_cast<std::streamsize>(html.size())) || !out.flush())
    throw std::runtime_error("the page could not be written to " + path + ": " + std::strerror(errno));
  return exit;
}

} // namespace

int Report(const std::optional<std::string> &path, const ReportForm &form) {
  const bool asJson = form.json, asCsv = form.csv;
  std::optional<Profile> profile;
  if (path)
    profile = LoadProfile(*path);
  const RunJournal opened(true, journal::Use::Reading);
  journal::Journal &journal = Queried(opened);
  const journal::TimePoint clock = Answered(journal.Clock());
  if (form.html)
    return ReportPage(journal, path, profile, form, clock);
  std::vector<std::string> keys; // the columns of CSV
  for (const std::uint8_t row : WriteOrder)
    if (Settable(Parameters[row]))
      keys.emplace_back(Parameters[row].key);
  if (asCsv)
    std::printf("serial,adapter,time,timeAhead,user,host,program,version,record,%s%s\n", Join(keys, ",").c_str(),
                profile ? ",profile" : "");
  int exit = kDone;
  const std::size_t reported = EachLastKnown(journal, [&](const journal::Record &record) {
    if (!ReportOne(record, profile ? &*profile : nullptr, keys, record.time > clock + kClockSlack, asJson, asCsv))
      exit = kDiffers;
  });
  if (reported == 0)
    Say("no configuration recorded in " + journal.Where());
  return exit;
}
