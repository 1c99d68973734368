// What a kill -9 in a Save's first moments can still lose. The window hands
// a Save's record to its journal's thread before the first set command, and
// goes on at once: until that thread has appended it, a kill leaves an
// adapter that was sent settings and a journal without the Save.
//
// Each run is the real window (offscreen) in a process of its own, against
// zemo-sim, with an SQLite journal of its own that the start-up read has
// opened already. The window says "saving" on a pipe just before its Save;
// the measuring side kills it SIGKILL after a delay, then counts the set
// commands the simulator received and looks for the Save's record in the
// journal. Printed per delay: the runs, those in which the adapter got a set
// command, those of them with no record of the Save, and the most set
// commands such a run had sent.
//
//   build/bin/zemo-save-kill [--runs=N] [--delays=0,100,200,...] (microseconds)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QEventLoop>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Application.h"
#include "Journal.h"
#include "WindowJournal.h"
#include "ZEMOConf.h"
#include "sim_process.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// The window's side: shown, its start-up read recorded, then the Save, told
// on `fd` just before; it is killed during the Save or soon after.
int Window(int argc, char **argv, int fd) {
  TApplication application(argc, argv);
  TForm1 form;
  Form1 = &form;
  QEventLoop shown;
  QObject::connect(&form, &TForm1::ShowHandled, &shown, &QEventLoop::quit);
  form.show();
  shown.exec();
  if (!form.Journal().WaitWritten(std::chrono::seconds(10)))
    return 1;
  if (write(fd, "S", 1) != 1)
    return 1;
  form.Button1Click();
  pause();
  return 0;
}

std::vector<std::string> Lines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

struct Tally {
  int runs = 0, sent = 0, lost = 0, mostLost = 0;
};

} // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--window") == 0)
    return Window(argc, argv, std::atoi(argv[2]));
  int runs = 20;
  std::vector<long> delays{0, 100, 200, 300, 400, 500, 750, 1000, 1500, 2000, 3000, 5000};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--runs=", 0) == 0) {
      runs = std::atoi(argument.c_str() + 7);
    } else if (argument.rfind("--delays=", 0) == 0) {
      delays.clear();
      std::stringstream list(argument.substr(9));
      for (std::string item; std::getline(list, item, ',');)
        delays.push_back(std::atol(item.c_str()));
    } else {
      std::fprintf(stderr, "usage: %s [--runs=N] [--delays=MICROSECONDS,...]\n", argv[0]);
      return 2;
    }
  }
  char pattern[] = "/tmp/zemo-save-kill-XXXXXX";
  if (!mkdtemp(pattern))
    return 1;
  const std::filesystem::path folder = pattern, devices = folder / "devices", log = folder / "log";
  std::filesystem::create_directory(devices);
  setenv("QZUSB_DEVICE_DIR", devices.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  int status = 0;
  {
    zemo::sim::SimProcess sim(ZEMO_SIM_PATH, devices, {"--log", log, "--state", folder / "state"});
    if (!sim.ready())
      return 1;
    std::printf("%10s %6s %22s %18s %26s\n", "delay us", "runs", "adapter sent settings", "of them unrecorded",
                "most settings unrecorded");
    for (const long delay : delays) {
      Tally tally;
      for (int run = 0; run < runs; ++run) {
        const std::string journal = folder / ("journal-" + std::to_string(delay) + "-" + std::to_string(run));
        setenv("ZEMO_JOURNAL", journal.c_str(), 1);
        int ends[2];
        if (pipe(ends) != 0)
          return 1;
        const std::string fd = std::to_string(ends[1]);
        char *arguments[] = {argv[0], const_cast<char *>("--window"), const_cast<char *>(fd.c_str()), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, arguments, environ) != 0)
          return 1;
        close(ends[1]);
        char said = 0;
        pollfd ready{ends[0], POLLIN, 0};
        const bool saving = poll(&ready, 1, 30000) == 1 && read(ends[0], &said, 1) == 1;
        const Clock::time_point told = Clock::now();
        const std::size_t before = Lines(log).size();
        while (saving && Clock::now() < told + std::chrono::microseconds(delay)) {
        } // spun: a sleep this short would be the scheduler's
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(ends[0]);
        if (!saving)
          continue;
        const std::vector<std::string> commands = Lines(log);
        int sets = 0;
        for (std::size_t i = before; i < commands.size(); ++i)
          sets += commands[i].find("=?") == std::string::npos;
        zemo::journal::Opening opening = zemo::journal::Journal::OpenAt(journal, {"zemo-save-kill", "0"});
        bool recorded = false;
        if (opening.journal)
          if (const auto history = opening.journal->History("", 10); history)
            for (const zemo::journal::Record &record : *history.value)
              recorded = recorded || record.kind == zemo::journal::Kind::Write;
        ++tally.runs;
        if (sets > 0) {
          ++tally.sent;
          if (!recorded) {
            ++tally.lost;
            tally.mostLost = std::max(tally.mostLost, sets);
          }
        }
      }
      std::printf("%10ld %6d %22d %18d %26d\n", delay, tally.runs, tally.sent, tally.lost, tally.mostLost);
      std::fflush(stdout);
      status = tally.runs == runs ? status : 1;
    }
  }
  std::filesystem::remove_all(folder);
  return status;
}
