#include "state_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "adapter.h"
#include "unique_fd.h"

namespace zemo::sim {
namespace {

using qzusb::UniqueFd;

// A save holds the lock for as long as it takes to rewrite the file; this
// only bounds the wait for a simulator that has hung while holding it.
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockRetry = std::chrono::milliseconds(1);
constexpr int kMaxLinkHops = 40;  // as the kernel's own limit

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

// The whole of the regular file `fd`, or nothing when it cannot be read or
// is too large.
std::optional<std::string> ReadAll(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxStateFileBytes)) {
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxStateFileBytes) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool WriteAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Why the symbolic link `link` (lstat'ed as `st`) in the directory `folder`
// must not be followed; empty when it may. In a directory that others may
// write to, as /tmp, anyone may plant a link: it is followed only when it is
// the user's own or the directory owner's: the kernel's protected_symlinks
// rule, which the kernel applies only where it is turned on, only in sticky
// directories, and not at all to a path read with readlink. Here it holds in
// every directory that its group or anyone may write to, sticky or not.
std::string RefusedLink(const std::string& link, const struct stat& st, const std::string& folder) {
  struct stat dir {};
  if (lstat(folder.c_str(), &dir) != 0) return folder + ": " + std::strerror(errno);
  const bool shared = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!shared || st.st_uid == geteuid() || st.st_uid == dir.st_uid) return {};
  return link + " is a symbolic link of user " + std::to_string(st.st_uid) + " in " + folder +
         ", a folder others may write to; such a link is followed only if it is yours or the folder "
         "owner's";
}

// The file `path` names in the end, resolved one name at a time through any
// symbolic links (each checked by RefusedLink); it need not exist yet. What is
// there must be a regular file. Empty, with `why` set, when refused.
std::optional<std::string> FinalTarget(const std::string& path, std::string& why) {
  std::vector<std::string> rest;  // the names still to resolve, the next one last
  const auto push_names = [&rest](const std::string& text) {
    std::vector<std::string> names;
    std::istringstream parts(text);
    for (std::string name; std::getline(parts, name, '/');) {
      if (!name.empty() && name != ".") names.push_back(name);
    }
    rest.insert(rest.end(), names.rbegin(), names.rend());
  };
  std::error_code error;
  std::string done = path[0] == '/' ? "" : std::filesystem::current_path(error).string();
  if (error) {
    why = error.message();
    return std::nullopt;
  }
  push_names(path);
  int hops = 0;
  bool missing = false;  // below a name that does not exist, nothing is a link
  while (!rest.empty()) {
    const std::string name = rest.back();
    rest.pop_back();
    if (name == "..") {
      done = done.substr(0, done.find_last_of('/') == std::string::npos ? 0 : done.find_last_of('/'));
      continue;
    }
    const std::string next = done + "/" + name;
    struct stat st {};
    if (missing || lstat(next.c_str(), &st) != 0) {
      if (!missing && errno != ENOENT) {
        why = next + ": " + std::strerror(errno);
        return std::nullopt;
      }
      missing = true;
      done = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      if (rest.empty() && !S_ISREG(st.st_mode)) {
        why = next + " is not a regular file";
        return std::nullopt;
      }
      done = next;
      continue;
    }
    why = RefusedLink(next, st, done.empty() ? "/" : done);
    if (!why.empty()) return std::nullopt;
    char target[PATH_MAX];
    const ssize_t n = readlink(next.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof target || ++hops > kMaxLinkHops) {
      why = next + ": " + std::strerror(n < 0 ? errno : ELOOP);
      return std::nullopt;
    }
    const std::string link_target(target, static_cast<std::size_t>(n));
    if (link_target[0] == '/') done.clear();
    push_names(link_target);
  }
  return done.empty() ? std::string("/") : done;
}

// Removes what saves killed before their end left beside `file`: FILE.newPID,
// made only under the lock, which is held now, so none is in use.
void RemoveOrphans(const std::string& file) {
  const std::filesystem::path path(file);
  const std::string prefix = path.filename().string() + ".new";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
      unlink(entry.path().c_str());
    }
  }
}

// An advisory lock on ".NAME.lock" beside `file`; empty when it could not be
// had in time.
UniqueFd LockBeside(const std::string& file) {
  const std::filesystem::path path(file);
  const std::string lock_path = (path.parent_path() / ("." + path.filename().string() + ".lock")).string();
  UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  while (lock && flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(kLockRetry);
  }
  return lock;
}

}  // namespace

std::string DefaultStatePath() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return std::string(data) + "/zemo-sim/state";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share/zemo-sim/state";
  return {};
}

std::string StateFile::Problem() const {
  std::string why;
  if (!m_path.empty()) FinalTarget(m_path, why);
  return why;
}

Settings StateFile::Load(const std::string& adapter) const {
  Settings settings;
  std::string why;
  const std::optional<std::string> target = m_path.empty() ? std::nullopt : FinalTarget(m_path, why);
  if (!target) return settings;
  const UniqueFd in(open(target->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const std::optional<std::string> text = in ? ReadAll(in.get()) : std::nullopt;
  std::istringstream lines(text.value_or(""));
  std::string line, name, key;
  uint32_t value = 0;
  while (std::getline(lines, line)) {
    if (ParseLine(line, name, key, value) && name == adapter) settings.emplace_back(key, value);
  }
  return settings;
}

bool StateFile::Save(const std::string& adapter, const Settings& settings) {
  std::unique_lock lock(m_mutex);
  if (!m_next) m_next = std::make_shared<Batch>();
  const std::shared_ptr<Batch> batch = m_next;
  batch->saves[adapter] = settings;
  m_written.wait(lock, [&] { return batch->written || !m_writing; });
  if (batch->written) return batch->saved;
  // No write is under way and this batch has not been written: this thread
  // writes it, with every save that joined it meanwhile.
  m_next.reset();
  m_writing = true;
  lock.unlock();
  bool saved = false;
  try {
    saved = Write(batch->saves);
  } catch (const std::exception&) {  // out of memory: the save fails, the others go on
  }
  lock.lock();
  batch->written = true;
  batch->saved = saved;
  m_writing = false;
  m_written.notify_all();
  return saved;
}

bool StateFile::Write(const std::map<std::string, Settings>& saves) const {
  if (m_path.empty()) return false;
  std::string why;
  const std::optional<std::string> target = FinalTarget(m_path, why);
  if (!target) return false;
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::path(*target).parent_path();
  if (!directory.empty()) std::filesystem::create_directories(directory, error);
  // Held until the file is replaced, so that no other save reads it meanwhile.
  const UniqueFd lock = LockBeside(*target);
  if (!lock) return false;

  // What is there now, read under the lock. A file that is there but cannot
  // be read is not saved over: that would drop every other adapter's lines.
  std::optional<std::string> old_text = std::string();
  struct stat old_file {};
  RemoveOrphans(*target);
  const UniqueFd in(open(target->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in) {
    old_text = ReadAll(in.get());
    if (!old_text || fstat(in.get(), &old_file) != 0) return false;
  } else if (errno != ENOENT) {
    return false;
  }

  std::string text;
  std::istringstream lines(*old_text);
  std::string line, name, key;
  uint32_t value = 0;
  while (std::getline(lines, line)) {
    if (!(ParseLine(line, name, key, value) && saves.count(name) != 0)) text += line + '\n';
  }
  for (const auto& [adapter, settings] : saves) {
    for (const auto& [setting, number] : settings) {
      text += adapter + ' ' + setting + '=' + std::to_string(number) + '\n';
    }
  }

  const std::string temporary = *target + ".new" + std::to_string(getpid());
  UniqueFd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return false;
  bool saved = (!in || fchmod(out.get(), old_file.st_mode & 07777) == 0) && WriteAll(out.get(), text) &&
               fsync(out.get()) == 0;
  out.reset();
  saved = saved && rename(temporary.c_str(), target->c_str()) == 0;
  if (!saved) unlink(temporary.c_str());
  return saved;
}

}  // namespace zemo::sim
