#include "platform/fs.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>
#include <string>

#include "platform/canonical_path.h"
#include "platform/fs_download.h"
#include "platform/mime.h"
#include "platform/platform.h"
#include "unit/state/scratch.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(PathTest, Clean) {
  struct {
    const char* in;
    const char* posix;
    const char* windows;
  } cases[] = {
      {"", ".", "."},
      {"abc", "abc", "abc"},
      {"abc/def/", "abc/def", "abc\\def"},
      {"abc//def//ghi", "abc/def/ghi", "abc\\def\\ghi"},
      {"///abc//", "/abc", "\\abc"},
      {"./", ".", "."},
      {"../../", "../..", "..\\.."},
      {"/./abc/def", "/abc/def", "\\abc\\def"},
      {"abc/def/../ghi/../jkl", "abc/jkl", "abc\\jkl"},
      {"abc/def/../..", ".", "."},
      {"/abc/def/../../..", "/", "\\"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno", "..\\..\\mno"},
      {"abc/../../././../def", "../../def", "..\\..\\def"},
      {"/../abc", "/abc", "\\abc"},
      // Backslash separates only on Windows, where volume names stay in front.
      {"C:\\data\\", "C:\\data\\", "C:\\data"},
      {"C:\\..\\abc", "C:\\..\\abc", "C:\\abc"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"C:", "C:", "C:."},
      {"C:/a/./b", "C:/a/b", "C:\\a\\b"},
      {"\\\\host\\share\\a\\..\\b", "\\\\host\\share\\a\\..\\b", "\\\\host\\share\\b"},
      {"//host/share/x/", "/host/share/x", "\\\\host\\share\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in, PathStyle::kPosix), c.posix) << c.in;
    EXPECT_EQ(CleanPath(c.in, PathStyle::kWindows), c.windows) << c.in;
  }
}

TEST(PathTest, JoinAndDir) {
  struct {
    std::initializer_list<std::string_view> elems;
    const char* posix;
    const char* windows;
  } joins[] = {
      {{"a", "b"}, "a/b", "a\\b"},
      {{"", "b", ""}, "b", "b"},
      {{"", ""}, "", ""},
      {{"/", "a"}, "/a", "\\a"},
      {{"a/", "/b/"}, "a/b", "a\\b"},
      {{"C:\\Users\\me", ".zephlore", "lock"}, "C:\\Users\\me/.zephlore/lock", "C:\\Users\\me\\.zephlore\\lock"},
      {{"/p/.zephlore/lock", "Y/CfmIA="}, "/p/.zephlore/lock/Y/CfmIA=", "\\p\\.zephlore\\lock\\Y\\CfmIA="},
  };
  for (const auto& c : joins) {
    EXPECT_EQ(JoinPath(c.elems, PathStyle::kPosix), c.posix) << c.posix;
    EXPECT_EQ(JoinPath(c.elems, PathStyle::kWindows), c.windows) << c.windows;
  }
  struct {
    const char* in;
    const char* posix;
    const char* windows;
  } dirs[] = {
      {"a/b", "a", "a"},
      {"a", ".", "."},
      {"/a", "/", "\\"},
      {"a/b/", "a/b", "a\\b"},
      {"", ".", "."},
      {"C:\\a", ".", "C:\\"},
      {"\\\\h\\s\\x", ".", "\\\\h\\s\\"},
  };
  for (const auto& c : dirs) {
    EXPECT_EQ(DirName(c.in, PathStyle::kPosix), c.posix) << c.in;
    EXPECT_EQ(DirName(c.in, PathStyle::kWindows), c.windows) << c.in;
  }
}

// Which paths stand alone and which the walk may join to a cached working
// directory: on Windows "\x" and "C:x" are neither.
TEST(PathTest, AbsoluteAndCwdRelative) {
  struct {
    const char* in;
    bool posix_abs, windows_abs, windows_cwd_relative;
  } cases[] = {
      {"/a", true, false, false},
      {"\\a", false, false, false},
      {"C:\\a", false, true, false},
      {"C:/a", false, true, false},
      {"C:a", false, false, false},
      {"C:", false, false, false},
      {"\\\\srv\\share\\a", false, true, false},
      {"//srv/share", true, true, false},
      {"a\\b", false, false, true},
      {"", false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAbsPath(c.in, PathStyle::kPosix), c.posix_abs) << c.in;
    EXPECT_EQ(IsCwdRelative(c.in, PathStyle::kPosix), !c.posix_abs) << c.in;
    EXPECT_EQ(IsAbsPath(c.in, PathStyle::kWindows), c.windows_abs) << c.in;
    EXPECT_EQ(IsCwdRelative(c.in, PathStyle::kWindows), c.windows_cwd_relative) << c.in;
  }
}

TEST(PathTest, LongPathFormOnlyForLongAbsolutePaths) {
  // Elements of 50 letters: five of them make a path beyond the short limit.
  const std::string e(50, 'x');
  const std::string tail = e + "\\" + e + "\\" + e + "\\" + e + "\\" + e;
  // 150 letters of two bytes: 300 bytes, but 150 UTF-16 units.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\xc3\xa9";
  struct {
    std::string in;
    std::string windows;  // "" = unchanged
  } cases[] = {
      {"C:\\" + e, ""},                                                                        // short
      {"C:\\" + wide, ""},                                                                     // short in UTF-16 units
      {"C:\\" + tail, "\\\\?\\C:\\" + tail},                                                   // drive
      {"C:/" + e + "/./" + e + "//x/../" + tail, "\\\\?\\C:\\" + e + "\\" + e + "\\" + tail},  // cleaned first
      {"c:\\..\\" + tail + "\\", "\\\\?\\c:\\" + tail},                // ".." at the root, trailing separator
      {"\\\\srv\\share\\" + tail, "\\\\?\\UNC\\srv\\share\\" + tail},  // UNC
      {"//srv/share/" + tail, "\\\\?\\UNC\\srv\\share\\" + tail},
      {"\\\\?\\C:\\" + tail + "\\..\\y", ""},  // already long: taken as it stands
      {"\\\\.\\C:\\" + tail, ""},              // device path
      {tail, ""},                              // relative: the caller makes it absolute first
      {"\\" + tail, ""},                       // rooted on the current drive
      {"C:" + tail, ""},                       // relative to C:'s working folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(LongPathForm(c.in, PathStyle::kWindows), c.windows.empty() ? c.in : c.windows);
    EXPECT_EQ(LongPathForm(c.in, PathStyle::kPosix), c.in);
  }
}

// One spelling per folder: every way of writing one Windows folder gives one
// canonical form and one key; POSIX paths stay as given.
TEST(PathTest, CanonicalForm) {
  struct {
    const char* in;
    bool keep_trailing;
    const char* windows;
  } cases[] = {
      {"C:\\Data", false, "C:\\Data"},
      {"C:\\Data\\", false, "C:\\Data"},
      {"c:\\data", false, "C:\\data"},
      {"C:/Data", false, "C:\\Data"},
      {"C:/Data//sub/..\\.", false, "C:\\Data"},
      {"\\\\?\\C:\\Data", false, "C:\\Data"},
      {"//?/C:/Data/", false, "C:\\Data"},
      {"\\\\?\\UNC\\srv\\share\\x\\", false, "\\\\srv\\share\\x"},
      {"\\\\srv\\share\\x\\..\\y", false, "\\\\srv\\share\\y"},
      {"C:\\", false, "C:\\"},
      {"c:/", true, "C:\\"},
      {"C:/Data/", true, "C:\\Data\\"},
      {"C:\\Data", true, "C:\\Data"},
      {"data\\", true, "data\\"},
      {"data", false, "data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalForm(c.in, PathStyle::kWindows, c.keep_trailing), c.windows) << c.in;
    EXPECT_EQ(CanonicalForm(c.in, PathStyle::kPosix, c.keep_trailing), c.in) << c.in;
  }
  const char* spellings[] = {"C:\\Data", "C:\\Data\\", "c:\\data", "C:/DATA", "\\\\?\\C:\\Data"};
  for (const char* s : spellings) {
    EXPECT_EQ(PathKey(CanonicalForm(s, PathStyle::kWindows), PathStyle::kWindows), "C:\\DATA") << s;
  }
  EXPECT_EQ(PathKey("/Data", PathStyle::kPosix), "/Data");
}

TEST(PathTest, LeadingPathBytes) {
  struct {
    const char* path;
    const char* lead;
    PathStyle style;
    size_t want;
  } cases[] = {
      {"C:\\Data\\sub\\a.txt", "C:\\Data\\", PathStyle::kWindows, 8},
      {"C:\\Data\\sub\\a.txt", "c:/data/", PathStyle::kWindows, 8},
      {"C:\\Data\\sub\\a.txt", "C:\\DATA", PathStyle::kWindows, 7},
      {"C:\\Data\\sub\\a.txt", "C:\\Data\\sub\\a.txt\\", PathStyle::kWindows, std::string::npos},
      {"C:\\Data\\sub\\a.txt", "D:\\", PathStyle::kWindows, std::string::npos},
      {"C:\\Data\\sub\\a.txt", "", PathStyle::kWindows, 0},
      {"/data/sub/a.txt", "/data/", PathStyle::kPosix, 6},
      {"/data/sub/a.txt", "/Data/", PathStyle::kPosix, std::string::npos},
      {"/data/sub/a.txt", "\\data\\", PathStyle::kPosix, std::string::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(LeadingPathBytes(c.path, c.lead, c.style), c.want) << c.path << " " << c.lead;
}

TEST(FsTest, CreateExclusive) {
  testutil::ScratchDir dir;
  const std::string p = dir / "lock";
  ASSERT_FALSE(CreateExclusive(p));
  EXPECT_TRUE(fs::is_regular_file(p));
  EXPECT_EQ(CreateExclusive(p).Message(), "open " + p + ": " + testutil::SysReason(testutil::Sys::kExists));
  // A link in the name's place counts as taken, even one that points nowhere.
  if (testutil::CanMakeSymlinks(dir.Path())) {
    fs::create_symlink(dir / "nowhere", dir / "link");
    EXPECT_TRUE(CreateExclusive(dir / "link"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
  }
  EXPECT_EQ(CreateExclusive(dir / "no/such/folder").Message(),
            "open " + (dir / "no/such/folder") + ": " + testutil::SysReason(testutil::Sys::kPathNotFound));
}

TEST(FsTest, FolderIgnoresCaseLeavesNoProbeBehind) {
  // A scratch folder follows the system's rule (Linux: letter case counts;
  // Windows, Wine included: it does not); a folder where no probe can be
  // made is taken to follow it too.
  const bool windows = NativePathStyle() == PathStyle::kWindows;
  testutil::ScratchDir dir;
  EXPECT_EQ(FolderIgnoresCase(dir.Path()), windows);
  EXPECT_TRUE(fs::is_empty(dir.Path()));
  EXPECT_EQ(FolderIgnoresCase(dir / "no/such/folder"), windows);
}

TEST(FsTest, MakeDirsAndRemove) {
  testutil::ScratchDir dir;
  ASSERT_FALSE(MakeDirs(dir / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_FALSE(MakeDirs(dir / "a/b/c")) << "an existing folder is fine";
  testutil::WriteFile(dir / "file", "x");
  EXPECT_TRUE(MakeDirs(dir / "file"));
  EXPECT_TRUE(MakeDirs(dir / "file/sub"));

  EXPECT_TRUE(Exists(dir / "file"));
  EXPECT_FALSE(RemoveFile(dir / "file"));
  EXPECT_FALSE(Exists(dir / "file"));
  EXPECT_EQ(RemoveFile(dir / "file").Message(),
            "remove " + (dir / "file") + ": " + testutil::SysReason(testutil::Sys::kNotFound));
  EXPECT_FALSE(RemoveFile(dir / "a/b/c")) << "an empty folder";
  EXPECT_TRUE(RemoveFile(dir / "a")) << "a folder with content stays";
  EXPECT_TRUE(Exists(dir / "a/b"));
}

TEST(FsTest, FileReads) {
  testutil::ScratchDir dir;
  File f;
  EXPECT_EQ(File::Open(dir / "missing", f).Message(),
            "open " + (dir / "missing") + ": " + testutil::SysReason(testutil::Sys::kNotFound));
  EXPECT_FALSE(f.IsOpen());

  testutil::WriteFile(dir / "f", "hello, world");
  ASSERT_FALSE(File::Open(dir / "f", f));
  int64_t size = -1;
  ASSERT_FALSE(f.Size(size));
  EXPECT_EQ(size, 12);

  char buf[16];
  size_t got = 0;
  ASSERT_FALSE(f.ReadAt(buf, 5, 7, got));
  EXPECT_EQ(std::string(buf, got), "world");
  ASSERT_FALSE(f.ReadAt(buf, 5, 12, got));
  EXPECT_EQ(got, 0u);

  ASSERT_FALSE(f.Read(buf, 5, got));
  EXPECT_EQ(std::string(buf, got), "hello") << "positioned reads leave the position alone";
  ASSERT_FALSE(f.ReadAt(buf, 5, 0, got));
  ASSERT_FALSE(f.Read(buf, sizeof buf, got));
  EXPECT_EQ(std::string(buf, got), ", world") << "and so does one between two reads";
  ASSERT_FALSE(f.Read(buf, sizeof buf, got));
  EXPECT_EQ(got, 0u);

  File moved(std::move(f));
  EXPECT_FALSE(f.IsOpen());
  EXPECT_TRUE(moved.IsOpen());
}

// The openings a store of received bodies builds on: whether an update made
// the file, an existing file only, a new file only; a second name for a file.
TEST(FsTest, WriteFileOpeningsAndLinks) {
  testutil::ScratchDir dir;
  const std::string p = dir / "body";
  WriteFile w;
  EXPECT_EQ(WriteFile::OpenExisting(p, w).Message(),
            "open " + p + ": " + testutil::SysReason(testutil::Sys::kNotFound));
  EXPECT_FALSE(Exists(p)) << "OpenExisting makes nothing";
  bool created = false;
  ASSERT_FALSE(WriteFile::OpenForUpdate(p, 0644, w, &created));
  EXPECT_TRUE(created);
  ASSERT_FALSE(w.WriteAt("abcdef", 0));
  ASSERT_FALSE(w.SyncData());
  ASSERT_FALSE(w.Close());
  ASSERT_FALSE(WriteFile::OpenForUpdate(p, 0644, w, &created));
  EXPECT_FALSE(created) << "the file was there";
  ASSERT_FALSE(WriteFile::OpenExisting(p, w));
  ASSERT_FALSE(w.Truncate(3));
  ASSERT_FALSE(w.Close());
  EXPECT_EQ(testutil::ReadFile(p), "abc") << "opening for update keeps the content";

  EXPECT_EQ(WriteFile::CreateNew(p, 0644, w).Message(),
            "open " + p + ": " + testutil::SysReason(testutil::Sys::kExists));
  ASSERT_FALSE(WriteFile::CreateNew(dir / "new", 0644, w));
  ASSERT_FALSE(w.Write("xyz"));
  ASSERT_FALSE(w.Close());

  ASSERT_FALSE(HardLink(p, dir / "second"));
  ASSERT_FALSE(RemoveFile(p));
  EXPECT_EQ(testutil::ReadFile(dir / "second"), "abc") << "the data outlives its first name";
  const std::string refused = HardLink(dir / "second", dir / "new").Message();
  EXPECT_EQ(refused.rfind("link " + (dir / "second") + " " + (dir / "new") + ": ", 0), 0u) << refused;
  EXPECT_FALSE(SyncDir(dir.Path()));
}

// The files a run reads whole before it starts (the configuration, its
// ca_file) open only as regular files: nothing else may hold the run.
TEST(FsTest, OpenRegularStdioFile) {
  testutil::ScratchDir dir;
  testutil::WriteFile(dir / "f", "{}");
  std::FILE* f = nullptr;
  ASSERT_FALSE(OpenRegularStdioFile(dir / "f", f));
  ASSERT_NE(f, nullptr);
  char buf[4];
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 2u);
  std::fclose(f);

  f = reinterpret_cast<std::FILE*>(&dir);
  EXPECT_EQ(OpenRegularStdioFile(dir / "missing", f).Message(), "no such file or directory");
  EXPECT_EQ(f, nullptr);
  EXPECT_TRUE(OpenRegularStdioFile(dir.Path(), f));
  EXPECT_EQ(f, nullptr);
#ifdef _WIN32
  const std::string device = "NUL";  // a character device: a read of CON would wait for the console
#else
  const std::string device = dir / "fifo";  // with no writer, a plain open() waits for one
  ASSERT_EQ(::mkfifo(device.c_str(), 0600), 0);
#endif
  EXPECT_EQ(OpenRegularStdioFile(device, f).Message(), "not a regular file");
  EXPECT_EQ(f, nullptr);
}

// What the walk and the sync index read of paths: kinds from the listing,
// status by name (links followed or not) and by open file.
TEST(FsTest, ListingAndStatus) {
  testutil::ScratchDir dir;
  fs::create_directory(dir / "d");
  testutil::WriteFile(dir / "f", "12345");
  const bool links = testutil::CanMakeSymlinks(dir.Path());
  if (links) fs::create_symlink(dir / "f", dir / "l");
  fs::last_write_time(dir / "f", fs::file_time_type::clock::now() - std::chrono::hours(1));

  std::vector<DirEntry> entries;
  ASSERT_FALSE(ReadDir(dir.Path(), entries));
  std::map<std::string, FileStatus::Kind> kinds;
  for (const DirEntry& e : entries) {
    FileStatus st;
    ASSERT_FALSE(Stat(dir / e.name, false, st));
    // A kind the listing gives must be the one the status gives.
    if (e.kind_known) {
      EXPECT_EQ(e.kind, st.kind) << e.name;
    }
    kinds[e.name] = st.kind;
  }
  std::map<std::string, FileStatus::Kind> want_kinds{{"d", FileStatus::Kind::kDir}, {"f", FileStatus::Kind::kRegular}};
  if (links) want_kinds["l"] = FileStatus::Kind::kSymlink;
  EXPECT_EQ(kinds, want_kinds);

  FileStatus by_link, by_name, by_file;
  ASSERT_FALSE(Stat(dir / (links ? "l" : "f"), true, by_link));
  ASSERT_FALSE(Stat(dir / "f", false, by_name));
  File f;
  ASSERT_FALSE(File::Open(dir / "f", f));
  ASSERT_FALSE(f.Status(by_file));
  const int64_t mtime = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::file_clock::to_sys(fs::last_write_time(dir / "f")).time_since_epoch())
                            .count();
  for (const FileStatus& st : {by_link, by_name, by_file}) {
    EXPECT_EQ(st.kind, FileStatus::Kind::kRegular);
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(st.mtime, mtime);
  }

#ifdef _WIN32
  // Windows' reason for listing a file varies with its version.
  EXPECT_EQ(ReadDir(dir / "f", entries).Message().rfind("open " + (dir / "f") + ": ", 0), 0u);
#else
  EXPECT_EQ(ReadDir(dir / "f", entries).Message(), "open " + (dir / "f") + ": not a directory");
#endif
  FileStatus st;
  EXPECT_EQ(Stat(dir / "x", false, st).Message(),
            "lstat " + (dir / "x") + ": " + testutil::SysReason(testutil::Sys::kNotFound));
}

// Windows answers with the system's comparison, other systems with Unicode
// simple case folding: both must take these pairs for one name.
TEST(FsTest, SameNameIgnoringCase) {
  static const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"a/Read.ME", "A/read.me", true},
      {"\xd0\x94\xd0\xbe\xd0\xbc.txt", "\xd0\xb4\xd0\xbe\xd0\xbc.txt", true},  // Дом.txt / дом.txt
      {"\xc3\x89lan", "\xc3\xa9lan", true},                                    // Élan / élan
      {"\xc3\x84RGER", "\xc3\xa4rger", true},                                  // ÄRGER / ärger
      {"\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91", "\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1", true},
      {"\xc3\x89lan", "Elan", false},
      {"a.txt", "a.txt ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameNameIgnoringCase(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(MimeTableTest, Parse) {
  const MimeTypeTable t = ParseMimeTypes(
      "# comment line\n"
      "text/plain\t\t\ttxt text\r\n"
      "image/jpeg  jpeg JPG jpe # trailing comment jfif\n"
      "application/x-empty\n"
      "   \n"
      "text/x-override txt\n");
  EXPECT_EQ(t.size(), 5u);
  EXPECT_EQ(t.at(".txt"), "text/x-override") << "a later line wins";
  EXPECT_EQ(t.at(".text"), "text/plain");
  EXPECT_EQ(t.at(".jpg"), "image/jpeg") << "extensions are kept in lower case";
  EXPECT_EQ(t.count(".jfif"), 0u);

  testutil::ScratchDir dir;
  testutil::WriteFile(dir / "mime.types", "video/x-demo demo\n");
  EXPECT_EQ(LoadMimeTypesFile(dir / "mime.types").at(".demo"), "video/x-demo");
  EXPECT_TRUE(LoadMimeTypesFile(dir / "absent").empty());
}

}  // namespace
}  // namespace platform
