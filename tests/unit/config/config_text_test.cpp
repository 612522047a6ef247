/*
 * Table-driven checks of two functions that deal with the encoding of raw config bytes. ConfigText
 * turns marked UTF-16 or UTF-8 into plain UTF-8 and passes bytes without a mark through, while
 * FirstNonUtf8 reports where a text stops being valid UTF-8. Unmarked Latin-1 shows the split: the
 * first leaves it alone, the second finds it.
 */
#include "config/config_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ConfigText, EncodingsWithAByteOrderMark) {
  // "{é😀}" in each encoding: a letter of two UTF-8 bytes and one outside
  // the Basic Multilingual Plane (a surrogate pair in UTF-16).
  const std::string utf8 = "{\xc3\xa9\xf0\x9f\x98\x80}";
  // The length is passed because a bare literal would end at its first NUL. Two bytes each for the
  // mark, the brace and the accented letter put the surrogate pair at bytes 6 to 9, so substr(0,
  // 8) keeps only its high half.
  static const std::string le("\xff\xfe{\0\xe9\0\x3d\xd8\x00\xde}\0", 12);
  static const std::string be("\xfe\xff\0{\0\xe9\xd8\x3d\xde\x00\0}", 12);
  struct {
    const char* what;
    std::string raw;
    std::string text;   // when it converts
    std::string error;  // otherwise
  } cases[] = {
      {"UTF-8", utf8, utf8, ""},
      {"UTF-8 with a byte-order mark", "\xef\xbb\xbf" + utf8, utf8, ""},
      {"UTF-16 LE", le, utf8, ""},
      {"UTF-16 BE", be, utf8, ""},
      {"UTF-16 LE, mark alone", "\xff\xfe", "", ""},
      {"UTF-16 cut", le.substr(0, 11), "", "UTF-16 text ends in the middle of a character"},
      {"high surrogate alone at the end", le.substr(0, 8), "", "UTF-16 text holds half of a surrogate pair at byte 6"},
      {"high surrogate before a letter", std::string("\xff\xfe\x3d\xd8{\0", 6), "",
       "UTF-16 text holds half of a surrogate pair at byte 2"},
      {"low surrogate first", std::string("\xfe\xff\xde\x00", 4), "",
       "UTF-16 text holds half of a surrogate pair at byte 2"},
      {"Latin-1 stays as it is", "{\"k\":\"Jos\xe9\"}", "{\"k\":\"Jos\xe9\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A non-empty start value shows that a failed conversion leaves the output alone.
    std::string out = "untouched";
    util::Error err = config::ConfigText(c.raw, out);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(out, c.text);
    } else {
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(out, "untouched");
    }
  }
}

TEST(ConfigText, FirstByteThatIsNotUtf8) {
  constexpr size_t kAll = std::string::npos;
  struct {
    const char* what;
    std::string text;
    // Offset where the bad sequence starts, not where it breaks: "ab\xe5\xbc" gives 2, although
    // the missing byte would be at 4.
    size_t at;
  } cases[] = {
      {"ASCII", "{\"a\": 1}", kAll},
      {"two, three and four bytes", "\xc3\xa9\xe5\xbc\xa0\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", kAll},
      {"Latin-1 letter", "ab\xe9", 2},
      {"code page 1252 quote", "\x93x\x94", 0},
      {"overlong slash", "a\xc0\xaf", 1},
      {"overlong three bytes", "\xe0\x80\xaf", 0},
      {"UTF-16 surrogate in UTF-8", "ok\xed\xa0\x80", 2},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"cut at the end", "ab\xe5\xbc", 2},
      {"continuation missing", "\xc3(", 0},
      {"NUL (UTF-16 without a mark)", std::string("{\0\"\0", 4), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::FirstNonUtf8(c.text), c.at) << c.what;
  }
}

}  // namespace
