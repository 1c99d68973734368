#include "Fleet.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "Help.h"
#include "Terminal.h"

std::string ResultLine(const std::string &name, const nlohmann::ordered_json &serial, const std::string &outcome) {
  char line[64];
  std::snprintf(line, sizeof line, "%-21s %-10s ", name.c_str(), serial.is_number() ? serial.dump().c_str() : "-");
  return line + outcome;
}

AdapterResult Failed(int exit, const std::string &name, const std::string &why, const std::string &outcome) {
  AdapterResult result{exit, ResultLine(name, nullptr, outcome + ": " + why), {}, {}, why};
  result.object = {{"adapter", name}, {"error", why}};
  return result;
}

void RunConcurrently(const std::vector<std::string> &names, const AdapterWork &work,
                     const std::function<void(std::size_t, AdapterResult &)> &take,
                     const std::function<void(std::size_t)> &waiting) {
  const std::size_t count = names.size();
  std::vector<std::optional<AdapterResult>> results(count);
  std::mutex mutex;
  std::condition_variable finished;
  std::atomic<std::size_t> next{0};

  auto worker = [&] {
    for (std::size_t i; (i = next++) < count;) {
      AdapterResult result;
      try {
        result = work(names[i]);
      } catch (const std::exception &error) { // no exception may end a thread
        result = Failed(kFailed, names[i], error.what(), "failed");
      }
      const std::lock_guard lock(mutex);
      results[i] = std::move(result);
      finished.notify_one();
    }
  };
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < std::min(count, kMostAtOnce); ++i)
    threads.emplace_back(worker);

  for (std::size_t i = 0; i < count; ++i) {
    if (waiting)
      waiting(i);
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return results[i].has_value(); });
    AdapterResult result = std::move(*results[i]);
    lock.unlock();
    take(i, result);
  }
}

int ForEachAdapter(const std::vector<std::string> &names, const AdapterWork &work, const char *doing, bool all,
                   bool asJson) {
  const bool progress = all && !asJson && isatty(STDOUT_FILENO);
  int worst = kDone;
  auto waiting = [&](std::size_t i) {
    if (!progress)
      return;
    std::printf("[%zu/%zu] %s %s...", i + 1, names.size(), doing, ForOutput(STDOUT_FILENO, names[i]).c_str());
    std::fflush(stdout);
  };
  auto take = [&](std::size_t, AdapterResult &result) {
    if (progress)
      std::printf("\r\033[K"); // the result line takes the progress line's place
    std::fflush(stdout);        // before any message on standard error
    for (const std::string &note : result.notes)
      Say(note);
    // A failure goes to standard error, except on --all's result lines.
    if (!result.failure.empty() && (asJson || !all))
      Say(result.failure);
    if (asJson)
      std::printf("%s\n", result.object.dump(all ? -1 : 2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    else if (all || result.failure.empty())
      for (std::size_t at = 0, end; at <= result.line.size(); at = end + 1) { // each line escaped on its own
        end = std::min(result.line.find('\n', at), result.line.size());
        std::printf("%s\n", ForOutput(STDOUT_FILENO, result.line.substr(at, end - at)).c_str());
      }
    std::fflush(stdout);
    worst = std::max(worst, result.exit);
  };
  RunConcurrently(names, work, take, waiting);
  return worst;
}
