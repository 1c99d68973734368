#pragma once
// The fixture of zemo-ctl's journal tests: ZemoCtl, and the test's journal
// read through history --json or written through the journal's own API.
#include <chrono>

#include "Journal.h"
#include "ctl_support.h"

namespace {

namespace journal = zemo::journal;
using namespace std::chrono_literals;

class CtlJournal : public ZemoCtl {
protected:
  // The journal's records as history --json gives them, newest first.
  std::vector<json> Records(const std::string &of = "") const {
    std::vector<std::string> arguments{"history", "--json", "--limit", "10000"};
    if (!of.empty())
      arguments.push_back(of);
    const Outcome history = Ctl(arguments);
    EXPECT_EQ(history.exit, 0) << history.err;
    std::vector<json> records;
    for (const std::string &line : SplitLines(history.out))
      records.push_back(json::parse(line));
    return records;
  }

  json ReadJson(const std::string &adapter) const { return json::parse(Ctl({"read", adapter, "--json"}).out); }

  // Every setting, ADRRS485QZ at `address`: unlike what a run with another
  // address left. A file of its own.
  std::string FullProfile(int address) {
    json profile = json::parse(kFullProfile);
    profile["ADRRS485QZ"] = address;
    return Profile(profile.dump(), "profile-" + std::to_string(address) + ".json");
  }

  // What adapter `name` of the simulator "box" was sent after the log's first `from` lines.
  Lines SentSince(std::size_t from, const std::string &name) const {
    const Lines log = Log("box");
    return CommandsOf(Lines(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end()), name);
  }

  // The test's journal through the journal's own API, as another machine or
  // program records into it.
  std::unique_ptr<journal::Journal> OpenJournal(const journal::Program &program = {"zemo-ctl", "0.9"}) const {
    journal::Opening opening = journal::Journal::OpenAt(m_journalPath, program);
    EXPECT_TRUE(opening.journal) << opening.error;
    return std::move(opening.journal);
  }

  // The settable keys of what read --json gave, as the journal keeps them,
  // with `key` set to `value`.
  static journal::Values Configuration(const json &read, const std::string &key = "", std::uint32_t value = 0) {
    journal::Values values;
    for (const auto &[name, held] : read.items())
      if (const Parameter *parameter = FindParameter(name); parameter && Settable(*parameter))
        values.push_back({name, name == key ? value : held.get<std::uint32_t>()});
    return values;
  }

  static journal::TimePoint Now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
};

} // namespace
