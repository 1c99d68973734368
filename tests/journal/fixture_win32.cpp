// The journal tests' fixture on Windows (store_fixture.h): temporary folders
// and the environment, in UTF-16 towards the system.
#include <windows.h>

#include <filesystem>
#include <stdexcept>

#include "store_fixture.h"

namespace zemo::journal::test {
namespace {

// UTF-8 to the system's UTF-16 and back, through std::filesystem's paths.
std::wstring Wide(const std::string &text) { return std::filesystem::path(std::u8string(text.begin(), text.end())); }

std::string Utf8(const std::wstring &wide) {
  const std::u8string text = std::filesystem::path(wide).u8string();
  return {text.begin(), text.end()};
}

} // namespace

// In the user's temporary folder, with '/' as the tests write paths:
// Windows takes either.
TempFolder::TempFolder() {
  wchar_t base[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH)
    throw std::runtime_error("no temporary folder");
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::wstring folder = std::wstring(base, length) + L"zemo-journal-test-" +
                                std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()) +
                                L"-" + std::to_wstring(attempt);
    if (CreateDirectoryW(folder.c_str(), nullptr)) {
      m_path = Utf8(folder);
      for (char &c : m_path)
        if (c == '\\')
          c = '/';
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(Wide(m_path)), ignored);
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : m_name(name) {
  const std::wstring wide = Wide(name);
  if (const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0); size > 0) {
    std::wstring old(size, L'\0');
    old.resize(GetEnvironmentVariableW(wide.c_str(), old.data(), size));
    m_old = Utf8(old);
  }
  SetEnvironmentVariableW(wide.c_str(), value ? Wide(value).c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() { SetEnvironmentVariableW(Wide(m_name).c_str(), m_old ? Wide(*m_old).c_str() : nullptr); }

// No sqlite3 tool here: the library, as the tool would.
void FreshStore::Tamper(const std::string &sql) { Exec(PastTriggers(sql)); }

} // namespace zemo::journal::test
