// Where the journal lives on Windows and what it refuses: the default file in
// the user's local application data, whatever its name's script; a folder or
// file that is not plainly the user's; a PostgreSQL database, which this
// build has no store for.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "Journal.h"
#include "store_fixture.h"

namespace zemo::journal::test {
namespace {

const Program kProgram{"journal_test", "1.0"};

std::filesystem::path Path(const std::string &utf8) { return std::u8string(utf8.begin(), utf8.end()); }

std::string Utf8(const std::filesystem::path &path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

// A Cyrillic folder name: a user's name often is, and the ANSI code page
// cannot carry every UTF-8 byte of it ("И" is D0 98; 98 is no character of 1251).
TEST(JournalOpening, DefaultsToSqliteInTheUsersLocalApplicationData) {
  TempFolder home;
  const std::string local = home.path() + "/Иван Локальные";
  ASSERT_TRUE(std::filesystem::create_directory(Path(local)));
  ScopedEnv journalVariable("ZEMO_JOURNAL", nullptr);
  ScopedEnv localVariable("LOCALAPPDATA", local.c_str());
  const Opening opening = Journal::Open(kProgram);
  ASSERT_TRUE(opening.journal) << opening.error;
  const std::filesystem::path file = Path(local) / "ZEMO" / "journal.sqlite3";
  EXPECT_EQ(opening.journal->Where(), "SQLite journal " + Utf8(file.lexically_normal()));
  EXPECT_TRUE(opening.journal->RecordRead({std::nullopt, "COM5", 1, "", {{"SPEEDRS485", 9600}}}));
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

TEST(JournalOpening, RefusesAPostgresDatabaseSayingItKeepsSqliteOnly) {
  for (const char *location : {"postgresql://zemo:s3cr3t-pw@db.example/zemo", "postgres://db.example/zemo",
                               "host=db.example password=s3cr3t-pw dbname=zemo"}) {
    const Opening opening = Journal::OpenAt(location, kProgram);
    EXPECT_FALSE(opening.journal) << location;
    EXPECT_NE(opening.error.find("this build keeps its journal in SQLite only"), std::string::npos) << opening.error;
    EXPECT_EQ(opening.error.find("s3cr3t-pw"), std::string::npos) << opening.error;
  }
}

// A folder whose access list lets everyone change it; false when the system
// does not keep the list (Wine 8 gives one made of the Unix mode instead).
bool MakeOpenFolder(const std::filesystem::path &folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                            nullptr))
    return false;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const bool made = CreateDirectoryW(folder.c_str(), &attributes);
  LocalFree(descriptor);
  PSECURITY_DESCRIPTOR kept = nullptr;
  PACL list = nullptr;
  if (!made || GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     &list, nullptr, &kept) != ERROR_SUCCESS)
    return false;
  wchar_t *text = nullptr;
  const bool keptOpen = ConvertSecurityDescriptorToStringSecurityDescriptorW(kept, SDDL_REVISION_1,
                                                                             DACL_SECURITY_INFORMATION, &text, nullptr) &&
                        std::wstring(text).find(L"(A;OICI;FA;;;WD)") != std::wstring::npos;
  LocalFree(text);
  LocalFree(kept);
  return keptOpen;
}

// A symbolic link at `link` to `target`; false when the system makes none
// (Wine 8 says it did and makes nothing).
bool MakeLink(const std::filesystem::path &link, const std::filesystem::path &target) {
  const DWORD attributes = CreateSymbolicLinkW(link.c_str(), target.c_str(), 0) ? GetFileAttributesW(link.c_str())
                                                                                : INVALID_FILE_ATTRIBUTES;
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

struct Planted {
  const char *name;
  const char *file;                                     // the journal's name in folder/in
  std::function<bool(const std::filesystem::path &)> plant; // makes what is there; false: cannot here
  std::string reason;
};

class JournalRefusal : public ::testing::TestWithParam<Planted> {};

TEST_P(JournalRefusal, RefusesWhatIsNotPlainlyTheUsers) {
  const Planted &planted = GetParam();
  TempFolder folder;
  const std::filesystem::path base = Path(folder.path());
  std::ofstream(base / "target.sqlite3").close();
  if (!planted.plant(base))
    GTEST_SKIP() << "the system here cannot make it";
  const Opening opening = Journal::OpenAt(Utf8(base / "in" / planted.file), kProgram);
  EXPECT_FALSE(opening.journal);
  EXPECT_NE(opening.error.find(" refused: "), std::string::npos) << opening.error;
  EXPECT_NE(opening.error.find(planted.reason), std::string::npos) << opening.error;
  EXPECT_EQ(std::filesystem::file_size(base / "target.sqlite3"), 0u) << "the link's target was written";
}

const Planted kPlanted[] = {
    {"FileIsAFolder", "journal.sqlite3",
     [](const std::filesystem::path &f) { return std::filesystem::create_directories(f / "in" / "journal.sqlite3"); },
     "\\in\\journal.sqlite3 is not a regular file"},
    {"WriteAheadLogIsAFolder", "journal.sqlite3",
     [](const std::filesystem::path &f) {
       return std::filesystem::create_directories(f / "in" / "journal.sqlite3-wal");
     },
     "\\in\\journal.sqlite3-wal is not a regular file"},
    {"FolderIsAFile", "journal.sqlite3",
     [](const std::filesystem::path &f) {
       std::ofstream(f / "in").close();
       return true;
     },
     "\\in is not a folder"},
    {"FileIsADevice", "NUL", [](const std::filesystem::path &f) { return std::filesystem::create_directory(f / "in"); },
     "is not a regular file"},
    {"FileIsALink", "journal.sqlite3",
     [](const std::filesystem::path &f) {
       return std::filesystem::create_directory(f / "in") && MakeLink(f / "in" / "journal.sqlite3", f / "target.sqlite3");
     },
     "\\in\\journal.sqlite3 is a symbolic link or junction"},
    {"FolderOthersCanChange", "journal.sqlite3", [](const std::filesystem::path &f) { return MakeOpenFolder(f / "in"); },
     "\\in can be changed by "},
};
INSTANTIATE_TEST_SUITE_P(, JournalRefusal, ::testing::ValuesIn(kPlanted), [](const auto &info) { return info.param.name; });

} // namespace
} // namespace zemo::journal::test
