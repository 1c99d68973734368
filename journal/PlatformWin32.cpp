// The journal's needs of Windows. Paths are UTF-8 in the journal (as
// SQLite takes them) and UTF-16 towards the system.
//
// What stands for the POSIX checks: a reparse point (a symbolic link or a
// junction) for a symbolic link; a file whose owner is not the user for
// another user's file; and for a folder that others could change, one whose
// access list lets anyone but the user, SYSTEM and the Administrators add to
// it (the journal's own folder), or rename, delete or re-own it (every
// folder on the way).
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "Platform.h"

namespace zemo::journal::platform {
namespace {

std::wstring Wide(const std::string &text) {
  std::wstring wide(text.size(), L'\0');
  wide.resize(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                                           wide.data(), static_cast<int>(wide.size()))));
  return wide;
}

std::string Utf8(const std::wstring &wide) {
  std::string text(wide.size() * 3, '\0');
  text.resize(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                                           text.data(), static_cast<int>(text.size()), nullptr,
                                                           nullptr)));
  return text;
}

// The system's reason for the last failure, after the path it concerns.
std::string ErrorText(const std::string &path, DWORD error = GetLastError()) {
  wchar_t *message = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, error, 0, reinterpret_cast<wchar_t *>(&message), 0, nullptr);
  std::wstring text = message ? message : L"error " + std::to_wstring(error);
  LocalFree(message);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.'))
    text.pop_back();
  return path + ": " + Utf8(text);
}

// "C:\..." or "\\server\...": a folder that does not depend on the current one.
bool IsWholePath(const std::wstring &path) {
  return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
         (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\');
}

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;
struct LocalFreer {
  void operator()(void *memory) const { LocalFree(memory); }
};

// The SIDs that may own and change what the journal opens: the user, the
// owner the user's new files get (the Administrators, for an elevated
// administrator), SYSTEM, the Administrators and the installer service.
class Trusted {
public:
  Trusted() {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      const Handle owned(token);
      m_user = TokenSid(token, TokenUser);
      m_owner = TokenSid(token, TokenOwner);
    }
    for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
      std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
      DWORD size = static_cast<DWORD>(sid.size());
      if (CreateWellKnownSid(type, nullptr, sid.data(), &size))
        m_system.push_back(std::move(sid));
    }
    PSID installer = nullptr;
    if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
      const auto *bytes = static_cast<const BYTE *>(installer);
      m_system.emplace_back(bytes, bytes + GetLengthSid(installer));
      LocalFree(installer);
    }
  }

  // The user or the owner of the user's new files.
  bool IsUser(PSID sid) const { return Equal(sid, m_user) || Equal(sid, m_owner); }
  bool IsTrusted(PSID sid) const {
    if (IsUser(sid))
      return true;
    for (const std::vector<BYTE> &system : m_system)
      if (Equal(sid, system))
        return true;
    return false;
  }
  PSID User() { return m_user.empty() ? nullptr : m_user.data(); }

private:
  static std::vector<BYTE> TokenSid(HANDLE token, TOKEN_INFORMATION_CLASS which) {
    DWORD size = 0;
    GetTokenInformation(token, which, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token, which, buffer.data(), size, &size))
      return {};
    // TOKEN_USER and TOKEN_OWNER both begin with the SID's address.
    const PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid
                                        : reinterpret_cast<TOKEN_OWNER *>(buffer.data())->Owner;
    const auto *bytes = static_cast<const BYTE *>(sid);
    return {bytes, bytes + GetLengthSid(sid)};
  }
  static bool Equal(PSID sid, const std::vector<BYTE> &other) {
    return !other.empty() && EqualSid(sid, const_cast<BYTE *>(other.data()));
  }

  std::vector<BYTE> m_user, m_owner;
  std::vector<std::vector<BYTE>> m_system;
};

// An account as a message names it: DOMAIN\name, else its SID.
std::string AccountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
    return Utf8(domainSize > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name));
  wchar_t *text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text))
    return "an unknown account";
  const std::unique_ptr<void, LocalFreer> owned(text);
  return Utf8(text);
}

// Rights over a folder that let their holder put something in it, and those
// that let them rename, delete or re-own it or what it holds.
constexpr ACCESS_MASK kAddRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr ACCESS_MASK kReplaceRights =
    DELETE | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD | GENERIC_ALL | GENERIC_WRITE;

// Why the folder or file open as `handle` (named `path`) is not for us:
// owned by an untrusted account (`ownedByUser`: by anyone but the user), or
// with `rights` granted to one.
std::string SecurityRefusal(HANDLE handle, const std::string &path, Trusted &trusted, bool ownedByUser,
                            ACCESS_MASK rights) {
  PSID owner = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &acl, nullptr, &descriptor);
  if (got != ERROR_SUCCESS)
    return ErrorText(path, got);
  const std::unique_ptr<void, LocalFreer> owned(descriptor);
  if (!owner || !(ownedByUser ? trusted.IsUser(owner) : trusted.IsTrusted(owner)))
    return path + " belongs to " + (owner ? AccountName(owner) : "no one") + ", not to you";
  if (rights == 0)
    return {};
  if (!acl)
    return path + " can be changed by everyone (it has no access list)";
  for (WORD index = 0; index < acl->AceCount; ++index) {
    void *entry = nullptr;
    if (!GetAce(acl, index, &entry))
      continue;
    const auto *header = static_cast<ACE_HEADER *>(entry);
    // Entries that only pass on to what the folder will hold do not apply to it.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
      continue;
    auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(entry);
    PSID sid = &allowed->SidStart;
    if ((allowed->Mask & rights) && !trusted.IsTrusted(sid))
      return path + " can be changed by " + AccountName(sid);
  }
  return {};
}

// Opens what is at `path` itself (a link, not what it leads to) to look at
// it; null when there is nothing.
Handle OpenToLook(const std::wstring &path) {
  HANDLE handle = CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

DWORD Attributes(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(handle, &info) ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

// Each folder from the root to `folder`: "C:\", "C:\Users", ...; for
// "\\server\share\..." from the share on.
std::vector<std::wstring> Steps(const std::wstring &folder) {
  std::vector<std::wstring> steps;
  std::size_t at = folder[1] == L':' ? 2 : folder.find(L'\\', folder.find(L'\\', 2) + 1);
  if (at == std::wstring::npos)
    return {folder};
  if (folder[1] == L':')
    steps.push_back(folder.substr(0, 3));
  for (at = folder.find(L'\\', at + 1); at != std::wstring::npos; at = folder.find(L'\\', at + 1))
    steps.push_back(folder.substr(0, at));
  steps.push_back(folder);
  return steps;
}

// Makes each missing folder of `steps`, open only to the user, SYSTEM and the
// Administrators (as 0700 is on POSIX) rather than to whoever the folder
// above lets in; the reason when one cannot be made.
std::string MakeFolders(const std::vector<std::wstring> &steps, Trusted &trusted) {
  wchar_t *user = nullptr;
  if (!trusted.User() || !ConvertSidToStringSidW(trusted.User(), &user))
    return "the user's account cannot be named";
  const std::unique_ptr<void, LocalFreer> ownedUser(user);
  const std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + std::wstring(user) + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return ErrorText("the folder's access list");
  const std::unique_ptr<void, LocalFreer> owned(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  for (const std::wstring &step : steps)
    if (GetFileAttributesW(step.c_str()) == INVALID_FILE_ATTRIBUTES && !CreateDirectoryW(step.c_str(), &attributes) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
      return ErrorText(Utf8(step));
  return {};
}

// Why the folders of `steps` cannot hold the journal: one that is not a
// folder, or that others could change; the last one, the journal's own,
// also when it is a reparse point or others could add to it.
std::string FolderRefusal(const std::vector<std::wstring> &steps, Trusted &trusted) {
  for (const std::wstring &step : steps) {
    const bool own = &step == &steps.back();
    const std::string name = Utf8(step);
    const Handle folder = OpenToLook(step);
    if (!folder)
      return ErrorText(name);
    const DWORD attributes = Attributes(folder.get());
    if (own && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return name + " is a symbolic link or junction";
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      return name + " is not a folder";
    if (std::string why = SecurityRefusal(folder.get(), name, trusted, false,
                                          own ? kAddRights | kReplaceRights : kReplaceRights);
        !why.empty())
      return why;
  }
  return {};
}

// Why the file at `path`, if there is one, is not for us: a reparse point,
// anything but a file on a disk, or another user's.
std::string FileRefusal(const std::wstring &path, Trusted &trusted) {
  const std::string name = Utf8(path);
  const Handle file = OpenToLook(path);
  if (!file) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? std::string() : ErrorText(name, error);
  }
  const DWORD attributes = Attributes(file.get());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return name + " is a symbolic link or junction";
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      GetFileType(file.get()) != FILE_TYPE_DISK)
    return name + " is not a regular file";
  return SecurityRefusal(file.get(), name, trusted, true, 0);
}

} // namespace

// %LOCALAPPDATA%, not %APPDATA%: the journal is this machine's record of the
// adapters configured on it, and grows; the roaming folder is copied to and
// from a server at each logon where profiles roam, and an SQLite file in use
// with its log beside it must not be.
std::string DefaultPath() {
  std::wstring folder(MAX_PATH, L'\0');
  folder.resize(GetEnvironmentVariableW(L"LOCALAPPDATA", folder.data(), MAX_PATH));
  if (folder.size() >= MAX_PATH)
    folder.clear();
  if (!IsWholePath(folder)) {
    wchar_t *known = nullptr;
    folder = SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known)) ? known : L"";
    CoTaskMemFree(known);
  }
  if (!IsWholePath(folder))
    return {};
  while (folder.back() == L'\\' || folder.back() == L'/')
    folder.pop_back();
  return Utf8(folder) + "\\ZEMO\\journal.sqlite3";
}

// Read as UTF-16: getenv gives the ANSI code page's text, which cannot
// hold every name.
std::string Variable(const char *name) {
  const std::wstring wide = Wide(name);
  const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  std::wstring value(size, L'\0');
  value.resize(size == 0 ? 0 : GetEnvironmentVariableW(wide.c_str(), value.data(), size));
  return Utf8(value);
}

std::string HostName() {
  wchar_t name[256];
  DWORD size = 256;
  return GetComputerNameExW(ComputerNameDnsHostname, name, &size) ? Utf8(name) : "unknown";
}

std::string UserName() {
  wchar_t name[257];
  DWORD size = 257;
  return GetUserNameW(name, &size) ? Utf8(name) : "unknown";
}

std::string PrepareFile(const std::string &path, std::string &openAs) {
  openAs = path; // as given: SQLite on Windows opens it through the junctions on its way
  const std::wstring file = Wide(path);
  const std::size_t slash = file.find_last_of(L"\\/");
  if (!IsWholePath(file) || slash == std::wstring::npos || slash + 1 == file.size())
    return path + " is not the whole path of a file";
  Trusted trusted;
  const std::vector<std::wstring> steps = Steps(file.substr(0, slash));
  if (std::string why = MakeFolders(steps, trusted); !why.empty())
    return why;
  // A folder only we (or the system) can change: no one else can plant a
  // file or a link in it between this check and SQLite's opening.
  if (std::string why = FolderRefusal(steps, trusted); !why.empty())
    return why;
  // SQLite keeps its write-ahead log and shared index beside the file.
  for (const wchar_t *suffix : {L"", L"-wal", L"-shm"})
    if (std::string why = FileRefusal(file + suffix, trusted); !why.empty())
      return why;
  return {};
}

std::array<unsigned char, 32> Sha256(std::string_view bytes) {
  // Opened once, for every thread: CNG lets them share an algorithm.
  static const BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ? handle
                                                                                                    : nullptr;
  }();
  std::array<unsigned char, 32> digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  auto *data = reinterpret_cast<PUCHAR>(const_cast<char *>(bytes.data()));
  const bool done = algorithm && BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
                    BCRYPT_SUCCESS(BCryptHashData(hash, data, static_cast<ULONG>(bytes.size()), 0)) &&
                    BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  if (hash)
    BCryptDestroyHash(hash);
  if (!done)
    throw std::runtime_error("bcrypt.dll gave no SHA-256 digest");
  return digest;
}

} // namespace zemo::journal::platform
