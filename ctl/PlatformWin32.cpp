/*
 * Answers the portable code's questions to Windows, converting between the program's UTF-8 and the
 * UTF-16 that the wide system calls take. Arguments also prepares the console and, if it changed
 * the output code page, has the old one put back at exit through the one variable kept here.
 * ReadOwnFile opens a file, checks its kind and owner on the open handle, and only then reads it.
 * Questions about links, network adapters and listing problems have fixed empty answers, as
 * adapters here are what the transport library lists.
 */
#include "Platform.h"

#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <io.h>
#include <shellapi.h>

#include <cstdlib>
#include <stdexcept>
#include <memory>

namespace platform {

namespace {

std::string Utf8(const wchar_t *text) {
  // The length -1 makes the count include the terminating zero: "é" gives 3, two bytes and the
  // zero. A result of 1 is therefore an empty text and 0 a failed conversion, and both give an
  // empty string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1)
    return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  bytes.pop_back(); // the terminator
  return bytes;
}

// The reverse of Utf8, with the same two calls, one to measure and one to convert. The text is
// taken up to its first zero byte.
std::wstring Wide(const std::string &text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 1)
    return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), size);
  wide.pop_back();
  return wide;
}

// The system's text for an error code.
std::string ErrorText(DWORD error) {
  // FormatMessageW allocates the buffer itself and stores its address here, hence the cast below.
  // On failure the pointer stays null, which LocalFree accepts, and the bare number is shown
  // instead.
  wchar_t *text = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string shown = length ? Utf8(text) : "error " + std::to_string(error);
  LocalFree(text);
  // System messages end in a full stop and a line break, which would break up the sentence the
  // text is put into.
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r' || shown.back() == '.'))
    shown.pop_back();
  return shown;
}

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Whether the file's owner is the user running this, the administrators or
// the system: on a volume that keeps no owners (FAT, a USB stick), there is
// none to tell, and any is taken.
bool OwnedByUsOrTheSystem(HANDLE file) {
  DWORD flags = 0;
  // If the volume cannot be queried, the check goes on to the owner and does not accept the file.
  if (GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
      !(flags & FILE_PERSISTENT_ACLS))
    return true;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return false;
  // `owner` points into the descriptor and is not freed by itself, so the descriptor must live
  // until the last comparison below.
  const std::unique_ptr<void, decltype(&LocalFree)> freed(descriptor, LocalFree);
  if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid))
    return true;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return false;
  const UniqueHandle tokenHeld(token);
  // GetTokenInformation writes a TOKEN_USER and, behind it, the SID that it points to, so the
  // buffer has room for the longest SID and the alignment of the structure.
  alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  return GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
         EqualSid(owner, reinterpret_cast<TOKEN_USER *>(user)->User.Sid);
}

UINT consoleCodePage = 0; // the console's output code page before ours

void RestoreConsole() { SetConsoleOutputCP(consoleCodePage); }

} // namespace

std::vector<std::string> Arguments(int argc, char **argv) {
  // Our texts are UTF-8; a console shows them so only in that code page.
  if (IsTerminal(1) || IsTerminal(2)) {
    // The old code page is stored before the handler is registered, as RestoreConsole takes no
    // argument and reads it at exit. Where the console was in UTF-8 already, or the change fails,
    // nothing is registered.
    consoleCodePage = GetConsoleOutputCP();
    if (consoleCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
      std::atexit(RestoreConsole);
    // The progress line is cleared with an escape sequence.
    DWORD mode = 0;
    // GetConsoleMode fails when standard output is redirected, and then no mode is set; otherwise
    // the console's other mode bits are kept.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (GetConsoleMode(out, &mode))
      SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  int count = 0;
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // If the command line cannot be split, the arguments fall back to argv in the ANSI code page,
  // where characters outside that page are already lost.
  if (!wide)
    return {argv, argv + argc};
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i)
    arguments.push_back(Utf8(wide[i]));
  // The array and its strings are one block, freed by one call, once each string has been copied.
  LocalFree(wide);
  return arguments;
}

bool IsTerminal(int fd) { return _isatty(fd) != 0; }

std::optional<std::string> ReadOwnFile(const std::string &path, std::size_t most, std::string &why) {
  // READ_CONTROL is needed to ask for the owner through this handle. Sharing for reading alone
  // keeps others from opening the file to write while it is checked and read, and makes the open
  // fail if someone is writing to it already.
  const UniqueHandle file(CreateFileW(Wide(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION information{};
  if (file.get() == INVALID_HANDLE_VALUE)
    why = ErrorText(GetLastError());
  else if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &information) ||
           (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
    why = "not a regular file";
  else if (!OwnedByUsOrTheSystem(file.get()))
    why = "owned by another user; a profile must be yours or the administrators'";
  // As `why` doubles as the verdict, it must be empty when the function is called.
  if (!why.empty())
    return std::nullopt;

  std::string text(most + 1, '\0');
  std::size_t length = 0;
  // One byte more than `most` is asked for, so a longer file comes back with `most` + 1 bytes.
  // ReadFile reports the end of a file as a success with 0 bytes.
  while (length < text.size()) {
    DWORD got = 0;
    if (!ReadFile(file.get(), text.data() + length, static_cast<DWORD>(text.size() - length), &got, nullptr)) {
      why = ErrorText(GetLastError());
      return std::nullopt;
    }
    if (got == 0)
      break;
    length += got;
  }
  text.resize(length);
  return text;
}

std::string NoTransportLibraryText() {
  return "the transport library QZUSB.dll cannot be loaded: it is looked for beside zemo-ctl.exe, in the system "
         "folders, the Windows folder and the folders of PATH named in full, never in the current folder; install "
         "the adapter maker's driver, or our QZUSB.dll beside zemo-ctl.exe";
}

std::string NoAdapterText() {
  return "no adapter attached: the transport library QZUSB.dll lists none (ours lists the COM ports that "
         "QZUSB_PORTS names, such as COM5, else every COM port of the system)";
}

std::string AdaptersHelp() {
  return R"(Adapters are named as `zemo-ctl list` shows them: as the transport
library QZUSB.dll lists them (ours lists COM ports, such as COM5). Without
ADAPTER, read, write, diff and send take the one adapter attached.)";
}

std::string JournalHelp() {
  return R"(%ZEMO_JOURNAL%: unset, %LOCALAPPDATA%\ZEMO\journal.sqlite3; off; or a
file: this build keeps its journal in SQLite alone)";
}

// Windows sets no limit on a process's handles that a box of adapters could
// reach.
std::size_t FilesAllowed(std::size_t wanted) { return wanted; }

// The name is the COM port itself; the maker's library says nothing more.
std::optional<std::string> AdapterDevice(const std::string &) { return std::nullopt; }

// A COM port that went away is simply no longer listed.
std::optional<std::string> GoneAdapterText(const std::string &) { return std::nullopt; }

std::optional<std::string> NetworkAdapterText(const std::string &, std::int32_t) {
  return std::nullopt; // a serial server is reached through its vendor's virtual COM port
}

std::vector<std::string> ListingProblems() { return {}; }

std::array<unsigned char, 32> Sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Each step runs only if the one before returned 0, the status for success, so a failure leaves
  // the later handles null.
  bool done = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
              BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
              BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char *>(bytes.data())),
                             static_cast<ULONG>(bytes.size()), 0) == 0 &&
              BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) == 0;
  // The hash is destroyed before the provider it was created from is closed, and both are released
  // before the throw, so a failure leaks neither.
  if (hash)
    BCryptDestroyHash(hash);
  if (algorithm)
    BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!done)
    throw std::runtime_error("Windows could not take a SHA-256 digest");
  return digest;
}

} // namespace platform
