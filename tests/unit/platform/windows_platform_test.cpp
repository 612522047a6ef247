// The platform layer on Windows, run under Wine by scripts/test-windows.
#include <windows.h>

#include <leveldb/db.h>
#include <leveldb/env.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>
#include <string>

#include "platform/canonical_path.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/fs_download.h"
#include "platform/mime.h"
#include "platform/platform.h"
#include "platform/store_env.h"
#include "unit/state/scratch.h"

namespace {

namespace fs = std::filesystem;

// "Grüße, 日本" in UTF-8: outside every ANSI code page at once.
const std::string kWideName =
    "Gr\xc3\xbc\xc3\x9f"
    "e \xe6\x97\xa5\xe6\x9c\xac";

class EnvW {
 public:
  EnvW(const wchar_t* name, const wchar_t* value) : name_(name) {
    if (const wchar_t* old = _wgetenv(name)) old_ = old, had_ = true;
    _wputenv_s(name, value);
  }
  ~EnvW() { _wputenv_s(name_, had_ ? old_.c_str() : L""); }

 private:
  const wchar_t* name_;
  std::wstring old_;
  bool had_ = false;
};

TEST(WindowsProfile, UserProfileComesFirstAndKeepsItsLetters) {
  {
    EnvW profile(L"USERPROFILE", L"C:\\Users\\J\u00f6rg");
    EnvW home(L"HOME", L"C:\\elsewhere");
    EXPECT_EQ(platform::ProfileBase(), "C:\\Users\\J\xc3\xb6rg");
  }
  EnvW profile(L"USERPROFILE", L"");
  EnvW home(L"HOME", L"");
  EXPECT_EQ(platform::ProfileBase(), "");
}

TEST(WindowsConsole, WidthIsThatOfTheConsoleOrZero) {
  FreeConsole();
  EXPECT_EQ(platform::ConsoleWidth(), 0);
  if (!AllocConsole()) GTEST_SKIP() << "no console can be made here";
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  const bool has_buffer = GetConsoleScreenBufferInfo(out, &info);
  CloseHandle(out);
  if (!has_buffer) {
    // A console without a screen buffer (Wine's, with no display) has no width either.
    EXPECT_EQ(platform::ConsoleWidth(), 0);
    FreeConsole();
    GTEST_SKIP() << "the console made here has no screen buffer";
  }
  const int width = platform::ConsoleWidth();
  EXPECT_GT(width, 0);
  EXPECT_EQ(width, info.srWindow.Right - info.srWindow.Left + 1);
  FreeConsole();
}

TEST(WindowsNames, VersionLineParts) {
  EXPECT_EQ(platform::OsName(), "windows");
  EXPECT_EQ(platform::ArchName(), "amd64");
  EXPECT_EQ(platform::PathSeparator(), '\\');
  EXPECT_EQ(platform::NativePathStyle(), platform::PathStyle::kWindows);
}

TEST(WindowsPaths, AbsoluteFormsFollowTheSystemRules) {
  testutil::ScratchDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.Path());
  std::string cwd, abs;
  ASSERT_FALSE(platform::CurrentDir(cwd));
  ASSERT_GE(cwd.size(), 3u);
  ASSERT_EQ(cwd[1], ':');
  const std::string drive = cwd.substr(0, 2);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\\b\\..\\c.txt", cwd + "\\a\\c.txt"},
      {"a/b", cwd + "\\a\\b"},
      {"\\top\\x", drive + "\\top\\x"},  // rooted: on the current drive
      {"C:\\data\\sub\\a.txt", "C:\\data\\sub\\a.txt"},
      {"C:/data//sub/./a.txt", "C:\\data\\sub\\a.txt"},
      {"\\\\srv\\share\\a.txt", "\\\\srv\\share\\a.txt"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(platform::AbsolutePath(c.in, abs)) << c.in;
    EXPECT_EQ(abs, c.want) << c.in;
  }
  fs::current_path(old);
}

// Every spelling of one folder gives one canonical form, with the letters of
// the elements that exist as the file system stores them; the key of a
// canonical form folds letters of every script.
TEST(WindowsPaths, EverySpellingOfAFolderHasOneCanonicalForm) {
  testutil::ScratchDir dir;
  std::string base;
  ASSERT_FALSE(platform::LocalCanonicalForm(dir.Path(), base));
  const std::string folder = base + "\\Data \xc3\x89t\xc3\xa9";  // "Data Été"
  ASSERT_TRUE(fs::create_directory(platform::FsPath(folder)));
  const fs::path old = fs::current_path();
  fs::current_path(platform::FsPath(base));
  std::string lower = folder;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  lower.replace(lower.size() - 5, 2, "\xc3\xa9");  // "data été": É in lower case too
  std::string slashed = folder;
  for (char& c : slashed) c = c == '\\' ? '/' : c;
  const std::string spellings[] = {
      folder,
      folder + "\\",
      lower,
      slashed,
      "\\\\?\\" + folder,
      "Data \xc3\x89t\xc3\xa9",
      ".\\data \xc3\xa9t\xc3\xa9\\",
  };
  for (const std::string& s : spellings) {
    std::string got;
    ASSERT_FALSE(platform::LocalCanonicalForm(s, got)) << s;
    EXPECT_EQ(got, folder) << s;
    EXPECT_EQ(platform::PathKey(got, platform::PathStyle::kWindows),
              platform::PathKey(lower, platform::PathStyle::kWindows))
        << s;
  }
  std::string trim;
  ASSERT_FALSE(platform::LocalCanonicalForm("data \xc3\xa9t\xc3\xa9/", trim, true));
  EXPECT_EQ(trim, folder + "\\");
  EXPECT_EQ(platform::LeadingPathBytes(folder + "\\a.txt", lower + "/", platform::PathStyle::kWindows),
            folder.size() + 1);
  // A path that does not exist keeps the letters it was given.
  std::string missing;
  ASSERT_FALSE(platform::LocalCanonicalForm("nothing\\Here\\", missing));
  EXPECT_EQ(missing, base + "\\nothing\\Here");
  std::string unc;
  ASSERT_FALSE(platform::LocalCanonicalForm("\\\\?\\UNC\\srv\\share\\x\\", unc));
  EXPECT_EQ(unc, "\\\\srv\\share\\x");
  fs::current_path(old);
}

TEST(WindowsFiles, ExclusiveCreateReadAtAndLengthUnderAWideName) {
  testutil::ScratchDir dir;
  const std::string folder = platform::JoinPath({dir.Path(), kWideName});
  ASSERT_FALSE(platform::MakeDirs(folder));
  const std::string path = platform::JoinPath({folder, kWideName + ".txt"});
  ASSERT_FALSE(platform::CreateExclusive(path));
  bool exists = false;
  util::Error again = platform::CreateExclusive(path, 0777, &exists);
  EXPECT_TRUE(again);
  EXPECT_TRUE(exists);
  // The system sees the name with its own letters.
  EXPECT_TRUE(fs::exists(fs::path(platform::FsPath(path))));
  EXPECT_EQ(platform::FsString(platform::FsPath(path)), path);
  {
    std::FILE* f = platform::OpenStdioFile(path, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("0123456789", f);
    std::fclose(f);
  }
  platform::File file;
  ASSERT_FALSE(platform::File::Open(path, file));
  int64_t size = 0;
  ASSERT_FALSE(file.Size(size));
  EXPECT_EQ(size, 10);
  char buf[4];
  size_t got = 0;
  ASSERT_FALSE(file.ReadAt(buf, sizeof buf, 6, got));
  EXPECT_EQ(std::string(buf, got), "6789");
  ASSERT_FALSE(file.ReadAt(buf, sizeof buf, 10, got));
  EXPECT_EQ(got, 0u);

  std::vector<platform::DirEntry> entries;
  ASSERT_FALSE(platform::ReadDir(folder, entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, kWideName + ".txt");
  file.Close();
  EXPECT_FALSE(platform::RemoveFile(path));
  EXPECT_FALSE(platform::Exists(path));
}

// A target that another program holds open (here a handle that shares
// nothing, as an editor's) cannot be replaced: the error says so, and the
// same rename works once the file is let go.
TEST(WindowsFiles, ReplacingAFileInUseSaysSo) {
  testutil::ScratchDir dir;
  const std::string from = platform::JoinPath({dir.Path(), "new.tmp"});
  const std::string to = platform::JoinPath({dir.Path(), kWideName + ".docx"});
  ASSERT_FALSE(platform::CreateExclusive(from));
  ASSERT_FALSE(platform::CreateExclusive(to));
  for (DWORD share : {DWORD{0}, DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
    HANDLE held = CreateFileW(platform::FsPath(to).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    util::Error err = platform::RenameReplacing(from, to);
    CloseHandle(held);
    EXPECT_EQ(err.Message(), "rename " + from + " " + to + ": the file is in use by another program") << share;
  }
  EXPECT_FALSE(platform::RenameReplacing(from, to));
  EXPECT_FALSE(platform::Exists(from));
}

// The stores' environment reaches a folder whose name no ANSI code page
// holds, as a profile folder C:\Users\张伟 is: open, write, reopen, repair,
// list and remove.
TEST(WindowsStoreEnv, StoreBelowAWideName) {
  testutil::ScratchDir dir;
  const std::string store = platform::JoinPath({dir.Path(), kWideName, "store"});
  ASSERT_FALSE(platform::MakeDirs(store));
  leveldb::Options opts;
  opts.env = platform::StoreEnv();
  opts.create_if_missing = true;
  for (int round = 0; round < 2; ++round) {
    leveldb::DB* raw = nullptr;
    leveldb::Status st = leveldb::DB::Open(opts, store, &raw);
    ASSERT_TRUE(st.ok()) << st.ToString();
    std::unique_ptr<leveldb::DB> db(raw);
    std::string v;
    if (round == 0) {
      EXPECT_TRUE(db->Get(leveldb::ReadOptions(), "k", &v).IsNotFound());
      ASSERT_TRUE(db->Put(leveldb::WriteOptions(), "k", "v").ok());
      db->CompactRange(nullptr, nullptr);  // a table file, read back below
    } else {
      ASSERT_TRUE(db->Get(leveldb::ReadOptions(), "k", &v).ok());
      EXPECT_EQ(v, "v");
      // A second open of a held store fails on its lock.
      leveldb::DB* second = nullptr;
      EXPECT_FALSE(leveldb::DB::Open(opts, store, &second).ok());
    }
  }
  EXPECT_TRUE(leveldb::RepairDB(store, opts).ok());
  std::vector<std::string> names;
  ASSERT_TRUE(opts.env->GetChildren(store, &names).ok());
  EXPECT_NE(std::find(names.begin(), names.end(), "CURRENT"), names.end());
  EXPECT_TRUE(opts.env->GetChildren(store + "\\none", &names).IsNotFound());
  EXPECT_TRUE(leveldb::DestroyDB(store, opts).ok());
  EXPECT_FALSE(platform::Exists(platform::JoinPath({store, "CURRENT"})));
}

// Paths beyond MAX_PATH reach the wide calls in their long form: a folder
// chain of about 400 characters is made, written, listed, read and removed
// (Wine imposes no limit, so this shows that the long form is taken; the
// conversion itself is tested on every platform in fs_test).
TEST(WindowsFiles, PathsBeyondMaxPath) {
  testutil::ScratchDir dir;
  std::string deep = dir.Path();
  for (int i = 0; i < 8; ++i) deep = platform::JoinPath({deep, kWideName + std::string(40, 'd')});
  ASSERT_GT(deep.size(), 400u);
  ASSERT_FALSE(platform::MakeDirs(deep));
  const std::string path = platform::JoinPath({deep, "f.txt"});
  std::FILE* f = platform::OpenStdioFile(path, "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("long", f);
  std::fclose(f);
  platform::FileStatus st;
  ASSERT_FALSE(platform::Stat(path, false, st));
  EXPECT_EQ(st.size, 4);
  // ".." elements are resolved before the long form, which the system takes as it stands.
  EXPECT_TRUE(platform::Exists(platform::JoinPath({deep, "..", platform::BaseName(deep), "f.txt"})));
  std::vector<platform::DirEntry> entries;
  ASSERT_FALSE(platform::ReadDir(deep, entries));
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_FALSE(platform::Rename(path, path + ".2"));
  EXPECT_FALSE(platform::RemoveFile(path + ".2"));
  EXPECT_FALSE(platform::Exists(path + ".2"));
  EXPECT_FALSE(platform::RemoveFile(deep));
  EXPECT_FALSE(platform::Exists(deep));
}

TEST(WindowsMime, RegistryContentTypeIsTheFallback) {
  // The key is made through HKEY_CLASSES_ROOT itself where this process may
  // write there, else under the user's classes, which HKEY_CLASSES_ROOT shows
  // on Windows (Wine's does not).
  HKEY root = HKEY_CLASSES_ROOT;
  const wchar_t* key = L".zephloretest";
  HKEY h;
  if (RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS) {
    root = HKEY_CURRENT_USER;
    key = L"Software\\Classes\\.zephloretest";
    ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), ERROR_SUCCESS);
  }
  const wchar_t type[] = L"application/x-zephlore-test";
  RegSetValueExW(h, L"Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(type), sizeof type);
  RegCloseKey(h);
  EXPECT_EQ(platform::SystemMimeType(".zephloretest"), "application/x-zephlore-test");
  EXPECT_EQ(platform::SystemMimeType(".ZEPHLORETEST"), "application/x-zephlore-test");
  RegDeleteKeyW(root, key);
  EXPECT_EQ(platform::SystemMimeType(".zephloretest"), "");
  EXPECT_EQ(platform::SystemMimeType("zephloretest"), "");
}

TEST(WindowsDigest, KnownVectors) {
  auto hex = [](const std::string& d) {
    static const char* k = "0123456789abcdef";
    std::string s;
    for (unsigned char c : d) s += k[c >> 4], s += k[c & 15];
    return s;
  };
  EXPECT_EQ(hex(platform::Sha1Sum("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(platform::Sha1Sum("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 2202 case 2, and an empty key.
  EXPECT_EQ(hex(platform::HmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hex(platform::HmacSha1("", "")), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
  platform::Sha1 inc;
  inc.Update("a", 1);
  inc.Update("bc", 2);
  EXPECT_EQ(hex(inc.Final()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  inc.Update("abc", 3);  // starts over after Final
  EXPECT_EQ(hex(inc.Final()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Ctrl-C reaches the command as SIGINT through the interrupt channel; the
// commands' watchers then release every lock (state::ReleaseAllLocks) and end
// the process with -1, which the end-to-end tests check through Wine.
TEST(WindowsInterrupt, CtrlCArrivesAsSigint) {
  util::Chan<int>& ch = platform::InterruptChannel();
  if (!AllocConsole()) GTEST_SKIP() << "no console to send Ctrl-C through";
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  int sig = 0;
  const util::RecvStatus got = ch.RecvFor(std::chrono::seconds(10), sig);
  FreeConsole();
  ASSERT_EQ(got, util::RecvStatus::kOk);
  EXPECT_EQ(sig, SIGINT);
}

}  // namespace
