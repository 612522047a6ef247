// Archive names with empty elements, as Restore and Check read them.
#include "download/name_map.h"

#include <gtest/gtest.h>

namespace transfer {
namespace {

using platform::PathStyle;

TEST(DropEmptyElementsTest, Table) {
  struct {
    const char* rel;
    PathStyle style;
    const char* want;
  } cases[] = {
      {"/a.txt", PathStyle::kPosix, "a.txt"},
      {"//sub//a.txt", PathStyle::kPosix, "sub/a.txt"},
      {"sub/a.txt", PathStyle::kPosix, "sub/a.txt"},
      {"sub/", PathStyle::kPosix, "sub/"},  // still no file name
      {"//", PathStyle::kPosix, "/"},
      {"\\a.txt", PathStyle::kPosix, "\\a.txt"},  // a POSIX name may hold "\"
      {"\\a.txt", PathStyle::kWindows, "a.txt"},
      {"sub\\/a.txt", PathStyle::kWindows, "sub\\a.txt"},
      {"", PathStyle::kWindows, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DropEmptyElements(c.rel, c.style), c.want) << c.rel;
}

}  // namespace
}  // namespace transfer
