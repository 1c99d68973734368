#pragma once
// A profile: the settings zemo-ctl writes, a JSON object of dictionary keys
// and their values on the wire, checked whole before anything is sent.
//
//  - A settable key takes a whole number in its range (InRange), or null
//    for "leave as it is".
//  - "protocol" takes a protocol's identifier or its menu caption, and
//    stands for a pick from the menu: its preset (PickSettings) first, the
//    profile's own keys over it.
//  - "adapter", "protocolName", SNUMBER and FWVERSION describe the adapter a
//    profile was read from (read --json writes them) and are not written.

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

// The settings of a profile's text, in sending order (WriteOrder). Throws
// ProfileError.
std::vector<Setting> ParseProfile(const std::string &text);

// The settings of the profile file at `path`: a regular file of at most
// kMostProfileBytes, owned by the user or root and writable by no one else.
// Throws ProfileError.
std::vector<Setting> LoadProfile(const std::string &path);

constexpr std::size_t kMostProfileBytes = 64 * 1024;
