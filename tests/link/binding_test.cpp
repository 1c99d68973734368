// Binding the transport library. Each case runs in a process of its own,
// started from the folder its arrangement needs (see CMakeLists.txt): beside
// the stand-in library with all eight names, beside the one lacking WQ_Purge,
// or with no library beside it and the full one elsewhere.
#include <array>
#include <filesystem>

#include <gtest/gtest.h>

#include "Transport.h"
#include "fake_qzusb.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

#ifdef _WIN32
std::filesystem::path ExecutablePath() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path, path + length);
}
bool TransportLoaded() { return GetModuleHandleW(L"QZUSB.dll") != nullptr; }
void *FindSymbol(ModuleHandle library, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
// Whether the library that a case put out of the tool's reach loads by other
// means: proof that the case's arrangement holds. Windows: the system's usual
// search, which looks in the current directory too.
bool PlantedLibraryLoads() {
  HMODULE library = LoadLibraryW(L"QZUSB.dll");
  if (library)
    FreeLibrary(library);
  return library != nullptr;
}
#else
std::filesystem::path ExecutablePath() { return std::filesystem::read_symlink("/proc/self/exe"); }
// Matched by the library's soname, wherever it was loaded from.
bool TransportLoaded() { return dlopen("libQZUSB.so", RTLD_NOW | RTLD_NOLOAD) != nullptr; }
void *FindSymbol(ModuleHandle library, const char *name) { return dlsym(library, name); }
// Linux: its path in the current directory.
bool PlantedLibraryLoads() {
  void *library = dlopen("./libQZUSB.so", RTLD_NOW | RTLD_LOCAL);
  if (library)
    dlclose(library);
  return library != nullptr;
}
#endif

// The folder of the stand-in library with all eight names.
std::filesystem::path FullLibraryFolder() { return ExecutablePath().parent_path() / "scripted"; }

std::array<void *, 8> EntryPoints() {
  return {reinterpret_cast<void *>(Transport.WQ_GetListDevices), reinterpret_cast<void *>(Transport.WQ_OpenDevice),
          reinterpret_cast<void *>(Transport.WQ_CloseDevice),    reinterpret_cast<void *>(Transport.WQ_Read),
          reinterpret_cast<void *>(Transport.WQ_ReadNotTimeOut), reinterpret_cast<void *>(Transport.WQ_Write),
          reinterpret_cast<void *>(Transport.WQ_Purge),          reinterpret_cast<void *>(Transport.WQ_SetTimeouts)};
}

} // namespace

TEST(Binding, BindsAllEightNamesOfTheLibraryBesideTheExecutable) {
  const ModuleHandle library = BindTransportLibrary();
  ASSERT_NE(library, nullptr);
  for (void *entryPoint : EntryPoints())
    EXPECT_NE(entryPoint, nullptr);

  // The table leads into that library: a listing through it reaches the stand-in.
  auto *state = reinterpret_cast<FakeQzusb_State_t>(FindSymbol(library, "FakeQzusb_State"))();
  state->attached = 3;
  uint32_t count = 0;
  EXPECT_EQ(Transport.WQ_GetListDevices(QZUSB_DEVICE_TYPE, nullptr, &count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(state->listCalls, 1);
}

TEST(Binding, ReleasesALibraryLackingOneName) {
  ASSERT_FALSE(TransportLoaded());
  EXPECT_EQ(BindTransportLibrary(), nullptr);
  EXPECT_FALSE(TransportLoaded()) << "the library stayed loaded";
  // The names are looked up in order, and none after the missing WQ_Purge.
  const auto entryPoints = EntryPoints();
  for (size_t i = 0; i < entryPoints.size(); ++i)
    EXPECT_EQ(entryPoints[i] != nullptr, i < 6) << "entry point " << i;
}

TEST(Binding, IgnoresALibraryInTheCurrentDirectory) {
  std::filesystem::current_path(FullLibraryFolder());
  EXPECT_EQ(BindTransportLibrary(), nullptr);
  EXPECT_FALSE(TransportLoaded());
  EXPECT_TRUE(PlantedLibraryLoads());
}

#ifdef _WIN32
// PATH with `first` put before what the process inherited.
void PutFirstOnThePath(const std::wstring &first) {
  std::wstring path = first;
  if (const DWORD length = GetEnvironmentVariableW(L"PATH", nullptr, 0)) {
    std::wstring inherited(length, L'\0');
    inherited.resize(GetEnvironmentVariableW(L"PATH", inherited.data(), length));
    path += L";" + inherited;
  }
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", path.c_str()));
}

TEST(Binding, BindsALibraryOnThePath) {
  PutFirstOnThePath(FullLibraryFolder().wstring());
  EXPECT_NE(BindTransportLibrary(), nullptr);
  EXPECT_TRUE(TransportLoaded());
}

// A folder of PATH named relatively is the current directory in disguise.
TEST(Binding, IgnoresARelativeFolderOnThePath) {
  std::filesystem::current_path(FullLibraryFolder());
  PutFirstOnThePath(L".");
  EXPECT_EQ(BindTransportLibrary(), nullptr);
  EXPECT_FALSE(TransportLoaded());
  EXPECT_TRUE(PlantedLibraryLoads());
}

// Where an installer of the adapter's driver may put it; the copy is removed
// again (the case holds a lock against the cases that expect no library).
TEST(Binding, BindsALibraryInTheWindowsFolder) {
  wchar_t windows[MAX_PATH];
  const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
  ASSERT_GT(length, 0u);
  const std::filesystem::path copy = std::filesystem::path(std::wstring(windows, length)) / L"QZUSB.dll";
  ASSERT_FALSE(std::filesystem::exists(copy));
  std::filesystem::copy_file(FullLibraryFolder() / L"QZUSB.dll", copy);
  const ModuleHandle library = BindTransportLibrary();
  const bool loaded = TransportLoaded();
  if (library)
    FreeLibrary(static_cast<HMODULE>(library));
  std::filesystem::remove(copy);
  EXPECT_NE(library, nullptr);
  EXPECT_TRUE(loaded);
}
#endif
