// The rules that keep a restored archive inside its target folder.

#include "download/local_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::PathStyle;

struct Case {
  const char* name;
  std::string rel;
  PathStyle style;
  // The elements when accepted; empty when refused, with `why` in the error.
  std::vector<std::string> elems;
  const char* why;
};

TEST(LocalElements, Table) {
  const PathStyle P = PathStyle::Posix;
  const PathStyle W = PathStyle::Windows;
  const Case cases[] = {
      {"plain", "a.txt", P, {"a.txt"}, ""},
      {"nested", "d/e/f.bin", P, {"d", "e", "f.bin"}, ""},
      {"dots inside a name", "a..b/.hidden/x.", P, {"a..b", ".hidden", "x."}, ""},
      {"backslash is a letter on POSIX", "a\\..\\b", P, {"a\\..\\b"}, ""},
      {"colon later on POSIX", "a/C:x", P, {"a", "C:x"}, ""},
      {"windows nested with both separators", "d\\e/f.bin", W, {"d", "e", "f.bin"}, ""},
      {"reserved stem only as a whole", "console/nulx.txt", W, {"console", "nulx.txt"}, ""},
      {"empty", "", P, {}, "empty name"},
      {"dot-dot first", "../evil", P, {}, "\"..\""},
      {"dot-dot inside", "a/../../x", P, {}, "\"..\""},
      {"dot element", "a/./b", P, {}, "\"..\""},
      {"dot-dot alone", "..", P, {}, "\"..\""},
      {"windows dot-dot with backslash", "a\\..\\..\\b", W, {}, "\"..\""},
      {"absolute", "/etc/passwd", P, {}, "absolute"},
      {"rooted on windows", "\\x", W, {}, "absolute"},
      {"UNC on windows", "\\\\host\\share\\x", W, {}, "absolute"},
      {"drive letter", "C:x", P, {}, "drive letter"},
      {"drive letter absolute", "c:/Windows/x", W, {}, "drive letter"},
      {"NUL", std::string("a\0b", 3), P, {}, "NUL"},
      {"double slash", "a//b", P, {}, "empty path element"},
      {"trailing slash", "dir/", P, {}, "empty path element"},
      {"long element", std::string(256, 'x'), P, {}, "too long"},
      {"stream colon", "a/b:stream", W, {}, "character not allowed"},
      {"star", "a*b", W, {}, "character not allowed"},
      {"control character", "a\x01" "b", W, {}, "character not allowed"},
      {"reserved name", "nul", W, {}, "reserved"},
      {"reserved with extension", "d/CoM1.txt", W, {}, "reserved"},
      {"reserved lpt", "LPT9", W, {}, "reserved"},
      {"reserved with blank", "aux .log", W, {}, "reserved"},
      {"trailing dot", "a/b.", W, {}, "dot or a blank"},
      {"trailing blank", "a /b", W, {}, "dot or a blank"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    util::Error err = transfer::LocalElements(c.rel, c.style, got);
    if (c.elems.empty()) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.message().find(c.why), std::string::npos) << c.name << ": " << err.message();
      EXPECT_TRUE(got.empty()) << c.name;
    } else {
      ASSERT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_EQ(got, c.elems) << c.name;
    }
  }
}

TEST(LocalElements, RefusalEscapesTheName) {
  std::vector<std::string> got;
  util::Error err = transfer::LocalElements("../a\nb", PathStyle::Posix, got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find('\n'), std::string::npos) << err.message();
}

TEST(FoldCase, AsciiOnly) {
  EXPECT_EQ(transfer::FoldCase("AbC/\xc3\x84.TXT"), "abc/\xc3\x84.txt");
}

}  // namespace
