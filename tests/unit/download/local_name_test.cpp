// The rules that keep a restored archive inside its target folder.

#include "download/local_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::PathStyle;

// Joins n copies of s; n of zero or less gives an empty string. The multi-byte rows need it
// because std::string(n, ch) repeats a single byte: 86 copies of a three-byte letter make 258
// bytes.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  const char* name;
  // A std::string and not a char pointer, so that the row built from "a\0b" with length 3 keeps
  // its NUL and the letter after it.
  std::string rel;
  PathStyle style;
  // The elements when accepted; empty when refused, with `why` in the error.
  std::vector<std::string> elems;
  // Looked for as a part of the error message, so a refused row needs a non-empty text here: an
  // empty one is found in any message. Accepted rows never read it.
  const char* why;
};

TEST(LocalElements, Table) {
  const PathStyle p = PathStyle::kPosix;
  const PathStyle w = PathStyle::kWindows;
  // Some rows come in pairs that show where the styles part. "C:x" is refused even on POSIX, yet
  // "a/C:x" passes there. Length counts bytes on POSIX but UTF-16 units on Windows, where 255
  // two-byte letters pass as 255 units, while 128 emoji take two units apiece, 256 together, and
  // are refused.
  const Case cases[] = {
      {"plain", "a.txt", p, {"a.txt"}, ""},
      {"nested", "d/e/f.bin", p, {"d", "e", "f.bin"}, ""},
      {"dots inside a name", "a..b/.hidden/x.", p, {"a..b", ".hidden", "x."}, ""},
      {"backslash is a letter on POSIX", "a\\..\\b", p, {"a\\..\\b"}, ""},
      {"colon later on POSIX", "a/C:x", p, {"a", "C:x"}, ""},
      {"windows nested with both separators", "d\\e/f.bin", w, {"d", "e", "f.bin"}, ""},
      {"reserved stem only as a whole", "console/nulx.txt", w, {"console", "nulx.txt"}, ""},
      {"empty", "", p, {}, "empty name"},
      {"dot-dot first", "../evil", p, {}, "\"..\""},
      {"dot-dot inside", "a/../../x", p, {}, "\"..\""},
      {"dot element", "a/./b", p, {}, "\"..\""},
      {"dot-dot alone", "..", p, {}, "\"..\""},
      {"windows dot-dot with backslash", "a\\..\\..\\b", w, {}, "\"..\""},
      {"absolute", "/etc/passwd", p, {}, "absolute"},
      {"rooted on windows", "\\x", w, {}, "absolute"},
      {"UNC on windows", "\\\\host\\share\\x", w, {}, "absolute"},
      {"drive letter", "C:x", p, {}, "drive letter"},
      {"drive letter absolute", "c:/Windows/x", w, {}, "drive letter"},
      {"NUL", std::string("a\0b", 3), p, {}, "NUL"},
      {"double slash", "a//b", p, {}, "empty path element"},
      {"trailing slash", "dir/", p, {}, "empty path element"},
      {"long element", std::string(256, 'x'), p, {}, "too long"},
      {"stream colon", "a/b:stream", w, {}, "character not allowed"},
      {"star", "a*b", w, {}, "character not allowed"},
      {"control character",
       "a\x01"
       "b",
       w,
       {},
       "character not allowed"},
      {"reserved name", "nul", w, {}, "reserved"},
      {"reserved with extension", "d/CoM1.txt", w, {}, "reserved"},
      {"reserved lpt", "LPT9", w, {}, "reserved"},
      {"reserved with blank", "aux .log", w, {}, "reserved"},
      {"superscript ports", "COM\xc2\xb9", w, {}, "reserved"},
      {"superscript port with extension", "d/lpt\xc2\xb2.txt", w, {}, "reserved"},
      {"superscript three", "Com\xc2\xb3 .log", w, {}, "reserved"},
      {"console input", "CONIN$", w, {}, "reserved"},
      {"console output with extension", "conout$.txt", w, {}, "reserved"},
      {"superscript four is no port", "COM\xe2\x81\xb4", w, {"COM\xe2\x81\xb4"}, ""},
      {"superscript port is a name on POSIX", "COM\xc2\xb9", p, {"COM\xc2\xb9"}, ""},
      {"conin alone only", "conin$x", w, {"conin$x"}, ""},
      // 86 Chinese letters: 258 bytes, 86 UTF-16 units.
      {"long in bytes, short in UTF-16", Repeat("\xe4\xb8\xad", 86), w, {Repeat("\xe4\xb8\xad", 86)}, ""},
      {"same name refused by bytes", Repeat("\xe4\xb8\xad", 86), p, {}, "too long"},
      {"255 UTF-16 units", Repeat("\xc3\xa9", 255), w, {Repeat("\xc3\xa9", 255)}, ""},
      {"256 UTF-16 units", Repeat("\xc3\xa9", 256), w, {}, "too long"},
      {"surrogate pairs count twice", Repeat("\xf0\x9f\x98\x80", 128), w, {}, "too long"},
      {"trailing dot", "a/b.", w, {}, "dot or a blank"},
      {"trailing blank", "a /b", w, {}, "dot or a blank"},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so the check after a refusal shows that the call left no elements
    // behind, even for "a/../../x", whose first element is fine by itself.
    std::vector<std::string> got;
    util::Error err = transfer::LocalElements(c.rel, c.style, got);
    // An empty list can stand for refusal because the empty name is itself refused, so no accepted
    // name has zero elements.
    if (c.elems.empty()) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.Message().find(c.why), std::string::npos) << c.name << ": " << err.Message();
      EXPECT_TRUE(got.empty()) << c.name;
    } else {
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(got, c.elems) << c.name;
    }
  }
}

TEST(LocalElements, RefusalEscapesTheName) {
  std::vector<std::string> got;
  // Refused for its leading "..", with a real line feed in the rest of the name. The message may
  // name the input only with that byte escaped, or one refusal would spread over two lines.
  util::Error err = transfer::LocalElements("../a\nb", PathStyle::kPosix, got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find('\n'), std::string::npos) << err.Message();
}

}  // namespace
