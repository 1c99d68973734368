#pragma once
// Making a real adapter known: a serial device linked into the user's device
// directory once it has answered (attach), such a link removed again
// (detach), and a udev rule that links the device under /dev/qzusb whenever
// it is plugged in (udev-rule).

#include <stdexcept>
#include <string>

struct AttachOptions {
  std::string name;          // the name to give, else zemo-<serial number>
  std::string ca, cert, key; // TLS files of a network adapter, as given
};

// Opens `device` (a tty such as /dev/ttyUSB0, or a /dev/serial/by-id path) as
// the transport library opens an adapter, asks for its serial number, and
// only when it answers links it into the user's device directory as
// "zemo-<serial number>". Returns the link's name. Throws AdapterUnavailable
// (no such device, not a terminal line of the user's or root's, in use),
// AdapterSilent, or WrongUse.
// A URL (network_list.h) in place of `device` is an adapter behind a serial
// server: opened and asked the same way, it is added to the user's list of
// network adapters, which outlives the session.
std::string Attach(const std::string &device, const AttachOptions &options = {});

// Removes the adapter `name`: its line from the list of network adapters,
// or its link from the user's device directory. Throws AdapterUnavailable
// when there is no such adapter, WrongUse for a name that is no adapter's
// or one that udev links.
void Detach(const std::string &name);

// The udev rule for the USB device behind the tty `device`, from its ids in
// sysfs. Throws AdapterUnavailable when there is no such device, WrongUse
// for a pseudo-terminal, a device that is no tty or not on USB,
// or when `device` or a value from sysfs could be read as rule syntax.
std::string UdevRule(const std::string &device);

// Another rule is installed under the name the rule would take, and kept.
class RuleKept : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes the rule to /etc/udev/rules.d and has udev reload its rules and
// replay the ttys' events; returns what was done, naming the file. A
// different rule of the same name is replaced only with `force`, else
// RuleKept is thrown. Throws WrongUse (not root) or std::runtime_error.
std::string InstallUdevRule(const std::string &device, const std::string &rule, bool force);
