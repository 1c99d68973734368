#pragma once
// report --html: the fleet on one page that a service manager opens in a
// browser, from a USB stick or a mail attachment: it loads nothing (no
// network, no other file) and prints on A4. First a summary (how many
// adapters, how many need attention and why, the profile, the journal and
// its chain's head, so that a printed page can be checked against it later),
// then a row per serial number, those that need attention first, each with
// its timeline of writes and restores. A little inline script searches and
// filters the rows; without it the page is whole and readable. Every text
// from the journal or an adapter goes through one escaping function.

#include <optional>
#include <string>
#include <vector>

#include "Chain.h"
#include "Dictionary.h"
#include "Journal.h"

namespace report_page {

// What the page says of the fleet as a whole.
struct Facts {
  std::string journal;                // where the journal is (Journal::Where)
  zemo::journal::Verification chain;  // its chain, verified once the page's records were read
  zemo::journal::TimePoint clock{};   // the journal's clock as the page is made
  std::string madeBy;                 // the program that made it ("zemo-ctl 1.0.0.0")
  std::optional<std::string> profile; // the profile's file name, when one is given
  bool backup = false;                // the profile is a backup: by serial number
  std::string profileHash;            // the SHA-256 of its content, in hex
  int staleDays = 30;                 // a serial not read for longer is stale
};

// One serial number, as the journal knows it.
struct Serial {
  zemo::journal::Record last; // its last known configuration (Journal::LastKnown)
  bool ahead = false;         // its time is ahead of the journal's clock
  // With a profile: the profile's settings that its last known configuration
  // does not hold; none when a backup has no line for it.
  std::optional<std::vector<Setting>> differing;
  std::vector<zemo::journal::Record> writes; // its writes and restores, oldest first
};

// The page, whole.
std::string Page(const Facts &facts, std::vector<Serial> serials);

// `text` as it may stand in HTML, in an element or a quoted attribute.
std::string Html(std::string_view text);

} // namespace report_page
