#include "Attach.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "Adapters.h"
#include "AttachSupport.h"
#include "Terminal.h"
#include "device_dir.h"
#include "network_list.h"
#include "unique_fd.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

// Where the kernel shows devices, where udev reads rules and its control
// program; the environment can point them elsewhere for tests.
std::string Setting(const char *variable, const char *standard) {
  const char *value = getenv(variable);
  return value && *value ? value : standard;
}
std::string SysfsRoot() { return Setting("ZEMO_SYSFS", "/sys"); }
std::string RulesDirectory() { return Setting("ZEMO_UDEV_RULES_DIR", "/etc/udev/rules.d"); }
std::string Udevadm() { return Setting("ZEMO_UDEVADM", "/usr/bin/udevadm"); }

// A device path that leads nowhere: attach and udev-rule say it alike.
AdapterUnavailable NoSuchDevice(const std::string &device) {
  return AdapterUnavailable(device + ": no such device (is the adapter plugged in?)");
}

// The device node a path leads to, checked as the library checks an
// adapter's: a terminal line of the user's or root's.
std::string TerminalLine(const std::string &device) {
  char real[PATH_MAX];
  if (!realpath(device.c_str(), real))
    throw errno == ENOENT ? NoSuchDevice(device) : AdapterUnavailable(device + ": " + std::strerror(errno));
  struct stat status {};
  if (stat(real, &status) != 0)
    throw AdapterUnavailable(device + ": " + std::strerror(errno));
  switch (qzusb::CheckAdapterNode(status)) {
  case qzusb::NodeCheck::kUsable:
  case qzusb::NodeCheck::kUnclaimed: // a pseudo-terminal's claim: see LinkTarget
    return real;
  case qzusb::NodeCheck::kNotTerminal:
    throw WrongUse(device + " is not a serial device (a terminal line such as /dev/ttyUSB0)");
  case qzusb::NodeCheck::kNotOurs:
    break;
  }
  throw AdapterUnavailable(device + " belongs to another user");
}

// What the adapter's link is to lead to: the serial device `line` itself,
// or for a pseudo-terminal the link zemo-sim printed, by an absolute path
// through no other link. A pseudo-terminal counts as an adapter only while
// the zemo-sim that linked it runs, which the library tells by that link's
// claim; a link to that link counts as long, on any file system (a hard link
// of the claim would need the same one).
std::string LinkTarget(const std::string &device, const std::string &line) {
  struct stat status {};
  if (stat(line.c_str(), &status) != 0 || !qzusb::IsPseudoTerminal(status.st_rdev))
    return line;
  if (lstat(device.c_str(), &status) != 0 || !S_ISLNK(status.st_mode) || !qzusb::IsLinkClaimed(device))
    throw WrongUse(device + " is a pseudo-terminal that no running zemo-sim has linked; name the link zemo-sim printed");
  fs::path simLink = fs::absolute(device);
  // An adapter that attach named already: the link it leads to.
  std::error_code error;
  if (const fs::path next = fs::read_symlink(simLink, error); !error && next.is_absolute() && fs::is_symlink(next, error))
    simLink = next;
  char folder[PATH_MAX];
  if (!realpath(simLink.parent_path().c_str(), folder))
    throw AdapterUnavailable(device + ": " + std::strerror(errno));
  return (fs::path(folder) / simLink.filename()).string();
}

// Links `target` as `link`, replacing a link there.
void LinkInPlace(const std::string &target, const std::string &link) {
  const std::string dir = fs::path(link).parent_path();
  const std::string fresh = dir + "/." + fs::path(link).filename().string() + ".new";
  unlink(fresh.c_str());
  if (symlink(target.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    unlink(fresh.c_str());
    throw std::runtime_error("cannot link " + link + ": " + why);
  }
}

// The serial number of the adapter that `target` leads to, opened through
// the library from a device directory of its own, where nothing else sees it.
std::uint32_t AskDevice(const std::string &device, const std::string &target) {
  ListedAdapters(); // binds the library
  const PrivateDirectory trial;
  LinkInPlace(target, trial.path() + "/" + kTrialName);
  const VariableFor only("QZUSB_DEVICE_DIR", trial.path());
  return AskAttaching(device);
}

// The user's device directory, made if missing; refused when others could
// change it.
std::string UserDirectory() {
  if (const std::string refused = qzusb::EnsureUserDeviceDirectory(); !refused.empty())
    throw AdapterUnavailable(refused);
  return qzusb::UserDeviceDirectory();
}

// The first line of a sysfs attribute, up to 255 bytes.
std::string ReadLine(const fs::path &file) {
  char line[256] = {};
  std::ifstream(file).getline(line, sizeof line);
  return line;
}

// Refuses a text that is to stand in a udev rule if it holds a control
// character (a line end would start a rule line of its own) or a character
// that udev reads as syntax inside a value: a quote ends it, a backslash
// escapes, * ? [ ] | match, % and $ substitute.
void RequireRuleSafe(const std::string &what, const std::string &text) {
  const std::size_t syntax = text.find_first_of("\"\\*?[]|%$");
  const bool control = Escaped(text) != text;
  if (!control && syntax == std::string::npos)
    return;
  throw WrongUse(what + " " + Escaped(text) + " holds " +
                 (control ? "a control character" : std::string("'") + text[syntax] + "'") +
                 ", which a udev rule would read as part of its syntax: no rule is made");
}

bool IsUsbId(const std::string &id) {
  return id.size() == 4 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Waits, with a bound, for a child; false when it failed or did not end.
bool Run(const std::vector<std::string> &arguments) {
  std::vector<char *> argv;
  for (const std::string &argument : arguments)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  int status = 0;
  for (int tenths = 0; waitpid(pid, &status, WNOHANG) == 0; ++tenths) {
    if (tenths == 300) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct UsbIds {
  std::string vendor, product, serial;
};

UsbIds IdsOf(const std::string &device) {
  char real[PATH_MAX];
  const bool exists = realpath(device.c_str(), real);
  struct stat status {};
  if (exists && stat(real, &status) == 0 && S_ISCHR(status.st_mode) && qzusb::IsPseudoTerminal(status.st_rdev))
    throw WrongUse(device + " is a virtual adapter (a pseudo-terminal): it needs no udev rule, zemo-sim links it "
                            "itself");
  const std::string node = exists ? real : device;
  const std::string kernelName = fs::path(node).filename();
  RequireRuleSafe("the kernel name", kernelName);
  const fs::path root = SysfsRoot();
  std::error_code error;
  fs::path at = fs::canonical(root / "class/tty" / kernelName, error);
  if ((error || kernelName.empty()) && !exists)
    throw NoSuchDevice(device);
  if (error || kernelName.empty())
    throw WrongUse(device + " is not a serial device (no tty " + kernelName + " in " + (root / "class/tty").string() +
                   ")");
  const fs::path top = fs::canonical(root, error);
  // Up from the tty to the USB device it belongs to.
  for (; at != top && at.has_relative_path(); at = at.parent_path())
    if (fs::exists(at / "idVendor") && fs::exists(at / "idProduct")) {
      UsbIds ids{ReadLine(at / "idVendor"), ReadLine(at / "idProduct"), ReadLine(at / "serial")};
      RequireRuleSafe("the USB vendor id in " + at.string(), ids.vendor);
      RequireRuleSafe("the USB product id in " + at.string(), ids.product);
      RequireRuleSafe("the USB serial number in " + at.string(), ids.serial);
      if (!IsUsbId(ids.vendor) || !IsUsbId(ids.product))
        throw WrongUse(device + ": unreadable USB ids in " + at.string());
      // A serial number goes into the rule's suggestion only as plain text.
      if (ids.serial.size() > 64 || ids.serial.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_.") != std::string::npos)
        ids.serial.clear();
      return ids;
    }
  throw WrongUse(device + " (" + kernelName + ") is not a USB device: no USB ids to match");
}

std::string RuleFileName(const UsbIds &ids) { return "70-zemo-adapter-" + ids.vendor + "-" + ids.product + ".rules"; }

enum class Existing { kNone, kSame, kDifferent };

// What the rules folder holds at `path`, looked at without following a link:
// anything but a regular file holding exactly `rule` is another rule.
Existing ExistingRule(const std::string &path, const std::string &rule) {
  const qzusb::UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!file)
    return lstat(path.c_str(), &status) != 0 && errno == ENOENT ? Existing::kNone : Existing::kDifferent;
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::size_t>(status.st_size) != rule.size())
    return Existing::kDifferent;
  std::string held(rule.size() + 1, '\0'); // one byte more: a file grown meanwhile differs
  const ssize_t got = read(file.get(), held.data(), held.size());
  return got >= 0 && held.substr(0, static_cast<std::size_t>(got)) == rule ? Existing::kSame : Existing::kDifferent;
}

} // namespace

std::uint32_t AskAttaching(const std::string &label) {
  const std::size_t said = std::string("adapter ").size() + std::strlen(kTrialName);
  try {
    HeldAdapter adapter(kTrialName);
    if (const auto serial = AskSerial(adapter))
      return *serial;
  } catch (const AdapterUnavailable &error) {
    throw AdapterUnavailable(label + std::string(error.what()).substr(said));
  } catch (const AdapterSilent &error) {
    throw AdapterSilent("adapter " + label + std::string(error.what()).substr(said));
  }
  throw AdapterSilent("adapter " + label + " does not answer with its serial number");
}

// Writes `text` to `path` through a file of its own, created under a name
// no one can have chosen for it (O_CREAT | O_EXCL, which never follows a
// link), then renamed over `path` (which replaces a link there, not what it
// leads to). Its hidden name, which does not end in ".rules", keeps udev
// from reading it half written.
void WriteExclusively(const std::string &path, const std::string &text, mode_t mode) {
  std::string fresh = (fs::path(path).parent_path() / ("." + fs::path(path).filename().string() + ".XXXXXX")).string();
  const qzusb::UniqueFd file(mkostemp(fresh.data(), O_CLOEXEC));
  if (!file)
    throw std::runtime_error("cannot write in " + fs::path(path).parent_path().string() + ": " + std::strerror(errno));
  bool written = fchmod(file.get(), mode) == 0;
  for (std::size_t at = 0; written && at < text.size();) {
    const ssize_t n = write(file.get(), text.data() + at, text.size() - at);
    written = n > 0;
    at += written ? static_cast<std::size_t>(n) : 0;
  }
  if (!written || fsync(file.get()) != 0 || rename(fresh.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    unlink(fresh.c_str());
    throw std::runtime_error("cannot write " + path + ": " + why);
  }
}


std::string Attach(const std::string &device, const AttachOptions &options) {
  if (qzusb::LooksLikeUrl(device))
    return AttachNetwork(device, options);
  if (!(options.ca + options.cert + options.key).empty())
    throw WrongUse("--ca, --cert and --key are for an adapter behind a serial server (rfc2217+tls:// or tcp+tls://)");
  if (!options.name.empty() && !qzusb::IsValidAdapterName(options.name))
    throw WrongUse("--name " + Escaped(options.name) + ": a name is 1 to 21 bytes, without '/', not starting with '.'");
  const std::string line = TerminalLine(device);
  const std::string target = LinkTarget(device, line);
  const std::string dir = UserDirectory();
  // One name for one adapter: a tty linked already keeps its name, unless
  // it is given another.
  std::string renamed;
  for (const qzusb::AdapterLink &known : qzusb::ListAdapterLinks({dir})) {
    char target[PATH_MAX];
    if (realpath(known.path.c_str(), target) && line == target) {
      if (options.name.empty() || options.name == known.name)
        return known.name;
      renamed = known.path;
    }
  }
  const std::uint32_t serial = AskDevice(device, target);
  const std::string name = options.name.empty() ? "zemo-" + std::to_string(serial) : options.name;
  const std::string link = dir + "/" + name;
  struct stat status {};
  if (lstat(link.c_str(), &status) == 0 && !S_ISLNK(status.st_mode))
    throw WrongUse(link + " is there already and is no link; remove it first");
  // The same adapter (its serial number) on another tty now: the link moves.
  LinkInPlace(target, link);
  if (!renamed.empty())
    unlink(renamed.c_str());
  return name;
}

void Detach(const std::string &name) {
  if (DetachNetwork(name))
    return;
  const std::string dir = UserDirectory();
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos)
    throw WrongUse(name + ": not an adapter's name (zemo-ctl list shows them)");
  const std::string link = dir + "/" + name;
  struct stat status {};
  if (lstat(link.c_str(), &status) != 0) {
    const std::string system = std::string(qzusb::kSystemDeviceDirectory) + "/" + name;
    if (lstat(system.c_str(), &status) == 0)
      throw WrongUse(name + " is linked by udev in " + qzusb::kSystemDeviceDirectory +
                     "; it goes when the adapter is unplugged");
    throw AdapterUnavailable("no adapter " + name + " in " + dir + " (zemo-ctl list shows those attached)");
  }
  if (!S_ISLNK(status.st_mode))
    throw WrongUse(link + " is no link; left as it is");
  if (unlink(link.c_str()) != 0)
    throw std::runtime_error("cannot remove " + link + ": " + std::strerror(errno));
}

std::string UdevRule(const std::string &device) {
  RequireRuleSafe("DEVICE", device);
  const UsbIds ids = IdsOf(device);
  std::string rule = "# ZEMO adapters with the USB ids " + ids.vendor + ":" + ids.product +
                     ", as zemo-ctl udev-rule found them for " + device +
                     ":\n"
                     "# each tty linked as /dev/qzusb/zemo-<kernel name>, opened by the user at the\n"
                     "# seat (uaccess) and the dialout group, and kept from modem probing.\n";
  if (!ids.serial.empty())
    rule += "# To match only this adapter, add ATTRS{serial}==\"" + ids.serial + "\", to the rule.\n";
  rule += "SUBSYSTEM==\"tty\", ACTION!=\"remove\", ATTRS{idVendor}==\"" + ids.vendor + "\", ATTRS{idProduct}==\"" +
          ids.product +
          "\", SYMLINK+=\"qzusb/zemo-%k\", GROUP=\"dialout\", MODE=\"0660\", TAG+=\"uaccess\", "
          "ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
  return rule;
}

std::string InstallUdevRule(const std::string &device, const std::string &rule, bool force) {
  if (geteuid() != 0)
    throw WrongUse("--install writes to " + RulesDirectory() + ", which only root may do");
  const std::string path = RulesDirectory() + "/" + RuleFileName(IdsOf(device));
  const Existing existing = ExistingRule(path, rule);
  if (existing == Existing::kDifferent && !force)
    throw RuleKept(path + " holds another rule, which is kept; compare it with `zemo-ctl udev-rule " + device +
                   "`, and give --force to replace it");
  if (existing != Existing::kSame)
    WriteExclusively(path, rule, 0644);
  if (!Run({Udevadm(), "control", "--reload"}) ||
      !Run({Udevadm(), "trigger", "--subsystem-match=tty", "--action=add"}))
    throw std::runtime_error("wrote " + path + ", but udev did not reload its rules (udevadm control --reload)");
  switch (existing) {
  case Existing::kNone:
    return "installed " + path;
  case Existing::kSame:
    return path + " held this rule already";
  case Existing::kDifferent:
    break;
  }
  return "replaced the other rule in " + path;
}
