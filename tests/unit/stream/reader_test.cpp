/*
 * Checks that readers over one open file return exactly the bytes of their range, in pieces
 * smaller than the data, and that a failed read names its path.
 */
#include "stream/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "unit/state/scratch.h"
#include "unit/stream/readers.h"

namespace transfer {
namespace {

TEST(ReaderTest, FileAndSections) {
  testutil::ScratchDir dir;
  testutil::WriteFile(dir / "f", "0123456789");
  platform::File file;
  ASSERT_FALSE(platform::File::Open(dir / "f", file));

  struct {
    int64_t offset, length;
    const char* data;
  } cases[] = {
      {0, 10, "0123456789"}, {3, 4, "3456"}, {8, 5, "89"},  // the file ends first
      {10, 4, ""},           {4, 0, ""},
  };
  for (const auto& c : cases) {
    // Reads of 3 bytes make the section 3+4 arrive as "345" and then "6".
    SectionReader r(file, c.offset, c.length);
    EXPECT_EQ(testutil::Drain(r, 3), c.data) << c.offset << "+" << c.length;
  }

  FileReader whole(file);
  EXPECT_EQ(testutil::Drain(whole, 4), "0123456789");

  platform::File folder;
  // Opening a folder succeeds here; the error comes only from reading it.
  ASSERT_FALSE(platform::File::Open(dir.Path(), folder));
  FileReader bad(folder);
  util::Error err;
  testutil::Drain(bad, 4, &err);
  EXPECT_EQ(err.Message(), "read " + dir.Path() + ": " + testutil::SysReason(testutil::Sys::kReadOfFolder));
}

}  // namespace
}  // namespace transfer
