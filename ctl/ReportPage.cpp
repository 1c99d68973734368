// report --html: the fleet's page (ReportPage.h).
#include "ReportPage.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "Help.h"
#include "Journaling.h"
#include "Terminal.h"

namespace journal = zemo::journal;

namespace report_page {

// Makes text fit for element content and quoted attributes by replacing five characters, byte by
// byte. That leaves UTF-8 whole, as no byte of a multi-byte character has an ASCII value. The
// result must not be escaped again: "R&D" grows from 3 to 7 bytes, and a second pass would show
// the entity itself on the page.
std::string Html(std::string_view text) {
  std::string escaped;
  // A lower bound only: the string grows past it when a character is replaced.
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
    case '&': escaped += "&amp;"; break;
    case '<': escaped += "&lt;"; break;
    case '>': escaped += "&gt;"; break;
    case '"': escaped += "&quot;"; break;
    case '\'': escaped += "&#39;"; break;
    default: escaped += c;
    }
  }
  return escaped;
}

namespace {

// What a row may need attention for, worst first, and what it may match.
// The token is the row's data-state word, which the filter looks for.
enum State : std::size_t { kDiffers, kNotInBackup, kOutcomeUnknown, kStale, kNeverVerified, kMatches, kStates };
// The words for one State. Row, Summary and FilterForm put them into the markup as they stand,
// without Html, so they must hold no markup characters.
struct Tag {
  // The token is also the CSS class in kStyle and the value of the filter's option, so a change
  // has to be made in kStyle too. It must be one word, since the script matches it between spaces.
  const char *token, *label;
  // A count of exactly 1 takes the first, and any other count, 0 included, takes the second.
  const char *one, *many; // the summary's words after the count
  const char *title;
};
// Indexed by State, so the entries must stand in the order of the enum. For the stale entry,
// Summary adds the number of days to the words and puts a title of its own in place of this one.
constexpr std::array<Tag, kStates> kTags{{
    {"differs", "differs", "differs from the profile", "differ from the profile",
     "its last known configuration differs from the profile"},
    {"unlisted", "not in the backup", "is not in the backup", "are not in the backup",
     "the backup has no line for this serial number"},
    {"unknown", "outcome unknown", "was last written with the outcome unknown",
     "were last written with the outcome unknown",
     "its last write was interrupted before its read-back: what it holds since is not known"},
    {"stale", "stale", "was not read for", "were not read for", "not read for longer than the page's age"},
    {"unverified", "never read back verified", "was never read back verified", "were never read back verified",
     "no write to it was read back verified"},
    {"matches", "matches", "matches it", "match it", "its last known configuration holds every setting of the profile"},
}};

// The page's own look: plain, printable on A4, states told by word and
// colour both.
constexpr const char *kStyle = R"(
:root { font: 14px/1.4 system-ui, sans-serif; color: #1b1b1b; }
body { margin: 1.5rem; }
h1 { font-size: 1.5rem; margin: 0 0 .25rem; }
h2 { font-size: 1.15rem; margin: 1.5rem 0 .5rem; }
.made { color: #555; margin: 0; }
.verdict { font-size: 1.3rem; margin: 1rem 0 .5rem; }
.counts { display: flex; flex-wrap: wrap; gap: .5rem 1.5rem; list-style: none; padding: 0; margin: .5rem 0; }
.counts b { font-size: 1.2rem; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: .15rem 1rem; margin: .75rem 0; }
dl.facts dt { font-weight: 600; }
dl.facts dd { margin: 0; overflow-wrap: anywhere; }
form#filter { display: flex; flex-wrap: wrap; gap: .5rem 1rem; align-items: center; margin: .5rem 0; }
form#filter[hidden] { display: none; }
form#filter input { min-width: 18rem; }
/* A grid per row rather than one table: a row off screen is neither laid
   out nor drawn until it is scrolled to, which keeps a page of thousands of
   rows quick to open and to filter. */
.head, .row { display: grid; grid-template-columns: 6fr 10fr 7fr 8fr 11fr 10fr 20fr; gap: 0 .75rem; }
.head { font-weight: 600; border-bottom: 2px solid #888; padding: .3rem 0; }
.row { border-bottom: 1px solid #ccc; padding: .45rem 0 .3rem; content-visibility: auto;
       contain-intrinsic-size: auto 4.5rem; }
.row[hidden] { display: none; }
.row > *, .head > * { min-width: 0; overflow-wrap: anywhere; }
.row > .tl { grid-column: 2 / -1; }
.tag { display: inline-block; border-radius: .6rem; padding: 0 .5rem; margin: 0 0 .15rem; white-space: nowrap;
       border: 1px solid; font-size: .9em; }
.tag.differs, .tag.unlisted, .v.bad { background: #fde2e1; border-color: #b3261e; color: #8c1d18; }
.tag.unknown, .v.unknown { background: #ffe8cc; border-color: #b35c00; color: #7a3e00; }
.tag.stale { background: #f1ecd6; border-color: #857400; color: #5b5000; }
.tag.unverified { background: #e3ebf7; border-color: #3a5f9e; color: #233d6b; }
.tag.matches, .v.ok { background: #e0f2e3; border-color: #2e7d32; color: #1e5a23; }
.v { border: 1px solid; border-radius: .3rem; padding: 0 .3rem; }
.quiet { color: #666; }
.diff ul { margin: 0; padding-left: 1rem; }
.want, .have { font-weight: 600; }
details ul { margin: .25rem 0 .25rem 1rem; padding: 0; }
summary { cursor: pointer; color: #333; }
code { font-size: .95em; }
a { color: inherit; }
@page { size: A4; margin: 12mm; }
@media print {
  :root { font-size: 9px; }
  body { margin: 0; }
  form#filter { display: none; }
  .row { content-visibility: visible; break-inside: avoid; }
  details::details-content { content-visibility: visible; display: block; }
  summary { list-style: none; }
}
)";

// Search and filter, for a browser with scripting on; without it every row
// is there, and the form stays hidden. The search text of each row is taken
// once: typing then costs a comparison per row, and only rows whose
// visibility changes are touched.
constexpr const char *kScript = R"(
(function () {
  const form = document.getElementById('filter');
  const search = form.elements.search, state = form.elements.state;
  const shown = document.getElementById('shown');
  const rows = Array.from(document.querySelectorAll('#adapters > .row'));
  const texts = rows.map(function (row) { // its cells, not its timeline
    let text = '';
    for (const cell of row.children)
      if (!cell.classList.contains('tl'))
        text += ' ' + cell.textContent;
    return text.toLowerCase();
  });
  const states = rows.map(function (row) { return ' ' + row.dataset.state + ' '; });
  function apply() {
    const words = search.value.toLowerCase().split(/\s+/).filter(Boolean);
    const wanted = state.value ? ' ' + state.value + ' ' : '';
    let count = 0;
    for (let i = 0; i < rows.length; ++i) {
      const show = (!wanted || states[i].includes(wanted)) &&
                   words.every(function (word) { return texts[i].includes(word); });
      if (rows[i].hidden === show)
        rows[i].hidden = !show;
      count += show;
    }
    shown.textContent = count + ' of ' + rows.length + ' shown';
  }
  form.addEventListener('input', apply);
  form.addEventListener('change', apply); // a pick of the list, in browsers that give it no input event
  form.addEventListener('submit', function (event) { event.preventDefault(); });
  form.hidden = false;
  apply();
  // What is printed is what is shown, every timeline open.
  const opened = [];
  window.addEventListener('beforeprint', function () {
    document.querySelectorAll('details:not([open])').forEach(function (d) { d.open = true; opened.push(d); });
  });
  window.addEventListener('afterprint', function () {
    opened.splice(0).forEach(function (d) { d.open = false; });
  });
})();
)";

// "2024-05-02 09:14:03", UTC, from the journal's "2024-05-02T09:14:03.482113Z":
// the page says once that its times are UTC.
std::string Shown(journal::TimePoint time) {
  // Cut by position: characters 0 to 9 are the date and 11 to 18 the time, which drops the T, the
  // fraction and the Z. A change in the layout of FormatTime would break this.
  const std::string full = journal::FormatTime(time);
  return full.substr(0, 10) + " " + full.substr(11, 8);
}

// Returns markup, so it is joined into the page as it is and not passed through Html.
std::string Time(journal::TimePoint time) { return "<time>" + Shown(time) + "</time>"; }

// As history says it: the host is the recording program's word, and so is
// the user unless the server named its login role.
std::string Who(const journal::Record &record) {
  // With userClaimed set, "as claimed" covers user and host together; otherwise only the host is
  // marked so. Every recorded text is escaped here, and callers add the result unchanged.
  return Html(record.user + "@" + record.host) + " <span class=\"quiet\">" +
         (record.userClaimed ? "as claimed; " : "host as claimed; ") + Html(record.program + " " + record.version) +
         "</span>";
}

// An absent value means the key was recorded without one. Differences says "not read" for a key
// with no entry at all, so the two cases stay apart on the page.
std::string Value(const Parameter &parameter, const std::optional<std::uint32_t> &value) {
  return value ? Html(ValueInWords(parameter, *value)) : "no answer";
}

// "ADRRS485QZ 10 → 234, PROTOCOL485 CAS 5010A (12) → Тензо М (42)"
std::string Changes(const std::vector<journal::Change> &changes) {
  std::string said;
  for (const journal::Change &change : changes) {
    const Parameter &parameter = *FindParameter(change.key);
    // The separator goes in front of each change but the first, so an empty list gives an empty
    // string and no comma is left at the end.
    said += (said.empty() ? "" : ", ") + ("<code>" + change.key + "</code> " + Value(parameter, change.from) +
                                          " → " + Value(parameter, change.to));
  }
  return said;
}

// A write's verdict, with the keys it names.
std::string Verdict(const journal::Record &write) {
  // The CSS class that colours the verdict. Any verdict other than these two falls to "bad", so a
  // newly added one shows as a failure until it is given a case here.
  const char *kind = write.verdict == journal::Verdict::Verified         ? "ok"
                     : write.verdict == journal::Verdict::OutcomeUnknown ? "unknown"
                                                                         : "bad";
  // Both lists go into one pair of brackets, the differing keys first and then those not restored.
  // With neither, the verdict stands alone without brackets.
  std::vector<std::string> named = write.differing;
  named.insert(named.end(), write.notRestored.begin(), write.notRestored.end());
  const std::string keys = Join(named, " ");
  return "<span class=\"v " + std::string(kind) + "\">" + std::string(journal::VerdictName(write.verdict)) +
         (keys.empty() ? "" : " (" + keys + ")") + "</span>";
}

// A line of a timeline: when, what, who, the verdict, what changed.
std::string TimelineItem(const journal::Record &write) {
  std::string item = "<li>" + Time(write.time) + " <b>" + (write.restores ? "restore" : "write") + "</b> #" +
                     std::to_string(write.id);
  // A restore names the record it went back to here, and a plain write gives its origin further
  // down, if it has one.
  if (write.restores)
    item += ", back to " + RestoredWords(*write.restores, write.restored);
  item += " by " + Who(write);
  if (!write.origin.empty() && !write.restores) // a restore's origin says what the line has said
    item += ", " + Html(write.origin);
  // Changes is handed over as the function that words the list, so keys and values come out as
  // markup in the same form throughout the timeline.
  return item + ": " + Verdict(write) + ChangedWords(write, Changes, "; ") + "</li>\n";
}

// The journal's chain as verified: its record count and head, which a
// later zemo-ctl journal verify gives again while no record is added; or,
// when it does not hold, that alone, with no head (one would be a claim).
std::string ChainWords(const journal::Verification &chain) {
  const journal::ChainHead &held = chain.held;
  // Checked before anything else, so that neither the record count nor the hash can reach the page
  // when verification found a fault.
  if (chain.fault != journal::Verification::Fault::None)
    return "<span class=\"v bad\">the chain does not hold</span>: " + Html(chain.said) +
           ". This page gives no head: the journal is not as it was appended; zemo-ctl journal verify names the "
           "record at fault.";
  // An empty journal has no record number or hash to name.
  if (held.records == 0)
    return "no records yet";
  // Left without a full stop, because the clause on records chained later may follow; the return
  // closes the sentence.
  std::string words = std::to_string(held.records) + (held.records == 1 ? " record" : " records") +
                      ", chain head <code>" + Html(held.hash) + "</code> (record #" + std::to_string(held.id) +
                      "), verified as this page was made: every record holds as it was appended";
  // Needs both the record number and the time. With 120 as the number, the page says that records
  // up to #120 were made before the chain.
  if (chain.chainedThrough && chain.chainedAt)
    words += "; those up to #" + std::to_string(*chain.chainedThrough) +
             " were made before the chain, and chained when the journal was brought up to date, " +
             Time(*chain.chainedAt) + " UTC";
  return words + ". <span class=\"quiet\">zemo-ctl journal verify gives the same while no record is added.</span>";
}

// What Judge finds for one adapter. Page counts the states and sorts by rank; Row turns the states
// into tags and filter words.
struct Judged {
  std::vector<State> states; // worst first
  // A lower number is worse: 0 is kDiffers, 5 is kMatches, and 6 (kStates) means that no state
  // applies. Tests for attention therefore read rank < kMatches.
  std::size_t rank = kStates;  // the worst; kMatches and beyond need no attention
};

// Gives at most one state from the comparison or the unknown outcome, then adds age and
// verification independently. An adapter that differs, was not read lately and has no verified
// write gets states 0, 3 and 4, and so rank 0.
Judged Judge(const Serial &serial, bool withProfile, journal::TimePoint staleBefore) {
  Judged judged;
  const bool unknown = serial.last.verdict == journal::Verdict::OutcomeUnknown;
  // Must come first: ReportPage makes no comparison for such a record, and its empty `differing`
  // would otherwise be taken for an adapter the backup does not list.
  if (unknown)
    judged.states.push_back(kOutcomeUnknown);
  else if (withProfile && !serial.differing)
    judged.states.push_back(kNotInBackup);
  else if (withProfile && !serial.differing->empty())
    judged.states.push_back(kDiffers);
  // Strictly earlier: a record taken exactly at the limit is not stale yet.
  if (serial.last.time < staleBefore)
    judged.states.push_back(kStale);
  // Looks at the whole list of writes, so one verified write, however old, is enough. With no
  // writes none_of is true, and an adapter that was never written gets this state too.
  if (std::ranges::none_of(serial.writes, [](const journal::Record &write) {
        return write.verdict == journal::Verdict::Verified;
      }))
    judged.states.push_back(kNeverVerified);
  // Can stand beside stale or never verified. Such an adapter matches the profile and still needs
  // attention, since its rank comes from the worse state.
  if (withProfile && !unknown && serial.differing && serial.differing->empty())
    judged.states.push_back(kMatches);
  // The checks above already add states in the order of the enum. The sort keeps front() the worst
  // one even if the checks are rearranged.
  std::ranges::sort(judged.states);
  // No state at all is possible without a profile: an adapter read recently, with a verified
  // write, gets kStates and sorts last.
  judged.rank = judged.states.empty() ? kStates : judged.states.front();
  return judged;
}

// Each key in which the adapter differs from the profile: the profile's
// value, and the adapter's last known.
std::string Differences(const Serial &serial) {
  // Both cases leave the cell empty: no comparison was made (no profile, unknown outcome, or no
  // line in the backup), or one was made and found nothing.
  if (!serial.differing || serial.differing->empty())
    return "";
  std::string list = "<ul class=\"diff\">";
  for (const Setting &setting : *serial.differing) {
    // Searches the recorded values by their key, through the projection, as the configuration is a
    // plain sequence.
    const auto held = std::ranges::find(serial.last.configuration, setting.parameter->key, &journal::Value::key);
    const std::string adapter =
        held == serial.last.configuration.end() ? "not read" : Value(*setting.parameter, held->value);
    list += "<li><code>" + std::string(setting.parameter->key) + "</code>: profile <span class=\"want\">" +
            Value(*setting.parameter, setting.value) + "</span>, adapter <span class=\"have\">" + adapter +
            "</span></li>";
  }
  return list + "</ul>";
}

// Builds one adapter's grid row: seven cells in the order of the column headings in Page, then the
// timeline across the line below. A cell added or moved here needs the same change in the headings
// and in kStyle's column widths.
std::string Row(const Serial &serial, const Judged &judged) {
  const journal::Record &last = serial.last;
  // The anchor that the serial number's own link points to. It needs a serial number to be
  // present, and is unique because each serial number has one row.
  const std::string id = "s" + std::to_string(*last.serial);
  // "attention" is an extra filter word with no entry in kTags. A row of rank 0 that is also stale
  // gets "attention differs stale", and a row without states gets an empty attribute.
  std::string tokens = judged.rank < kMatches ? "attention" : "";
  std::string tags;
  for (const State state : judged.states) {
    const Tag &tag = kTags[state];
    tokens += (tokens.empty() ? "" : " ") + std::string(tag.token);
    tags += (tags.empty() ? "" : " ") + ("<span class=\"tag " + std::string(tag.token) + "\">" + tag.label + "</span>");
  }
  std::string row = "<div class=\"row\" role=\"row\" id=\"" + id + "\" data-state=\"" + tokens +
                    "\">\n<div role=\"rowheader\"><a href=\"#" + id + "\">" + std::to_string(*last.serial) +
                    "</a></div><div role=\"cell\">" + tags + "</div><div role=\"cell\">" + Html(last.adapter) +
                    "</div><div role=\"cell\">" + Html(last.firmware) + "</div><div role=\"cell\">" + Time(last.time) +
                    (serial.ahead ? " (ahead of the journal's clock)" : "") + "<br>" + Who(last) +
                    "</div><div role=\"cell\">";
  // Writes are held oldest first, so back() is the latest one.
  if (serial.writes.empty())
    row += "<span class=\"quiet\">never written</span>";
  else
    row += Verdict(serial.writes.back()) + "<br>" + Time(serial.writes.back().time);
  // The script leaves the element of class "tl" out of a row's search text, so a search does not
  // find words that occur only in the timeline.
  row += "</div><div role=\"cell\" class=\"diff\">" + Differences(serial) + "</div>\n<div class=\"tl\">";
  // Closes the timeline and the row just as the last return does; a change to the nesting has to
  // be made in both.
  if (serial.writes.empty())
    return row + "<span class=\"quiet\">no write or restore recorded</span></div>\n</div>\n";
  const std::size_t count = serial.writes.size();
  row += "<details><summary>Timeline: " + std::to_string(count) + (count == 1 ? " write" : " writes") +
         ", newest first</summary><ul>\n";
  // Walks backwards to show the newest first, as the summary line says.
  for (auto write = serial.writes.rbegin(); write != serial.writes.rend(); ++write)
    row += TimelineItem(*write);
  return row + "</ul></details></div>\n</div>\n";
}

// Whether the summary and the filter name `state`: differs and matches only
// against a profile, not in the backup only against a backup.
bool Named(std::size_t state, bool withProfile, bool backup) {
  // Unknown outcome, stale and never verified are always named. That makes three states without a
  // profile, five with a plain profile and six with a backup.
  return !(((state == kDiffers || state == kMatches) && !withProfile) || (state == kNotInBackup && !backup));
}

// Writes the verdict line, one count for each named state, and the facts the page rests on. An
// adapter may have several states, so the counts can add up to more than `attention`, which counts
// each adapter once.
std::string Summary(const Facts &facts, const std::vector<std::size_t> &counts, std::size_t total,
                    std::size_t attention, bool backup) {
  const bool withProfile = facts.profile.has_value();
  std::string html = "<section id=\"summary\" aria-label=\"Summary\">\n<p class=\"verdict\"><b>" +
                     std::to_string(attention) + "</b> of " + std::to_string(total) +
                     (total == 1 ? " adapter" : " adapters") + (attention == 1 ? " needs" : " need") +
                     " attention</p>\n<ul class=\"counts\">\n";
  // Named states are listed even when their count is 0, so the reader sees that they were looked
  // for.
  for (std::size_t state = 0; state < kStates; ++state) {
    if (!Named(state, withProfile, backup))
      continue;
    std::string summary = counts[state] == 1 ? kTags[state].one : kTags[state].many;
    // The words in kTags end at "for". With one such adapter and staleDays at 30, the line reads
    // "1 was not read for 30 days".
    if (state == kStale)
      summary += " " + std::to_string(facts.staleDays) + " days";
    const std::string title = state == kStale ? "not read for more than " + std::to_string(facts.staleDays) + " days"
                                              : kTags[state].title;
    html += "<li title=\"" + title + "\"><span class=\"tag " + std::string(kTags[state].token) + "\">" +
            kTags[state].label + "</span> <b>" +
            std::to_string(counts[state]) + "</b> " + summary + "</li>\n";
  }
  html += "</ul>\n<dl class=\"facts\">\n";
  // The profile's name comes from outside and is escaped; the hash is hexadecimal digits put
  // together by ReportPage and needs no escaping.
  if (withProfile)
    html += "<dt>Profile</dt><dd>" + Html(*facts.profile) + ", SHA-256 <code>" + facts.profileHash + "</code></dd>\n";
  else
    html += "<dt>Profile</dt><dd>none given: each serial number's last known configuration, compared with "
            "nothing</dd>\n";
  // The same reckoning as staleBefore in Page. The two must stay alike, or the page would state a
  // limit other than the one its rows were judged by.
  html += "<dt>Stale</dt><dd>not read for more than " + std::to_string(facts.staleDays) + " days, before " +
          Shown(facts.clock - std::chrono::days(facts.staleDays)) + " UTC</dd>\n";
  html += "<dt>Journal</dt><dd id=\"journal\">" + Html(facts.journal) + "</dd>\n";
  return html + "<dt>Chain</dt><dd id=\"chain\">" + ChainWords(facts.chain) + "</dd>\n</dl>\n</section>\n";
}

// Starts out hidden, and kScript reveals it. The script finds the form by the ids "filter" and
// "shown" and the field names "search" and "state", so these must change together.
std::string FilterForm(const std::vector<std::size_t> &counts, bool withProfile, bool backup) {
  std::string html = "<form id=\"filter\" hidden role=\"search\">\n<label>Search <input type=\"search\" "
                     "name=\"search\" placeholder=\"serial number, name, firmware, user...\"></label>\n"
                     "<label>Show <select name=\"state\"><option value=\"\">every adapter</option>"
                     "<option value=\"attention\">those that need attention</option>";
  // The option values are the tokens that Row writes into data-state. The empty value of the first
  // option turns the state filter off.
  for (std::size_t state = 0; state < kStates; ++state) {
    if (!Named(state, withProfile, backup))
      continue;
    html += "<option value=\"" + std::string(kTags[state].token) + "\">" + kTags[state].label + " (" +
            std::to_string(counts[state]) + ")</option>";
  }
  return html + "</select></label>\n<output id=\"shown\" aria-live=\"polite\"></output>\n</form>\n";
}

} // namespace

// Judges every adapter first, because the title and the summary at the top need the totals, then
// sorts and writes the page from top to bottom. Each Serial must carry a serial number and its
// writes oldest first, as Judge and Row rely on both.
std::string Page(const Facts &facts, std::vector<Serial> serials) {
  const bool withProfile = facts.profile.has_value();
  // The backup flag counts only together with a profile, so the states named later cannot include
  // "not in the backup" without one.
  const bool backup = withProfile && facts.backup;
  const journal::TimePoint staleBefore = facts.clock - std::chrono::days(facts.staleDays);
  // Pointers into `serials` spare moving whole records and their writes in the sort. They hold
  // only while `serials` is neither resized nor reordered.
  std::vector<std::pair<Judged, const Serial *>> rows;
  rows.reserve(serials.size());
  // Round brackets give kStates counters set to zero; braces would make a single element holding
  // that number.
  std::vector<std::size_t> counts(kStates);
  std::size_t attention = 0;
  for (const Serial &serial : serials) {
    Judged judged = Judge(serial, withProfile, staleBefore);
    for (const State state : judged.states)
      ++counts[state];
    // Adds 1 or 0 for each adapter, however many states it has. Ranks 5 and 6 add nothing.
    attention += judged.rank < kMatches;
    // Rows are added in the order given, which the stable sort keeps within a rank. ReportPage
    // passes them by serial number, so they stay in that order.
    rows.emplace_back(std::move(judged), &serial);
  }
  // What needs attention first, the worst first; else by serial number.
  std::ranges::stable_sort(rows, {}, [](const auto &row) { return row.first.rank; });

  const std::string title = "ZEMO adapters: " + std::to_string(attention) + " of " + std::to_string(rows.size()) +
                            " need attention";
  std::string html;
  // A rough size to avoid repeated copying, not a limit: 1000 adapters reserve 1,501,024 bytes,
  // and long timelines make the string grow further.
  html.reserve(1024 + serials.size() * 1500);
  // The policy lets the page load nothing from elsewhere and allows inline style and script, which
  // kStyle and kScript need. An image or a linked style sheet added to the page would be blocked
  // by the browser.
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
          "script-src 'unsafe-inline'\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<meta name=\"generator\" content=\"" + Html(facts.madeBy) + "\">\n<title>" + title + "</title>\n<style>" +
          kStyle + "</style>\n</head>\n<body>\n<header>\n<h1>ZEMO adapters</h1>\n<p class=\"made\">Made " +
          Time(facts.clock) + " UTC by " + Html(facts.madeBy) + " from the journal's records" +
          (withProfile ? ", against the profile " + Html(*facts.profile) : std::string()) + "</p>\n</header>\n";
  html += Summary(facts, counts, rows.size(), attention, backup);
  html += "<section aria-label=\"Adapters\">\n<h2>Adapters, those that need attention first</h2>\n" +
          FilterForm(counts, withProfile, backup) +
          "<div id=\"adapters\" role=\"table\" aria-label=\"Adapters\">\n<div class=\"head\" role=\"row\">"
          "<div role=\"columnheader\">Serial number</div><div role=\"columnheader\">State</div>"
          "<div role=\"columnheader\">Adapter</div><div role=\"columnheader\">Firmware</div>"
          "<div role=\"columnheader\">Last read (UTC), by</div><div role=\"columnheader\">Last write</div>"
          "<div role=\"columnheader\">Differs from the profile</div></div>\n";
  for (const auto &[judged, serial] : rows)
    html += Row(*serial, judged);
  // The script stands after the form and the rows because it looks them up as soon as it runs;
  // placed earlier, it would find none of them.
  html += "</div>\n</section>\n<script>" + std::string(kScript) + "</script>\n</body>\n</html>\n";
  return html;
}

} // namespace report_page
