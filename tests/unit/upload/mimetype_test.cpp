/*
 * Checks how a path is turned into a MIME type: the extension table itself, the cutting of an
 * extension out of a path, and the lookup that joins the two. One test holds every table row to
 * the same rules, another compares chosen rows both in the table and through MimeType. The rest
 * cover separators, letter case and the fallback to the system's table. The tests share no state
 * and need no order.
 */
#include "upload/mimetype.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/mime.h"
#include "util/strings.h"

namespace transfer {
namespace {

TEST(MimeTypeTest, TableShape) {
  const auto& table = CompleteMimeTypes();
  // An exact count: adding or dropping a row fails here until the number is changed with it.
  EXPECT_EQ(table.size(), 443u);  // the extensions are unique
  for (const auto& [ext, type] : table) {
    // A dot and at least one more character, so a path like "name.", whose extension is ".", can
    // match no row. ASSERT stops before ext[0] is read from an empty key.
    ASSERT_GE(ext.size(), 2u) << ext;
    EXPECT_EQ(ext[0], '.') << ext;
    // MimeType keeps the path's letter case, so a key ".JPG" would miss "a.jpg".
    EXPECT_EQ(ext, util::LowerAscii(ext)) << "stored in lower case";
    EXPECT_NE(type.find('/'), std::string::npos) << ext << " -> " << type;
  }
  // Every .xl* extension is a spreadsheet.
  for (const auto& [ext, type] : table) {
    // rfind with position 0 can match only at the start, so this is a prefix test: ".xls" gives 0,
    // ".axl" gives npos.
    if (ext.rfind(".xl", 0) == 0) {
      EXPECT_EQ(type, "application/excel") << ext;
    }
  }
}

TEST(MimeTypeTest, FixedEntries) {
  struct {
    const char* type;
    std::vector<const char*> exts;
  } cases[] = {
      {"application/octet-stream", {".a", ".bin", ".exe"}},
      {"text/plain", {".txt", ".log", ".conf", ".h", ".c++", ".java"}},
      {"text/x-c", {".c", ".cc", ".cpp"}},
      {"text/html", {".htm", ".html", ".shtml", ".acgi"}},
      {"text/css", {".css"}},
      {"application/javascript", {".js"}},
      {"application/xml", {".xml"}},
      {"image/jpeg", {".jpg", ".jpeg", ".jfif-tbnl"}},
      {"image/png", {".png", ".x-png"}},
      {"image/gif", {".gif"}},
      {"image/bmp", {".bmp"}},
      {"image/tiff", {".tif"}},
      {"image/x-icon", {".ico"}},
      {"application/pdf", {".pdf"}},
      {"application/rtf", {".rtf"}},
      {"text/tab-separated-values", {".tsv"}},
      {"application/zip", {".zip"}},
      {"application/x-gzip", {".gz", ".gzip"}},
      {"application/x-compressed", {".tgz"}},
      {"application/x-tar", {".tar"}},
      {"application/x-bzip2", {".bz2"}},
      {"application/msword", {".doc"}},
      {"application/mspowerpoint", {".ppt", ".pps"}},
      {"audio/aiff", {".aif", ".aifc", ".aiff"}},
      {"audio/mpeg", {".mp2"}},
      {"audio/mpeg3", {".mp3"}},
      {"audio/wav", {".wav"}},
      {"audio/midi", {".mid"}},
      {"video/mp4", {".mp4"}},
      {"video/avi", {".avi"}},
      {"video/quicktime", {".mov"}},
      {"video/mpeg", {".mpeg", ".mpg"}},
      {"video/x-flv", {".flv"}},
      {"video/x-ms-wmv", {".wmv"}},
      {"video/3gpp", {".3gp"}},
      {"video/MP2T", {".ts"}},
      {"application/x-mpegURL", {".m3u8"}},
      {"application/vnd.android.package-archive", {".apk"}},
      {"application/iphone-package-archive", {".ipa"}},
      {"text/x-script.phyton", {".py"}},
      {"application/x-bytecode.python", {".pyc"}},
      {"application/x-sh", {".sh"}},
      {"application/x-magic-cap-package-1.0", {".mc$"}},
      {"application/excel", {".xls"}},
  };
  const auto& table = CompleteMimeTypes();
  for (const auto& c : cases) {
    for (const char* ext : c.exts) {
      // A missing row must end the test here, since the next check dereferences the iterator.
      auto it = table.find(ext);
      ASSERT_NE(it, table.end()) << ext;
      EXPECT_EQ(it->second, c.type) << ext;
      EXPECT_EQ(MimeType(std::string("dir/file") + ext), c.type) << ext;
    }
  }
}

// The extension runs from the last dot of the last path element, dot included and case kept. Both
// slashes end an element: "my.dir\\report" has its dot before the separator and gives "", while
// "a/b\\c.PNG" leaves "c.PNG" and gives ".PNG".
TEST(MimeTypeTest, ExtensionOfLastElement) {
  struct {
    const char* path;
    const char* ext;
  } cases[] = {
      {"archive.tar.gz", ".gz"},
      {"report", ""},
      {"my.dir/report", ""},
      {"my.dir\\report", ""},
      {"C:\\data.d\\a.txt", ".txt"},
      {"a/b\\c.PNG", ".PNG"},
      {".bashrc", ".bashrc"},
      {"name.", "."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PathExtension(c.path), c.ext) << c.path;
}

TEST(MimeTypeTest, LookupOrder) {
  // Only ".gz" counts; ".tar" would have given application/x-tar.
  EXPECT_EQ(MimeType("backup/archive.tar.gz"), "application/x-gzip");
  // The table is matched with letter case; anything it lacks goes to the
  // system's table, which ignores case.
  EXPECT_EQ(MimeType("photo.JPG"), platform::SystemMimeType(".jpg"));
  // No default type is filled in: callers get an empty string and must cope with it.
  EXPECT_EQ(MimeType("no-extension"), "");
  EXPECT_EQ(MimeType("x.no-such-extension-anywhere"), "");
}

}  // namespace
}  // namespace transfer
