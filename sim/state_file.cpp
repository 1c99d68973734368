#include "state_file.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "adapter.h"

namespace zemo::sim {
namespace {

std::mutex g_save_mutex;

// Splits "<adapter> <KEY>=<value>"; false for anything else.
bool ParseLine(const std::string& line, std::string& adapter, std::string& key, uint32_t& value) {
  const auto blank = line.find(' ');
  const auto equals = line.find('=', blank == std::string::npos ? 0 : blank);
  if (blank == std::string::npos || blank == 0 || equals == std::string::npos) return false;
  const auto number = ParseNumber(std::string_view(line).substr(equals + 1));
  if (!number) return false;
  adapter = line.substr(0, blank);
  key = line.substr(blank + 1, equals - blank - 1);
  value = *number;
  return true;
}

}  // namespace

std::string DefaultStatePath() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return std::string(data) + "/zemo-sim/state";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share/zemo-sim/state";
  return {};
}

Settings StateFile::Load(const std::string& adapter) const {
  Settings settings;
  std::ifstream in(m_path);
  std::string line, name, key;
  uint32_t value = 0;
  while (std::getline(in, line)) {
    if (ParseLine(line, name, key, value) && name == adapter) settings.emplace_back(key, value);
  }
  return settings;
}

bool StateFile::Save(const std::string& adapter, const Settings& settings) const {
  if (m_path.empty()) return false;
  std::lock_guard lock(g_save_mutex);
  std::ostringstream text;
  {
    std::ifstream in(m_path);
    std::string line, name, key;
    uint32_t value = 0;
    while (std::getline(in, line)) {
      if (ParseLine(line, name, key, value) && name != adapter) text << line << '\n';
    }
  }
  for (const auto& [key, value] : settings) text << adapter << ' ' << key << '=' << value << '\n';

  std::error_code error;
  const std::filesystem::path path(m_path);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  const std::string temporary = m_path + ".new" + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text.str();
    out.flush();
    if (!out) return false;
  }
  std::filesystem::rename(temporary, path, error);
  if (!error) return true;
  std::filesystem::remove(temporary, error);
  return false;
}

}  // namespace zemo::sim
