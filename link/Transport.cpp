#include "Transport.h"

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

ModuleHandle TransportLibrary = nullptr;
TransportEntryPoints Transport;
uint32_t DeviceHandle = 0;

namespace {

#ifdef _WIN32
ModuleHandle LoadTransport() {
  // Only the application's and the system's directories: a QZUSB.dll planted
  // in the current directory must not be loaded.
  return LoadLibraryExW(L"QZUSB.dll", nullptr,
                        LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}
void *FindName(ModuleHandle library, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void FreeTransport(ModuleHandle library) { FreeLibrary(static_cast<HMODULE>(library)); }
#else
std::string ExecutableDirectory() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0)
    return {};
  const std::string executable(path, static_cast<size_t>(length));
  return executable.substr(0, executable.rfind('/'));
}
ModuleHandle LoadTransport() {
  const std::string directory = ExecutableDirectory();
  if (!directory.empty())
    if (void *library = dlopen((directory + "/libQZUSB.so").c_str(), RTLD_NOW | RTLD_LOCAL))
      return library;
  // A bare name makes the dynamic linker search LD_LIBRARY_PATH, its cache
  // and the system directories; the current directory only through an empty
  // element of LD_LIBRARY_PATH, which the README warns of.
  return dlopen("libQZUSB.so", RTLD_NOW | RTLD_LOCAL);
}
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
