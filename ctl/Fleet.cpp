#include "Fleet.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "Help.h"
#include "Platform.h"
#include "Signals.h"
#include "Terminal.h"

namespace {

const char *StageText(Stage stage) {
  switch (stage) {
  case Stage::kNotStarted:
    return "not started";
  case Stage::kUnsaved:
    return "settings sent, not saved";
  case Stage::kSaving:
    return "settings sent, save not confirmed";
  case Stage::kSaved:
    break;
  }
  return "saved, not read back";
}

// How many of `count` adapters are worked on at once (Fleet.h).
std::size_t AtOnce(std::size_t count) {
  const std::size_t files = platform::FilesAllowed(kOwnFiles + count * kFilesPerAdapter);
  std::size_t atOnce = std::min(count, files > kOwnFiles ? (files - kOwnFiles) / kFilesPerAdapter : 0);
  const char *value = std::getenv("ZEMO_CTL_AT_ONCE");
  if (value && *value) {
    char *end = nullptr;
    errno = 0;
    const unsigned long asked = std::strtoul(value, &end, 10);
    if (*end != '\0' || asked < 1 || errno == ERANGE || value[0] == '-')
      throw WrongUse("ZEMO_CTL_AT_ONCE must be a whole number from 1");
    atOnce = std::min<std::size_t>(atOnce, asked);
  }
  return std::max<std::size_t>(atOnce, 1);
}

// The results printed as they come in, a progress line before each on a
// terminal.
class Printer : public RunOutput {
public:
  Printer(const std::vector<std::string> &names, const char *doing, bool all, bool asJson, bool writes)
      : m_names(names), m_doing(doing), m_all(all), m_asJson(asJson), m_writes(writes),
        m_progress(all && !asJson && platform::IsTerminal(STDOUT_FILENO)) {}

  void Waiting(std::size_t i) override {
    if (!m_progress || OutputGone())
      return;
    // Built by appending: GCC 12 takes "[" + std::string for an overlapping copy (-Wrestrict).
    char count[48];
    std::snprintf(count, sizeof count, "[%zu/%zu] ", i + 1, m_names.size());
    std::string line = count;
    line.append(m_doing).append(" ").append(ForOutput(STDOUT_FILENO, m_names[i])).append("...");
    Output(line);
    m_shown = i;
  }

  void Take(std::size_t i, AdapterResult &result) override {
    ClearProgress(); // the result line takes the progress line's place
    for (const std::string &note : result.notes)
      Say(note);
    // A failure goes to standard error, except on --all's result lines.
    if (!result.failure.empty() && (m_asJson || !m_all))
      Say(result.failure);
    if (m_asJson)
      Output(AdapterObject(result.object, m_writes)
                 .dump(m_all ? -1 : 2, ' ', false, nlohmann::json::error_handler_t::replace) +
             "\n");
    else if (m_all || result.failure.empty())
      for (std::size_t at = 0, end; at <= result.line.size(); at = end + 1) { // each line escaped on its own
        end = std::min(result.line.find('\n', at), result.line.size());
        Output(ForOutput(STDOUT_FILENO, result.line.substr(at, end - at)) + "\n");
      }
    if (result.exit == kInterrupted) // not started: a stop at once never gets back to the summary
      m_notStarted.push_back(m_names[i]);
    m_worst = std::max(m_worst, result.exit);
  }

  void Note(const std::string &message) override {
    // Remembered first, because ClearProgress resets m_shown; the progress line is drawn again
    // below the message.
    const std::optional<std::size_t> shown = m_shown;
    ClearProgress();
    Say(message);
    if (shown)
      Waiting(*shown);
  }

  int worst() const { return m_worst; }
  const std::vector<std::string> &notStarted() const { return m_notStarted; }

private:
  void ClearProgress() {
    if (m_progress && !OutputGone())
      Output("\r\033[K"); // flushed, before any message on standard error
    std::fflush(stdout);
    m_shown.reset();
  }

  // The printer keeps only a reference and a pointer, so the caller's names and text must outlive
  // it.
  const std::vector<std::string> &m_names;
  const char *m_doing;
  bool m_all, m_asJson, m_writes, m_progress;
  std::optional<std::size_t> m_shown; // the progress line on the terminal
  int m_worst = kDone;
  std::vector<std::string> m_notStarted;
};

// Ends the process at once: each adapter from names[from] on is said as far
// as it got, and those left with settings that they keep only until their
// power goes are named.
[[noreturn]] void StopAtOnce(const std::vector<std::string> &names, std::size_t from,
                             std::vector<std::optional<AdapterResult>> &results, const std::deque<Progress> &progress,
                             std::unique_lock<std::mutex> &lock, RunOutput &output) {
  // The stages and finished results are gathered while the lock is held, so no worker can fill a
  // slot halfway through. rest[0] belongs to names[from]: with `from` 2, names[4] is at rest[2].
  std::vector<AdapterResult> rest;
  std::vector<std::string> unsaved, unconfirmed;
  for (std::size_t i = from; i < names.size(); ++i) {
    if (results[i]) {
      rest.push_back(std::move(*results[i]));
      continue;
    }
    const Stage stage = progress[i].stage();
    rest.push_back(Interrupted(names[i], stage));
    if (stage == Stage::kUnsaved)
      unsaved.push_back(names[i]);
    if (stage == Stage::kSaving)
      unconfirmed.push_back(names[i]);
  }
  // Released before the printing, which may be slow, so that workers and the signal callback are
  // not held up by it.
  lock.unlock();
  for (std::size_t i = from; i < names.size(); ++i)
    output.Take(i, rest[i - from]);
  if (!unsaved.empty())
    output.Note("stopped at once: " + Join(unsaved, ", ") +
                " left with settings sent but not saved, which they lose when their power goes: write them again");
  if (!unconfirmed.empty())
    output.Note("stopped at once: " + Join(unconfirmed, ", ") +
                " sent the save but not yet confirmed it: read them, or write them again");
  if (unsaved.empty() && unconfirmed.empty())
    output.Note("stopped at once: no adapter was left with settings sent but not saved");
  std::fflush(stdout);
  // _Exit runs no destructors, so it does not wait for threads still busy with an adapter. It need
  // not flush stdio either, hence the fflush before it.
  std::_Exit(kInterrupted);
}

// What is said when the run is asked to stop.
std::string StopNote(Stop cause) {
  const std::string stopping =
      "stopping: no further adapter is started; each one being written is finished, saved and read back first";
  switch (cause) {
  case Stop::Interrupt:
    break;
  case Stop::HangUp:
    return "the terminal hung up: " + stopping;
  case Stop::OutputClosed:
    return "standard output was closed: " + stopping + "; the results follow here";
  }
  return stopping + " (a second Ctrl-C stops at once)";
}

} // namespace

bool Progress::Start() {
  // The stage becomes kUnsaved before anything is sent, so a stop during the very first setting
  // already reports the adapter as possibly changed.
  if (m_stopping)
    return false;
  m_stage = Stage::kUnsaved;
  return true;
}

std::string ResultLine(const std::string &name, const nlohmann::ordered_json &serial, const std::string &outcome) {
  char line[64];
  // The name is padded to 21 characters and the serial number to 10, so that the outcomes line up.
  // The outcome is appended outside the buffer and is never cut by its size.
  std::snprintf(line, sizeof line, "%-21s %-10s ", name.c_str(), serial.is_number() ? serial.dump().c_str() : "-");
  return line + outcome;
}

AdapterResult Failed(int exit, const std::string &name, const std::string &why, const std::string &outcome) {
  AdapterResult result{exit, ResultLine(name, nullptr, outcome + ": " + why), {}, {}, why};
  result.object = {{"adapter", name}, {"serial", nullptr}, {"error", why}};
  return result;
}

nlohmann::ordered_json AdapterObject(const nlohmann::ordered_json &object, bool writes) {
  // `object` must be a JSON object, since value() throws on other types. The ordered type keeps
  // insertion order, which puts these members first; the loop then skips the keys already set.
  nlohmann::ordered_json ordered{{"adapter", object.value("adapter", nlohmann::ordered_json())},
                                 {"serial", object.value("serial", nlohmann::ordered_json())}};
  if (writes)
    ordered["verified"] = object.value("verified", false);
  for (const auto &[key, value] : object.items())
    if (!ordered.contains(key))
      ordered[key] = value;
  return ordered;
}

AdapterResult Interrupted(const std::string &name, Stage stage) {
  const std::string text = StageText(stage);
  // `failure` stays empty: the Printer then prints this line even without --all, and sends nothing
  // extra to standard error.
  AdapterResult result{kInterrupted, ResultLine(name, nullptr, stage == Stage::kNotStarted ? text : "stopped: " + text),
                       {}, {}, {}};
  result.object = {{"adapter", name}, {"serial", nullptr}, {"verified", false}, {"interrupted", text}};
  return result;
}

bool RunConcurrently(const std::vector<std::string> &names, const AdapterWork &work, RunOutput &output,
                     bool interruptible) {
  const std::size_t count = names.size(), atOnce = AtOnce(count);
  std::vector<std::optional<AdapterResult>> results(count);
  std::mutex mutex;
  std::condition_variable changed; // a result is in, or a stop came
  std::atomic<bool> stopping{false};
  std::vector<Stop> stops; // in the order they came
  std::deque<Progress> progress;
  for (std::size_t i = 0; i < count; ++i)
    progress.emplace_back(stopping);
  std::atomic<std::size_t> next{0};

  auto worker = [&] {
    for (std::size_t i; (i = next++) < count;) {
      AdapterResult result;
      try {
        result = work(names[i], progress[i]);
      } catch (const std::exception &error) { // no exception may end a thread
        result = Failed(kFailed, names[i], error.what(), "failed");
      }
      const std::lock_guard lock(mutex);
      results[i] = std::move(result);
      changed.notify_one();
    }
  };
  const auto stop = [&](Stop cause) {
    if (cause == Stop::OutputClosed)
      LoseOutput(); // from now on the results go to standard error
    const std::lock_guard lock(mutex);
    stopping = true;
    stops.push_back(cause);
    changed.notify_one();
  };
  // Made before the threads, which inherit its blocking of the signals, and
  // ended after them.
  std::optional<SignalWatch> watch;
  if (interruptible)
    watch.emplace(stop);
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < std::min(count, atOnce); ++i)
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error &) { // no more threads: those made take the rest in turn
      if (threads.empty())
        throw;
      break;
    }

  std::size_t heard = 0;
  int interrupts = 0;
  std::vector<Stop> said;
  bool outputLost = false;
  // Each stop that came is said, or acted on, before the next result.
  const auto hear = [&](std::size_t i, std::unique_lock<std::mutex> &lock) {
    for (; heard < stops.size(); ++heard) {
      const Stop cause = stops[heard];
      // Only a second interrupt stops at once: after a hang-up or a closed
      // output there is no one there who asked for it.
      if (cause == Stop::Interrupt && ++interrupts > 1)
        StopAtOnce(names, i, results, progress, lock, output);
      if (std::find(said.begin(), said.end(), cause) != said.end())
        continue;
      said.push_back(cause);
      lock.unlock();
      output.Note(StopNote(cause));
      lock.lock();
    }
  };
  for (std::size_t i = 0; i < count; ++i) {
    output.Waiting(i);
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return results[i] || stops.size() > heard; });
      hear(i, lock);
      if (results[i])
        break;
    }
    AdapterResult result = std::move(*results[i]);
    lock.unlock();
    output.Take(i, result);
    if (interruptible && !outputLost && OutputGone()) { // a write failed before the watch saw the reader go
      outputLost = true;
      stop(Stop::OutputClosed);
    }
  }
  threads.clear();
  watch.reset();
  std::unique_lock lock(mutex);
  hear(count, lock); // a stop after the last result: its output closed
  return !stops.empty();
}

int ForEachAdapter(const std::vector<std::string> &names, const AdapterWork &work, const char *doing, bool all,
                   bool asJson, bool interruptible) {
  Printer printer(names, doing, all, asJson, interruptible); // only the runs that write may be interrupted
  if (!RunConcurrently(names, work, printer, interruptible))
    return printer.worst();
  const std::vector<std::string> &notStarted = printer.notStarted();
  // notStarted holds the names whose result had the exit code kInterrupted; it is empty when the
  // signal came after the last adapter had begun.
  Say(notStarted.empty() ? "interrupted: every adapter had started, and each was finished"
                         : "interrupted: " + Join(notStarted, ", ") + " not started; every adapter started was finished");
  return kInterrupted;
}
