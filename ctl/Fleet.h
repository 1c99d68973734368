#pragma once
// Work on many adapters at once: each adapter is a line of its own, so each
// gets a thread of its own, every adapter at once as far as the files the
// process may open allow (each adapter holds kFilesPerAdapter, the process
// kOwnFiles of its own; the soft limit is raised for them up to the hard
// one) and the system gives threads. Beyond that bound the rest wait their
// turn, each for the thread of an adapter done. $ZEMO_CTL_AT_ONCE (from 1)
// asks for fewer at once: tests keep adapters waiting so. The results are
// taken in the order of the listing, each as soon as it and every one before
// it are done.
//
// A run that changes adapters may be stopped (Signals.h): by Ctrl-C or
// SIGTERM, by its terminal hanging up, or by the reader of its output going
// away. An adapter that has its settings but not its save keeps them only
// until its power goes, so a stop cuts no adapter's work: no further adapter
// is started, and those started are finished (their results going to
// standard error when standard output is gone). A second Ctrl-C or SIGTERM
// stops at once, and what each adapter was left with is said.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Adapters.h"

// One adapter's result: its exit code (as the program's), its line (or
// lines) for a human, the messages that go to standard error before it, its
// object for --json, and when the work failed, why.
struct AdapterResult {
  int exit = 0;
  std::string line;
  std::vector<std::string> notes;
  nlohmann::ordered_json object;
  std::string failure;
};

// The work on one adapter says here how far it got (Stage).
class Progress {
public:
  explicit Progress(const std::atomic<bool> &stopping) : m_stopping(stopping) {}
  // Before the first change to the adapter: false once the run is being
  // stopped, and then nothing may be sent to it.
  bool Start();
  // The run is being stopped: an adapter not yet started is left alone.
  bool Stopping() const { return m_stopping; }
  void Reached(Stage stage) { m_stage = stage; }
  Stage stage() const { return m_stage; }

private:
  const std::atomic<bool> &m_stopping;
  std::atomic<Stage> m_stage{Stage::kNotStarted};
};

// What is done to one adapter; run on a thread of its own.
using AdapterWork = std::function<AdapterResult(const std::string &name, Progress &progress)>;

// Measured: an adapter holds its line, and while it is being opened one or
// two more; 64 adapters at once held 74 files in all, journal included.
constexpr std::size_t kFilesPerAdapter = 4;
constexpr std::size_t kOwnFiles = 64; // standard streams, the journal, libraries

// What a run hands over on the thread that started it, in the order of the
// names.
class RunOutput {
public:
  virtual ~RunOutput() = default;
  // Before the wait for the result of names[i].
  virtual void Waiting(std::size_t) {}
  virtual void Take(std::size_t i, AdapterResult &result) = 0;
  // A message between results.
  virtual void Note(const std::string &) {}
};

// Runs `work` on every name concurrently, each result to `output`. With
// `interruptible`, the run may be stopped as above (a stop at once ends the
// process, with the exit code kInterrupted); returns whether it was.
bool RunConcurrently(const std::vector<std::string> &names, const AdapterWork &work, RunOutput &output,
                     bool interruptible = false);

// Runs `work` on every name and prints each result: its notes on standard
// error, then its line (or with `asJson` its object, as AdapterObject gives
// it, a run that may be interrupted being one that writes; with `all`, one a line)
// on standard output. A failure is said on standard error, and is its line
// only with `all`. On a terminal, and not for JSON, a progress line
// ("[2/8] writing box-2...") stands where the next result line will be.
// Returns the worst (highest) exit code, kInterrupted when interrupted.
int ForEachAdapter(const std::vector<std::string> &names, const AdapterWork &work, const char *doing, bool all,
                   bool asJson, bool interruptible = false);

// An adapter's line: its name, its serial number or "-", and what became of it.
std::string ResultLine(const std::string &name, const nlohmann::ordered_json &serial, const std::string &outcome);

// An adapter's object as every command's --json gives it: "adapter" (its
// name, or null), "serial" (its number, or null when not known) and, for a
// command that writes, "verified" (false unless the object says true), then
// the object's other members.
nlohmann::ordered_json AdapterObject(const nlohmann::ordered_json &object, bool writes);

// The result of work that could not be done on an adapter.
AdapterResult Failed(int exit, const std::string &name, const std::string &why, const std::string &outcome);

// The result of work that an interruption left at `stage`.
AdapterResult Interrupted(const std::string &name, Stage stage);
