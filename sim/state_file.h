// state_file.h - where zemo-sim keeps saved settings between runs, as a real
// adapter keeps them in its flash. One text file for all simulated adapters,
// one line per setting: "<adapter name> <KEY>=<value>". Lines it cannot read
// are ignored, and kept as they are when the file is saved.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zemo::sim {

using Settings = std::vector<std::pair<std::string, uint32_t>>;

// A state file larger than this is not read, and not saved over.
constexpr std::size_t kMaxStateFileBytes = 4 << 20;

// $XDG_DATA_HOME/zemo-sim/state, or ~/.local/share/zemo-sim/state; empty when
// neither variable is set.
std::string DefaultStatePath();

class StateFile {
 public:
  explicit StateFile(std::string path) : m_path(std::move(path)) {}
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // The settings saved for `adapter`, in file order; none when Problem()
  // says the file cannot be used.
  Settings Load(const std::string& adapter) const;

  // Replaces what is saved for `adapter` with `settings`, keeping every other
  // line. Creates the file's directory if needed. Several simulators (and
  // threads) may share one file: each write of it holds an advisory lock on a
  // hidden file beside it, ".NAME.lock", while it reads the file and replaces
  // it. The file is replaced atomically, keeping its mode; a symbolic link in
  // its place keeps leading to it, the file being replaced beside its target.
  // What saves killed before their end left beside it goes. False, with the
  // file as it was, when it cannot be read (or is too large) or written, or
  // when Problem() says why not.
  //
  // Saves asked for (by any thread) while a write of the file is under way
  // are made together by the next write: a save waits for the write under way
  // and its own, however many adapters save at once (each write perhaps also
  // for the lock, held by another process's write).
  bool Save(const std::string& adapter, const Settings& settings);

  // Why the file cannot be used, naming the path at fault; empty when it can
  // (or when the path is empty). What is there must be a regular file, and
  // a symbolic link on the way that sits in a folder others may write to (as
  // /tmp) must be the user's or that folder owner's: anyone else's may lead
  // to a file they want overwritten.
  std::string Problem() const;

  const std::string& path() const { return m_path; }

 private:
  // The saves that one write of the file makes, by adapter.
  struct Batch {
    std::map<std::string, Settings> saves;
    bool written = false;
    bool saved = false;
  };

  // Writes the file with every save of `saves`; true when it was replaced.
  bool Write(const std::map<std::string, Settings>& saves) const;

  std::string m_path;
  std::mutex m_mutex;
  std::condition_variable m_written;
  std::shared_ptr<Batch> m_next;  // the saves that wait for the next write
  bool m_writing = false;
};

}  // namespace zemo::sim
