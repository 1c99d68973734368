#pragma once
// A profile: the settings zemo-ctl writes, a JSON object of dictionary keys
// and their values on the wire, checked whole before anything is sent.
//
//  - A settable key takes a whole number in its range (InRange), or null
//    for "leave as it is".
//  - "protocol" takes a protocol's identifier, its menu caption or its
//    read-side name (what read shows), and stands for a pick from the menu:
//    its preset (PickSettings) first, the profile's own keys over it.
//  - "adapter", "serial", "firmware" and "protocolName" describe the adapter
//    a profile was read from (read --json writes them) and are not written;
//    so are SNUMBER and FWVERSION, as read --json named the first two before.
//
// A backup is what read --all --json prints: one object a line, each for the
// adapter whose serial number is its "serial" (or SNUMBER, in older backups).

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Dictionary.h"

// Everything wrong with a profile, one line each, keys named.
class ProfileError : public std::runtime_error {
public:
  explicit ProfileError(std::vector<std::string> problems);
  const std::vector<std::string> &problems() const { return m_problems; }

private:
  std::vector<std::string> m_problems;
};

// What a write sends, each list of settings in sending order (WriteOrder).
struct Profile {
  std::vector<Setting> settings;                         // a profile: for every adapter
  bool isBackup = false;                                 // a backup: by serial number, as follows
  std::map<std::uint32_t, std::vector<Setting>> bySerial; // lines of adapters that could not be read left out
  std::string text;                                      // as read, by LoadProfile
};

// The profile or backup of a text. Throws ProfileError.
Profile ParseProfile(const std::string &text);

// The same of the file at `path`: a regular file of at most
// kMostProfileBytes, owned by the user or root and writable by no one else;
// "-" is standard input, of at most as many bytes. Throws ProfileError.
Profile LoadProfile(const std::string &path);

constexpr std::size_t kMostProfileBytes = 64 * 1024;
