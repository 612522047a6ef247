// Archive names of directory uploads, for paths as Windows and POSIX spell
// them.
#include <gtest/gtest.h>

#include <string>

#include "platform/canonical_path.h"
#include "upload/dir_upload.h"

namespace transfer {
namespace {

using platform::PathStyle;

TEST(ArchiveNameTest, Table) {
  struct {
    PathStyle style;
    const char* path;
    const char* trimpath;
    const char* prefix;
    bool transwinsep;
    const char* want;
  } cases[] = {
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "", "", true, "C:/data/sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "C:\\data\\", "", true, "sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "C:\\data", "", true, "/sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "", "bak/", true, "bak/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "C:\\data\\", "bak/", true, "bak/sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "D:\\", "", true, "C:/data/sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "", "", false, "C:\\data\\sub\\a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "c:\\data\\", "", true, "C:/data/sub/a.txt"},
      // The trim path is taken off twice when a prefix is given.
      {PathStyle::kWindows, "\\\\srv\\share\\a.txt", "\\", "p/", true, "p/srv/share/a.txt"},
      {PathStyle::kWindows, "\\\\srv\\share\\a.txt", "", "p/", true, "p/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "", "bak\\", false, "bak\\a.txt"},

      {PathStyle::kPosix, "/data/sub/a.txt", "", "", true, "/data/sub/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "/data/", "", true, "sub/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "/data", "", true, "/sub/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "", "bak/", true, "bak/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "/data/", "bak/", true, "bak/sub/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "/other/", "", true, "/data/sub/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "/Data/", "", true, "/data/sub/a.txt"},
      // A backslash is part of a POSIX file name: it does not split off the
      // base name, and only the separator translation touches it.
      {PathStyle::kPosix, "/data/x\\y.txt", "", "bak/", true, "bak/x/y.txt"},
      {PathStyle::kPosix, "/data/x\\y.txt", "", "bak/", false, "bak/x\\y.txt"},
      {PathStyle::kWindows, "C:\\data\\x\\y.txt", "", "bak/", true, "bak/y.txt"},
  };
  for (const auto& c : cases) {
    ArchiveNaming naming{c.trimpath, c.prefix, c.transwinsep, ""};
    EXPECT_EQ(ArchiveName(c.path, naming, c.style), c.want)
        << (c.style == PathStyle::kWindows ? "windows " : "posix ") << c.path << " trim=" << c.trimpath
        << " prefix=" << c.prefix << " transwinsep=" << c.transwinsep;
  }
}

// Sync applies the trim path only together with a prefix, and then once.
TEST(SyncArchiveNameTest, Table) {
  struct {
    PathStyle style;
    const char* path;
    const char* trimpath;
    const char* prefix;
    bool transwinsep;
    const char* want;
  } cases[] = {
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "", "", true, "C:/data/sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "C:\\data\\", "", true, "C:/data/sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "C:\\data\\", "bak/", true, "bak/sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "", "bak/", true, "bak/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "", "", false, "C:\\data\\sub\\a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "c:\\data\\", "bak/", true, "bak/C:/data/sub/a.txt"},
      {PathStyle::kWindows, "C:\\data\\sub\\a.txt", "D:\\", "bak/", true, "bak/C:/data/sub/a.txt"},

      {PathStyle::kPosix, "/data/sub/a.txt", "", "", true, "/data/sub/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "/data/", "", true, "/data/sub/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "/data/", "bak/", true, "bak/sub/a.txt"},
      {PathStyle::kPosix, "/data/sub/a.txt", "", "bak/", true, "bak/a.txt"},
      // Removed once only, where PutArchive takes it off a second time.
      {PathStyle::kPosix, "/x/x/a.txt", "/x", "p", true, "p/x/a.txt"},
      {PathStyle::kPosix, "/data/x\\y.txt", "", "bak/", true, "bak/x/y.txt"},
      {PathStyle::kPosix, "/data/x\\y.txt", "/data/", "bak/", false, "bak/x\\y.txt"},
  };
  for (const auto& c : cases) {
    ArchiveNaming naming{c.trimpath, c.prefix, c.transwinsep, ""};
    EXPECT_EQ(SyncArchiveName(c.path, naming, c.style), c.want)
        << (c.style == PathStyle::kWindows ? "windows " : "posix ") << c.path << " trim=" << c.trimpath
        << " prefix=" << c.prefix << " transwinsep=" << c.transwinsep;
  }
}

// A trim path spelt otherwise than the walked paths (other separators, other
// letter case, the "\\?\" form) still leads them when its canonical form
// does; what it leaves is named by the rule. The notes say whether it led and
// whether the name got an empty element.
TEST(ArchiveNameTest, CanonicalTrimPath) {
  struct {
    const char* trimpath;
    const char* prefix;
    const char* want;
    const char* want_sync;
    bool led, empty_element;
  } cases[] = {
      {"c:/data/", "p/", "p/sub/a.txt", "p/sub/a.txt", true, false},
      {"C:\\DATA\\", "", "sub/a.txt", "C:/Data/sub/a.txt", true, false},
      {"\\\\?\\C:\\Data\\", "p/", "p/sub/a.txt", "p/sub/a.txt", true, false},
      {"c:\\data", "2026/", "2026//sub/a.txt", "2026//sub/a.txt", true, true},
      {"c:\\data", "", "/sub/a.txt", "C:/Data/sub/a.txt", true, true},
      {"D:\\data\\", "p/", "p/C:/Data/sub/a.txt", "p/C:/Data/sub/a.txt", false, false},
  };
  for (const auto& c : cases) {
    ArchiveNaming naming{c.trimpath, c.prefix, true,
                         platform::CanonicalForm(c.trimpath, PathStyle::kWindows, /*keep_trailing=*/true)};
    NameNotes notes;
    EXPECT_EQ(ArchiveName("C:\\Data\\sub\\a.txt", naming, PathStyle::kWindows, &notes), c.want) << c.trimpath;
    EXPECT_EQ(notes.led, c.led) << c.trimpath;
    EXPECT_EQ(notes.empty_element, c.empty_element) << c.trimpath;
    NameNotes sync_notes;
    EXPECT_EQ(SyncArchiveName("C:\\Data\\sub\\a.txt", naming, PathStyle::kWindows, &sync_notes), c.want_sync)
        << c.trimpath;
    EXPECT_EQ(sync_notes.led, c.led) << c.trimpath;
    EXPECT_EQ(sync_notes.empty_element, c.empty_element && *c.prefix != '\0') << c.trimpath;
  }
  // POSIX compares bytes: the trim path as given, nothing more, and an
  // untrimmed path's leading "/" is no empty element of the trim path's.
  NameNotes notes;
  ArchiveNaming posix{"/Data/", "", true, ""};
  EXPECT_EQ(ArchiveName("/data/a.txt", posix, PathStyle::kPosix, &notes), "/data/a.txt");
  EXPECT_FALSE(notes.led);
  EXPECT_FALSE(notes.empty_element);
}

TEST(ArchiveNameTest, ArchivePrefix) {
  EXPECT_EQ(ArchivePrefix("p\\q\\", true), "p/q/");
  EXPECT_EQ(ArchivePrefix("p\\q\\", false), "p\\q\\");
}

TEST(ArchiveNameTest, BaseName) {
  struct {
    PathStyle style;
    const char* path;
    const char* want;
  } cases[] = {
      {PathStyle::kPosix, "", "."},
      {PathStyle::kPosix, "/", "/"},
      {PathStyle::kPosix, "a/b/", "b"},
      {PathStyle::kPosix, "a\\b", "a\\b"},
      {PathStyle::kWindows, "a\\b", "b"},
      {PathStyle::kWindows, "a/b\\c", "c"},
      {PathStyle::kWindows, "C:\\", "\\"},
      {PathStyle::kWindows, "C:x.txt", "x.txt"},
      {PathStyle::kWindows, "\\\\srv\\share", "\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::BaseName(c.path, c.style), c.want) << c.path;
}

TEST(ArchiveNameTest, TransWinSep) {
  EXPECT_EQ(TransWinSep("dir\\sub\\name.txt"), "dir/sub/name.txt");
  EXPECT_EQ(TransWinSep("\\\\srv/x"), "//srv/x");
  EXPECT_EQ(TransWinSep(""), "");
}

}  // namespace
}  // namespace transfer
