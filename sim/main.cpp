// zemo-sim - virtual ZEMO adapters on pseudo-terminals.
//
// Each adapter is a pseudo-terminal linked into the user's device directory
// (the one libQZUSB.so searches first), which is plugging it in; the link is
// removed on SIGINT, SIGTERM or SIGHUP, and the terminal then hangs up, which
// is unplugging it. A simulator that is killed outright cannot remove its
// links; the next one started removes them, and until then they are not
// listed (see qzusb::LinkClaim). Every adapter is served by a thread of its
// own, so a delayed answer on one holds up no other. The protocol is in adapter.h; the one error answer is "#ERROR;".
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter.h"
#include "device_dir.h"
#include "state_file.h"
#include "unique_fd.h"
#include "zemo_version.h"

namespace zemo::sim {
namespace {

using qzusb::LinkClaim;
using qzusb::UniqueFd;
using Millis = std::chrono::milliseconds;

// Time between the two pieces of an answer with --split: a short pause
// inside one answer.
constexpr auto kSplitGap = Millis(5);
constexpr uint32_t kDefaultSerial = 2140117;

// Ranges of the numeric options, so that no value can exhaust the machine:
// each adapter takes a pseudo-terminal and a thread, each answer is built in
// memory.
constexpr uint32_t kMaxCount = 128;
constexpr uint32_t kMaxDelayMs = 60000;
constexpr uint32_t kMaxLongAnswer = 1 << 20;
constexpr const char* kDefaultFirmware = "ZEMO-2.14";

constexpr const char* kUsage = R"(Usage: zemo-sim [OPTION]...
Plays virtual ZEMO adapters on pseudo-terminals, linked into the device
directory as BASE-1 ... BASE-N: $QZUSB_DEVICE_DIR, else $XDG_RUNTIME_DIR/qzusb,
else /tmp/qzusb-<uid>. Prints each link's path on a line of its own once the
adapters answer; removes the links on SIGINT, SIGTERM or SIGHUP. Links that a
killed zemo-sim left behind are removed at start. A client's opening flushes
the terminal, which drops what was still owed to the client before it.

Protocol: "KEY=?;" -> "#KEY=<value>;"; "KEY=<n>;" stores n if the adapter
accepts it and answers "#KEY=<value now held>;"; "FWVERSION=?;" ->
"#FWVERSION=<text>;"; "SAVECFG=1;" saves -> "#SAVECFG=1;". Unknown keys and
malformed commands get the error answer "#ERROR;". A pause of more than 20 ms
inside a command drops what came before it, as the adapter's firmware does.

  --count N         play N adapters, 1 to 128 (default 1)
  --name BASE       base of the link names (default zemo-sim)
  --state FILE      saved settings (default $XDG_DATA_HOME/zemo-sim/state,
                    or ~/.local/share/zemo-sim/state); settings not saved
                    with SAVECFG are lost when zemo-sim stops. Refused if it
                    is no regular file, or is reached through another user's
                    link in a folder others may write to (as /tmp)
  --serial N        serial number of the first adapter; the next count up
                    (default 2140117; the last must stay within 32 bits)
  --firmware TEXT   firmware version text, 8-bit bytes as given (default
                    ZEMO-2.14)
  --set KEY=VALUE   start with this setting instead of the saved or default
                    one; may be repeated
  --refuse KEY      refuse every set command of KEY, keeping its value (a
                    firmware that does not take that setting); may be repeated
  --silent          take commands but never answer
  --delay MS        answer MS milliseconds late, 0 to 60000
  --split           send each answer in two pieces, 5 ms apart
  --late-end KEY:MS answer the query KEY=?; in two pieces: all but its last
                    two bytes, then the rest MS milliseconds later, 0 to 60000
                    (as a USB serial converter holding bytes back)
  --log FILE        append every command received to FILE, one per line, in
                    order (prefixed with the adapter's name when N > 1)
  --long-answer N   pad the FWVERSION answer to N bytes, 0 to 1048576
  --help            show this text
  --version         show the version
)";

struct Options {
  uint32_t count = 1;
  std::string name = "zemo-sim";
  std::string state = DefaultStatePath();
  uint32_t serial = kDefaultSerial;
  std::string firmware = kDefaultFirmware;
  std::vector<std::pair<std::string, uint32_t>> settings;
  std::vector<std::string> refused;
  bool silent = false;
  Millis delay{0};
  bool split = false;
  std::string late_query;  // --late-end: the query whose answer ends late
  Millis late_pause{0};
  std::string log;
  uint32_t long_answer = 0;
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "zemo-sim: %s\n", message.c_str());
  std::exit(1);
}

void CheckRange(const char* option, uint32_t value, uint32_t low, uint32_t high) {
  if (value < low || value > high) {
    Fail(std::string(option) + " " + std::to_string(value) + ": out of range, " + std::to_string(low) +
         " to " + std::to_string(high));
  }
}

// The value of a numeric option, refused unless it lies in [low, high].
uint32_t NumberOption(const char* option, const char* text, uint32_t low = 0, uint32_t high = UINT32_MAX) {
  const auto value = ParseNumber(text);
  if (!value) Fail(std::string(option) + " " + text + ": not a number");
  CheckRange(option, *value, low, high);
  return *value;
}

Options ParseOptions(int argc, char** argv) {
  enum { kCount = 256, kName, kState, kSerial, kFirmware, kSet, kRefuse, kSilent, kDelay, kSplit, kLateEnd, kLog, kLong, kHelp, kVersion };
  static const option kOptions[] = {
      {"count", required_argument, nullptr, kCount},   {"name", required_argument, nullptr, kName},
      {"state", required_argument, nullptr, kState},   {"serial", required_argument, nullptr, kSerial},
      {"firmware", required_argument, nullptr, kFirmware},
      {"set", required_argument, nullptr, kSet},       {"refuse", required_argument, nullptr, kRefuse},
      {"silent", no_argument, nullptr, kSilent},
      {"delay", required_argument, nullptr, kDelay},   {"split", no_argument, nullptr, kSplit},
      {"late-end", required_argument, nullptr, kLateEnd},
      {"log", required_argument, nullptr, kLog},       {"long-answer", required_argument, nullptr, kLong},
      {"help", no_argument, nullptr, kHelp},           {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0}};
  Options options;
  for (int opt; (opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    switch (opt) {
      case kCount: options.count = NumberOption("--count", optarg, 1, kMaxCount); break;
      case kName: options.name = optarg; break;
      case kState: options.state = optarg; break;
      case kSerial: options.serial = NumberOption("--serial", optarg); break;
      case kFirmware: options.firmware = optarg; break;
      case kSet: {
        const std::string text = optarg;
        const auto equals = text.find('=');
        const auto value = equals == std::string::npos ? std::nullopt : ParseNumber(text.substr(equals + 1));
        if (!value) Fail("--set " + text + ": expected KEY=VALUE, VALUE a number");
        options.settings.emplace_back(text.substr(0, equals), *value);
        break;
      }
      case kRefuse: options.refused.emplace_back(optarg); break;
      case kSilent: options.silent = true; break;
      case kDelay: options.delay = Millis(NumberOption("--delay", optarg, 0, kMaxDelayMs)); break;
      case kSplit: options.split = true; break;
      case kLateEnd: {
        const std::string text = optarg;
        const auto colon = text.find(':');
        const std::string key = text.substr(0, colon);
        if (colon == std::string::npos ||
            std::none_of(kKeys.begin(), kKeys.end(), [&key](const KeyInfo& info) { return info.key == key; })) {
          Fail("--late-end " + text + ": expected KEY:MS, KEY one of the adapter's keys");
        }
        options.late_query = key + "=?;";
        options.late_pause = Millis(NumberOption("--late-end", text.c_str() + colon + 1, 0, kMaxDelayMs));
        break;
      }
      case kLog: options.log = optarg; break;
      case kLong: options.long_answer = NumberOption("--long-answer", optarg, 0, kMaxLongAnswer); break;
      case kHelp: std::fputs(kUsage, stdout); std::exit(0);
      case kVersion: std::puts("zemo-sim " ZEMO_VERSION_TEXT); std::exit(0);
      default: std::fputs(kUsage, stderr); std::exit(2);
    }
  }
  if (optind < argc) Fail(std::string("unexpected argument: ") + argv[optind]);
  // The adapters' serial numbers count up from --serial.
  CheckRange("--serial", options.serial, 0, UINT32_MAX - (options.count - 1));
  const std::string longest = options.name + "-" + std::to_string(options.count);
  if (options.name.empty() || options.name[0] == '.' || options.name.find('/') != std::string::npos ||
      longest.size() > qzusb::kMaxAdapterName) {
    Fail("--name: link names must not start with '.', contain '/' or exceed 21 bytes: " + longest);
  }
  // Adapters carry 8-bit text (Windows-1251 on Cyrillic systems): any byte
  // but control characters and the ";" that ends an answer.
  for (const unsigned char c : options.firmware) {
    if (c < 0x20 || c == 0x7f || c == ';') Fail("--firmware: no control characters or ';'");
  }
  return options;
}

// Serialises the --log lines of all adapters.
class CommandLog {
 public:
  explicit CommandLog(const std::string& path) {
    if (path.empty()) return;
    m_file = std::fopen(path.c_str(), "a");
    if (!m_file) Fail("--log " + path + ": " + std::strerror(errno));
  }
  ~CommandLog() {
    if (m_file) std::fclose(m_file);
  }
  // One line per command, flushed at once so a reader sees it as it comes.
  void Write(const std::string& prefix, const std::string& command) {
    if (!m_file) return;
    std::lock_guard lock(m_mutex);
    std::fputs(prefix.c_str(), m_file);
    for (const unsigned char c : command) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        std::fputc(c, m_file);
      } else {
        std::fprintf(m_file, "\\x%02x", c);
      }
    }
    std::fputc('\n', m_file);
    std::fflush(m_file);
  }

 private:
  std::FILE* m_file = nullptr;
  std::mutex m_mutex;
};

struct PseudoTerminal {
  UniqueFd master;
  // Held open by the simulator itself so that the terminal does not hang up
  // while no client has it open; the simulator never reads from it.
  UniqueFd slave;
  std::string slave_path;
};

PseudoTerminal OpenPseudoTerminal() {
  PseudoTerminal pty;
  pty.master = UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  char path[128];
  if (!pty.master || grantpt(pty.master.get()) != 0 || unlockpt(pty.master.get()) != 0 ||
      ptsname_r(pty.master.get(), path, sizeof path) != 0) {
    Fail(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
  }
  pty.slave_path = path;
  pty.slave = UniqueFd(open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios tio{};
  if (!pty.slave || tcgetattr(pty.slave.get(), &tio) != 0) {
    Fail(pty.slave_path + ": " + std::strerror(errno));
  }
  // Raw from the start: a cooked terminal would echo our own answers back to
  // us as if they were commands before a client made it raw.
  cfmakeraw(&tio);
  tcsetattr(pty.slave.get(), TCSANOW, &tio);
  fcntl(pty.master.get(), F_SETFL, fcntl(pty.master.get(), F_GETFL) | O_NONBLOCK);
  // Packet mode: a flush on the client's side (each opening makes one) is
  // reported to us; see Server.
  int on = 1;
  if (ioctl(pty.master.get(), TIOCPKT, &on) != 0) Fail(std::string("TIOCPKT: ") + std::strerror(errno));
  return pty;
}

// Removes the links that simulators killed outright left, whatever their
// names: a link counts as one only when it leads to a pseudo-terminal (or to
// where one was) and its claim, the lock file a simulator makes before its
// link, is there and no running simulator holds it. A link to anything else,
// or one without its claim, may be a real adapter's or the user's, and stays.
void RemoveStaleLinks(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  for (const std::string& name : names) {
    LinkClaim claim;
    struct stat st {};
    const std::string link = directory + "/" + name;
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && qzusb::LeadsToPseudoTerminal(link) &&
        claim.Take(directory, name, false)) {
      unlink(link.c_str());
    }
  }
}

// Links `link` to `target`. Its name is claimed, so a link to a
// pseudo-terminal already there is one that a simulator which lost the claim
// left, and is replaced; anything else is kept. False with errno set on
// failure (EEXIST when something else has the name).
bool MakeLink(const std::string& target, const std::string& link) {
  if (symlink(target.c_str(), link.c_str()) == 0) return true;
  struct stat st {};
  const int error = errno;
  if (error == EEXIST && lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
      qzusb::LeadsToPseudoTerminal(link) && unlink(link.c_str()) == 0) {
    return symlink(target.c_str(), link.c_str()) == 0;
  }
  errno = error;
  return false;
}

// Removes `link` if it still leads to `target`.
void RemoveLink(const std::string& target, const std::string& link) {
  char buffer[256];
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
  if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == target) unlink(link.c_str());
}

struct SimulatedAdapter {
  std::string name;
  std::string link;
  LinkClaim claim;
  PseudoTerminal pty;
  std::unique_ptr<Adapter> adapter;
};

// Each opening by the transport library starts a session by flushing the
// terminal, which the master side, in packet mode, learns of. What is still
// owed to an earlier session (an answer half written, one delayed, commands
// not yet answered) is dropped then, as the client that wanted it is gone.
class Server {
 public:
  Server(const Options& options, CommandLog& log, int stop_fd)
      : m_options(options), m_log(log), m_stop_fd(stop_fd) {}

  // Answers commands on one adapter until told to stop.
  void Serve(SimulatedAdapter& sim) {
    const std::string prefix = m_options.count > 1 ? sim.name + " " : "";
    const int master = sim.pty.master.get();
    CommandReader reader;
    char buffer[4096];
    while (WaitReadable(master)) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;
      if (buffer[0] != TIOCPKT_DATA) {  // a packet of news from the client's side
        if (IsFlush(buffer[0])) reader = CommandReader();
        continue;
      }
      for (const auto& command : reader.Feed(std::string_view(buffer + 1, static_cast<std::size_t>(n - 1)),
                                               CommandReader::Clock::now())) {
        m_log.Write(prefix, command.text);
        if (m_options.silent) continue;
        const std::string answer = sim.adapter->Answer(command);
        const Sent sent = Send(master, answer, CutOf(command.text, answer));
        if (sent == Sent::kStopped) return;
        if (sent == Sent::kFlushed) {
          reader = CommandReader();
          break;
        }
      }
    }
  }

 private:
  enum class Sent { kDone, kStopped, kFlushed };

  static bool IsFlush(char status) { return (status & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) != 0; }

  // Takes a pending packet of news, which poll announces with POLLPRI; true
  // when it says the client's side flushed the terminal.
  static bool TookFlush(int master) {
    char status = TIOCPKT_DATA;
    // A status packet is read alone, before any data; if there is none, a
    // read of one byte gets the data packet's header and leaves its data.
    return read(master, &status, 1) == 1 && IsFlush(status);
  }

  // False when told to stop.
  bool WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop_fd, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return fds[1].revents == 0;
  }

  // Waits up to `pause` (or, with a negative one, without end) for `events` on
  // `master`, watching for a stop and for a flush meanwhile.
  Sent Wait(int master, short events, Millis pause) {
    const auto deadline = std::chrono::steady_clock::now() + pause;
    for (;;) {
      int ms = -1;
      if (pause.count() >= 0) {
        const auto left = std::chrono::ceil<Millis>(deadline - std::chrono::steady_clock::now());
        ms = static_cast<int>(std::max<Millis::rep>(left.count(), 0));
      }
      pollfd fds[2] = {{master, static_cast<short>(events | POLLPRI), 0}, {m_stop_fd, POLLIN, 0}};
      const int ready = poll(fds, 2, ms);
      if (ready < 0 && errno != EINTR) return Sent::kStopped;
      if (fds[1].revents != 0) return Sent::kStopped;
      if ((fds[0].revents & POLLPRI) != 0) {
        if (TookFlush(master)) return Sent::kFlushed;
        continue;
      }
      if (ready == 0 && ms == 0) return Sent::kDone;  // the pause is over
      if ((fds[0].revents & events) != 0) return Sent::kDone;
      if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) return Sent::kStopped;
    }
  }

  Sent Pause(int master, Millis pause) {
    return pause.count() == 0 ? Sent::kDone : Wait(master, 0, pause);
  }

  // Where an answer is cut in two, and the pause between the pieces; `at` is
  // the answer's size when it goes whole.
  struct Cut {
    std::size_t at;
    Millis pause{0};
  };
  Cut CutOf(const std::string& command, const std::string& answer) const {
    if (m_options.split) return {answer.size() / 2, kSplitGap};
    if (command == m_options.late_query) return {answer.size() - std::min<std::size_t>(2, answer.size()), m_options.late_pause};
    return {answer.size()};
  }

  Sent Send(int fd, const std::string& answer, Cut cut) {
    Sent sent = Pause(fd, m_options.delay);
    if (sent != Sent::kDone) return sent;
    if (cut.at == answer.size()) return WriteAll(fd, answer);
    sent = WriteAll(fd, std::string_view(answer).substr(0, cut.at));
    if (sent == Sent::kDone) sent = Pause(fd, cut.pause);
    return sent == Sent::kDone ? WriteAll(fd, std::string_view(answer).substr(cut.at)) : sent;
  }

  Sent WriteAll(int fd, std::string_view bytes) {
    bool stuck = false;  // the terminal was full: the client was not reading
    while (!bytes.empty()) {
      // News first: not a byte more for a session that has ended.
      if (const Sent sent = Wait(fd, POLLOUT, Millis(-1)); sent != Sent::kDone) {
        // Stuck on a client that went without reading, the commands it left
        // unread are its too, and dropped (the next client writes only once
        // its opening has found the line quiet).
        if (sent == Sent::kFlushed && stuck) tcflush(fd, TCIFLUSH);
        return sent;
      }
      const ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) return Sent::kStopped;
      stuck = !bytes.empty();
    }
    return Sent::kDone;
  }

  const Options& m_options;
  CommandLog& m_log;
  int m_stop_fd;
};

int Run(const Options& options) {
  // Signals are taken by sigwait below, not delivered to the serving threads.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, number);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  if (const std::string refused = qzusb::EnsureUserDeviceDirectory(); !refused.empty()) Fail(refused);
  const std::string directory = qzusb::UserDeviceDirectory();
  StateFile state(options.state);
  if (const std::string why = state.Problem(); !why.empty()) {
    Fail("--state " + options.state + " refused: " + why + ". Name a state file of your own.");
  }
  CommandLog log(options.log);

  std::vector<SimulatedAdapter> sims(options.count);
  for (uint32_t i = 0; i < options.count; ++i) {
    SimulatedAdapter& sim = sims[i];
    sim.name = options.name + "-" + std::to_string(i + 1);
    sim.link = directory + "/" + sim.name;
    if (!sim.claim.Take(directory, sim.name)) {
      const int error = errno;
      Fail(error == EWOULDBLOCK ? sim.link + " belongs to another zemo-sim, which is running: "
                                             "stop it, or start this one with another --name"
                                : "cannot claim " + sim.link + ": " + std::strerror(error));
    }
  }
  RemoveStaleLinks(directory);
  for (uint32_t i = 0; i < options.count; ++i) {
    SimulatedAdapter& sim = sims[i];
    sim.pty = OpenPseudoTerminal();
    sim.adapter = std::make_unique<Adapter>(
        options.serial + i, options.firmware,
        [&state, name = sim.name](const Settings& settings) { return state.Save(name, settings); });
    sim.adapter->PadFirmwareAnswer(options.long_answer);
    for (const auto& [key, value] : state.Load(sim.name)) sim.adapter->Set(key, value);
    for (const auto& [key, value] : options.settings) {
      if (!sim.adapter->Set(key, value)) {
        Fail("--set " + key + "=" + std::to_string(value) + ": not a setting the adapter accepts");
      }
    }
    for (const std::string& key : options.refused) {
      if (!sim.adapter->Refuse(key)) Fail("--refuse " + key + ": not a setting");
    }
  }
  for (auto sim = sims.begin(); sim != sims.end(); ++sim) {
    if (MakeLink(sim->pty.slave_path, sim->link)) continue;
    const std::string reason = errno == EEXIST ? "something else has that name (a link that leads to no "
                                                 "pseudo-terminal is no zemo-sim's): start with another --name"
                                               : std::strerror(errno);
    for (auto made = sims.begin(); made != sim; ++made) RemoveLink(made->pty.slave_path, made->link);
    Fail("cannot link " + sim->link + ": " + reason);
  }

  int stop_pipe[2];
  if (pipe2(stop_pipe, O_CLOEXEC) != 0) Fail(std::string("pipe: ") + std::strerror(errno));
  UniqueFd stop_read(stop_pipe[0]), stop_write(stop_pipe[1]);
  Server server(options, log, stop_read.get());
  std::vector<std::thread> threads;
  for (SimulatedAdapter& sim : sims) threads.emplace_back([&server, &sim] { server.Serve(sim); });

  for (const SimulatedAdapter& sim : sims) std::printf("%s\n", sim.link.c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  // Unplug: the links go first, so no one finds an adapter that is closing;
  // the terminals hang up when their masters close with `sims`.
  for (const SimulatedAdapter& sim : sims) RemoveLink(sim.pty.slave_path, sim.link);
  const char stop = 1;
  if (write(stop_write.get(), &stop, 1) != 1) std::_Exit(1);
  for (std::thread& thread : threads) thread.join();
  return 0;
}

}  // namespace
}  // namespace zemo::sim

int main(int argc, char** argv) {
  return zemo::sim::Run(zemo::sim::ParseOptions(argc, argv));
}
