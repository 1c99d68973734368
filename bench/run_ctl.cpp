// The real zemo-ctl started as a technician starts it (bench_support.h).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "high_water.h"

extern char **environ;

namespace zemo::bench {

// True only when the child ended by itself with code `exit`: a failed spawn, a death by signal or
// another code gives false. ReportPage passes 3, so a report that ends with 0 counts as failed
// there.
bool RunCtl(const std::vector<std::string> &arguments, std::vector<std::string> environment, int exit,
            double *peakMiB) {
  for (char **entry = environ; *entry; ++entry) {
    const std::string_view name(*entry, std::strcspn(*entry, "="));
    // Dropped from the inherited variables only, so the caller's own ZEMO_JOURNAL is the one entry
    // of that name the child gets.
    if (!name.starts_with("QZUSB_") && name != "ZEMO_JOURNAL" && name != "LD_PRELOAD")
      environment.emplace_back(*entry);
  }
  std::vector<char *> envp;
  // Pointers are taken only once `environment` has stopped growing, since a reallocation would
  // leave them dangling.
  for (std::string &entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = ZEMO_CTL_PATH;
  std::vector<std::string> words = arguments;
  std::vector<char *> argv{program.data()};
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // With both outputs discarded there is no pipe to drain, so a long report cannot block the child
  // while the parent waits.
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool started = posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&files);
  if (!started)
    return false;
  int status = 0;
  if (peakMiB) {
    long peakKiB = 0;
    // Long enough for a verify of the largest journal zemo-bench-journal makes.
    status = WaitSampling(pid, peakKiB, std::chrono::minutes(10));
    *peakMiB = static_cast<double>(peakKiB) / 1024;
  } else if (waitpid(pid, &status, 0) != pid) {
    return false;
  }
  // A negative status is refused before the macros decode it.
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == exit;
}

} // namespace zemo::bench
