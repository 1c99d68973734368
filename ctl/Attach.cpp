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
#include "device_dir.h"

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

// The device node a path leads to, checked as the library checks an
// adapter's: a terminal line of the user's or root's.
std::string TerminalLine(const std::string &device) {
  char real[PATH_MAX];
  if (!realpath(device.c_str(), real))
    throw AdapterUnavailable(device + ": " + std::strerror(errno));
  struct stat status {};
  if (stat(real, &status) != 0)
    throw AdapterUnavailable(device + ": " + std::strerror(errno));
  switch (qzusb::CheckAdapterNode(status)) {
  case qzusb::NodeCheck::kUsable:
    return real;
  case qzusb::NodeCheck::kNotTerminal:
    throw WrongUse(device + " is not a serial device (a terminal line such as /dev/ttyUSB0)");
  case qzusb::NodeCheck::kNotOurs:
    break;
  }
  throw AdapterUnavailable(device + " belongs to another user");
}

// A directory of this process's own, removed with everything in it.
class PrivateDirectory {
public:
  PrivateDirectory() {
    std::string pattern = (fs::temp_directory_path() / "zemo-ctl-attach-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error(std::string("cannot make a directory to try the device in: ") + std::strerror(errno));
    m_path = pattern;
  }
  ~PrivateDirectory() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  PrivateDirectory(const PrivateDirectory &) = delete;
  PrivateDirectory &operator=(const PrivateDirectory &) = delete;
  const std::string &path() const { return m_path; }

private:
  std::string m_path;
};

// $QZUSB_DEVICE_DIR for the scope, given back at its end.
class DeviceDirectoryFor {
public:
  explicit DeviceDirectoryFor(const std::string &dir) {
    if (const char *now = getenv("QZUSB_DEVICE_DIR"))
      m_before = now;
    setenv("QZUSB_DEVICE_DIR", dir.c_str(), 1);
  }
  ~DeviceDirectoryFor() {
    if (m_before)
      setenv("QZUSB_DEVICE_DIR", m_before->c_str(), 1);
    else
      unsetenv("QZUSB_DEVICE_DIR");
  }
  DeviceDirectoryFor(const DeviceDirectoryFor &) = delete;
  DeviceDirectoryFor &operator=(const DeviceDirectoryFor &) = delete;

private:
  std::optional<std::string> m_before;
};

// The serial number of the adapter on `line`, opened through the library
// from a device directory of its own, where nothing else sees it.
std::uint32_t AskDevice(const std::string &device, const std::string &line) {
  ListedAdapters(); // binds the library
  const PrivateDirectory trial;
  const std::string name = "attaching";
  if (symlink(line.c_str(), (trial.path() + "/" + name).c_str()) != 0)
    throw std::runtime_error("cannot link " + line + ": " + std::strerror(errno));
  const DeviceDirectoryFor only(trial.path());
  try {
    HeldAdapter adapter(name);
    if (const auto serial = AskSerial(adapter))
      return *serial;
  } catch (const AdapterUnavailable &error) {
    std::string why = error.what();
    throw AdapterUnavailable(device + why.substr(std::string("adapter " + name).size()));
  } catch (const AdapterSilent &) {
    throw AdapterSilent("adapter " + device + " does not answer");
  }
  throw AdapterSilent("adapter " + device + " does not answer with its serial number");
}

// The user's device directory, made if missing; refused when others could
// change it.
std::string UserDirectory() {
  if (const std::string refused = qzusb::EnsureUserDeviceDirectory(); !refused.empty())
    throw AdapterUnavailable(refused);
  return qzusb::UserDeviceDirectory();
}

std::string ReadLine(const fs::path &file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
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
  const std::string node = realpath(device.c_str(), real) ? real : device;
  const std::string kernelName = fs::path(node).filename();
  const fs::path root = SysfsRoot();
  std::error_code error;
  fs::path at = fs::canonical(root / "class/tty" / kernelName, error);
  if (error || kernelName.empty())
    throw WrongUse(device + ": no tty " + kernelName + " in " + (root / "class/tty").string());
  const fs::path top = fs::canonical(root, error);
  // Up from the tty to the USB device it belongs to.
  for (; at != top && at.has_relative_path(); at = at.parent_path())
    if (fs::exists(at / "idVendor") && fs::exists(at / "idProduct")) {
      UsbIds ids{ReadLine(at / "idVendor"), ReadLine(at / "idProduct"), ReadLine(at / "serial")};
      if (!IsUsbId(ids.vendor) || !IsUsbId(ids.product))
        throw WrongUse(device + ": unreadable USB ids in " + at.string());
      // A serial number goes into the rule only as plain text.
      if (ids.serial.size() > 64 || ids.serial.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_.") != std::string::npos)
        ids.serial.clear();
      return ids;
    }
  throw WrongUse(device + " (" + kernelName + ") is not a USB device: no USB ids to match");
}

std::string RuleFileName(const UsbIds &ids) { return "70-zemo-adapter-" + ids.vendor + "-" + ids.product + ".rules"; }

} // namespace

std::string Attach(const std::string &device) {
  const std::string line = TerminalLine(device);
  const std::string dir = UserDirectory();
  // One name for one adapter: a tty linked already keeps its name.
  for (const qzusb::AdapterLink &known : qzusb::ListAdapterLinks({dir})) {
    char target[PATH_MAX];
    if (realpath(known.path.c_str(), target) && line == target)
      return known.name;
  }
  const std::string name = "zemo-" + std::to_string(AskDevice(device, line));
  const std::string link = dir + "/" + name;
  struct stat status {};
  if (lstat(link.c_str(), &status) == 0 && !S_ISLNK(status.st_mode))
    throw WrongUse(link + " is there already and is no link; remove it first");
  // The same adapter (its serial number) on another tty now: the link moves.
  const std::string fresh = dir + "/." + name + ".new";
  unlink(fresh.c_str());
  if (symlink(line.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    unlink(fresh.c_str());
    throw std::runtime_error("cannot link " + link + ": " + why);
  }
  return name;
}

void Detach(const std::string &name) {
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
    throw WrongUse("no adapter " + name + " in " + dir + " (zemo-ctl list shows those attached)");
  }
  if (!S_ISLNK(status.st_mode))
    throw WrongUse(link + " is no link; left as it is");
  if (unlink(link.c_str()) != 0)
    throw std::runtime_error("cannot remove " + link + ": " + std::strerror(errno));
}

std::string UdevRule(const std::string &device) {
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

std::string InstallUdevRule(const std::string &device, const std::string &rule) {
  if (geteuid() != 0)
    throw WrongUse("--install writes to " + RulesDirectory() + ", which only root may do");
  const std::string path = RulesDirectory() + "/" + RuleFileName(IdsOf(device));
  const std::string fresh = path + ".new";
  {
    std::ofstream out(fresh, std::ios::trunc);
    out << rule;
    if (!out.flush())
      throw std::runtime_error("cannot write " + fresh);
  }
  if (chmod(fresh.c_str(), 0644) != 0 || rename(fresh.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    unlink(fresh.c_str());
    throw std::runtime_error("cannot write " + path + ": " + why);
  }
  if (!Run({Udevadm(), "control", "--reload"}) ||
      !Run({Udevadm(), "trigger", "--subsystem-match=tty", "--action=add"}))
    throw std::runtime_error("wrote " + path + ", but udev did not reload its rules (udevadm control --reload)");
  return path;
}
