#pragma once
// Work on many adapters at once: each adapter is a line of its own, so each
// gets a thread of its own, up to kMostAtOnce at a time. The results are
// taken in the order of the listing, each as soon as it and every one before
// it are done.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// What is done to one adapter; run on a thread of its own.
using AdapterWork = std::function<AdapterResult(const std::string &name)>;

constexpr std::size_t kMostAtOnce = 64;

// Runs `work` on every name concurrently; `take` gets each result on this
// thread, in the order of `names`. `waiting` is called before each wait for
// the result of names[i].
void RunConcurrently(const std::vector<std::string> &names, const AdapterWork &work,
                     const std::function<void(std::size_t, AdapterResult &)> &take,
                     const std::function<void(std::size_t)> &waiting = {});

// Runs `work` on every name and prints each result: its notes on standard
// error, then its line (or with `asJson` its object; with `all`, one a line)
// on standard output. A failure is said on standard error, and is its line
// only with `all`. On a terminal, and not for JSON, a progress line
// ("[2/8] writing box-2...") stands where the next result line will be.
// Returns the worst (highest) exit code.
int ForEachAdapter(const std::vector<std::string> &names, const AdapterWork &work, const char *doing, bool all,
                   bool asJson);

// An adapter's line: its name, its serial number or "-", and what became of it.
std::string ResultLine(const std::string &name, const nlohmann::ordered_json &serial, const std::string &outcome);

// The result of work that could not be done on an adapter.
AdapterResult Failed(int exit, const std::string &name, const std::string &why, const std::string &outcome);
