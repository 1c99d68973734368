// state_file.h - where zemo-sim keeps saved settings between runs, as a real
// adapter keeps them in its flash. One text file for all simulated adapters,
// one line per setting: "<adapter name> <KEY>=<value>". Lines it cannot read
// are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zemo::sim {

using Settings = std::vector<std::pair<std::string, uint32_t>>;

// $XDG_DATA_HOME/zemo-sim/state, or ~/.local/share/zemo-sim/state; empty when
// neither variable is set.
std::string DefaultStatePath();

class StateFile {
 public:
  explicit StateFile(std::string path) : m_path(std::move(path)) {}

  // The settings saved for `adapter`, in file order.
  Settings Load(const std::string& adapter) const;

  // Replaces what is saved for `adapter` with `settings`, keeping the other
  // adapters' lines. Creates the file's directory if needed. Safe to call
  // from several threads; the file is replaced atomically.
  bool Save(const std::string& adapter, const Settings& settings) const;

  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace zemo::sim
