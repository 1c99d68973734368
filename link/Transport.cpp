#include "Transport.h"

#include <string>

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <vector>
#else
#include <dlfcn.h>
#endif

ModuleHandle TransportLibrary = nullptr;
TransportEntryPoints Transport;
uint32_t DeviceHandle = 0;

namespace {

#ifdef _WIN32
constexpr wchar_t kLibraryName[] = L"QZUSB.dll";

// A folder named by a whole path ("C:\\..." or "\\\\server\\..."): one
// that is relative, empty or quoted would be looked up from the current
// directory.
bool IsWholePath(const std::wstring &folder) {
  return (folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/')) ||
         (folder.size() >= 2 && folder[0] == L'\\' && folder[1] == L'\\');
}

std::wstring WindowsFolder() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}

// The folders of PATH, in order.
std::vector<std::wstring> PathFolders() {
  std::vector<std::wstring> folders;
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0)
    return folders;
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find(L';', start), path.size());
    folders.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

// The system's search order for a library named without a path, less the
// current directory, from which a planted QZUSB.dll would be loaded: the
// application's folder, the system folder, the 16-bit system folder, the
// Windows folder, then the folders of PATH.
ModuleHandle LoadTransport() {
  if (HMODULE library = LoadLibraryExW(kLibraryName, nullptr,
                                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32))
    return library;
  std::vector<std::wstring> folders;
  if (const std::wstring windows = WindowsFolder(); !windows.empty())
    folders = {windows + L"\\System", windows};
  for (std::wstring &folder : PathFolders())
    folders.push_back(std::move(folder));
  for (std::wstring folder : folders) {
    if (!IsWholePath(folder))
      continue;
    if (folder.back() != L'\\' && folder.back() != L'/')
      folder += L'\\';
    const std::wstring file = folder + kLibraryName;
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES)
      continue;
    // What it needs itself comes from its own folder and the safe ones.
    if (HMODULE library = LoadLibraryExW(file.c_str(), nullptr,
                                         LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS))
      return library;
  }
  return nullptr;
}
void *FindName(ModuleHandle library, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void FreeTransport(ModuleHandle library) { FreeLibrary(static_cast<HMODULE>(library)); }
#else
ModuleHandle LoadTransport() { return LoadOwnLibrary("libQZUSB.so"); }
void *FindName(ModuleHandle library, const char *name) { return dlsym(library, name); }
void FreeTransport(ModuleHandle library) { dlclose(library); }
#endif

} // namespace

bool FindEntryPoints(ModuleHandle library, TransportEntryPoints &table) {
  const struct {
    const char *name;
    void **address;
  } entryPoints[] = {
      {"WQ_GetListDevices", reinterpret_cast<void **>(&table.WQ_GetListDevices)},
      {"WQ_OpenDevice", reinterpret_cast<void **>(&table.WQ_OpenDevice)},
      {"WQ_CloseDevice", reinterpret_cast<void **>(&table.WQ_CloseDevice)},
      {"WQ_Read", reinterpret_cast<void **>(&table.WQ_Read)},
      {"WQ_ReadNotTimeOut", reinterpret_cast<void **>(&table.WQ_ReadNotTimeOut)},
      {"WQ_Write", reinterpret_cast<void **>(&table.WQ_Write)},
      {"WQ_Purge", reinterpret_cast<void **>(&table.WQ_Purge)},
      {"WQ_SetTimeouts", reinterpret_cast<void **>(&table.WQ_SetTimeouts)},
  };
  for (const auto &entry : entryPoints) {
    *entry.address = FindName(library, entry.name);
    if (!*entry.address)
      return false;
  }
  return true;
}

ModuleHandle BindTransportLibrary() {
  ModuleHandle library = LoadTransport();
  if (library && !FindEntryPoints(library, Transport)) {
    FreeTransport(library);
    library = nullptr;
  }
  return library;
}
