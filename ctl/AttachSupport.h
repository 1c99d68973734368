#pragma once
// What attaching a local adapter and a network one share: a private folder
// to try the adapter in, the environment that points the transport library
// there, and a file written whole or not at all.

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

// A directory of this process's own, removed with everything in it.
class PrivateDirectory {
public:
  PrivateDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zemo-ctl-attach-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error(std::string("cannot make a directory to try the device in: ") + std::strerror(errno));
    m_path = pattern;
  }
  ~PrivateDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  PrivateDirectory(const PrivateDirectory &) = delete;
  PrivateDirectory &operator=(const PrivateDirectory &) = delete;
  const std::string &path() const { return m_path; }

private:
  std::string m_path;
};

// An environment variable set for the scope, given back at its end.
class VariableFor {
public:
  VariableFor(const char *name, const std::string &value) : m_name(name) {
    if (const char *now = getenv(name))
      m_before = now;
    setenv(name, value.c_str(), 1);
  }
  ~VariableFor() {
    if (m_before)
      setenv(m_name, m_before->c_str(), 1);
    else
      unsetenv(m_name);
  }
  VariableFor(const VariableFor &) = delete;
  VariableFor &operator=(const VariableFor &) = delete;

private:
  const char *m_name;
  std::optional<std::string> m_before;
};

// Writes `text` to `path` (mode `mode`) through a file of its own, then
// renamed over `path`: a reader sees the old text or the new, whole.
void WriteExclusively(const std::string &path, const std::string &text, mode_t mode);

// The name an adapter is tried under before it is attached.
constexpr const char *kTrialName = "attaching";

// The serial number of the adapter kTrialName, which the transport library
// finds where the caller has pointed it; throws AdapterUnavailable or
// AdapterSilent naming it `label`.
std::uint32_t AskAttaching(const std::string &label);

// Attaches the network adapter at `url` (Attach.h).
struct AttachOptions;
std::string AttachNetwork(const std::string &url, const AttachOptions &options);

// Removes the network adapter `name` from the list; false when the list has
// no such adapter.
bool DetachNetwork(const std::string &name);
