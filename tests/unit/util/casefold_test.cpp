#include "util/casefold.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CaseFold, NamesThatOneFolderTakesForOne) {
  static const struct {
    std::string a, b;
    bool same;  // one name once folded
  } cases[] = {
      {"README.txt", "readme.TXT", true},
      {"\xd0\x94\xd0\xbe\xd0\xbc.txt", "\xd0\xb4\xd0\xbe\xd0\xbc.txt", true},  // Дом / дом
      {"\xc3\x89lan", "\xc3\xa9lan", true},                                    // Élan / élan
      {"\xc3\x84RGER", "\xc3\xa4rger", true},                                  // ÄRGER / ärger
      {"\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91", "\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1", true},  // ΣΟΦΙΑ / σοφια
      {"\xce\xa3", "\xcf\x82", true},                                                                  // Σ / final ς
      {"\xe1\xba\x9e", "\xc3\x9f", true},              // capital ẞ / ß (status S)
      {"\xe2\x84\xaa", "k", true},                     // KELVIN SIGN / k
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},  // Deseret, above U+FFFF
      {"\xc3\x9f", "ss", false},                       // full folding only
      {"\xc4\xb0", "i", false},                        // İ: Turkic and full folding only
      {"a", "\xc3\xa1", false},                        // a / á
      {"\xc3", "\xc3\xa3", false},                     // a cut sequence stays a byte
      {"\xc0\x81", "\xc0\x81", true},                  // overlong form: kept as bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::FoldCaseUnicode(c.a) == util::FoldCaseUnicode(c.b), c.same) << c.a << " / " << c.b;
  }
  // Bytes that are no UTF-8 pass through unchanged, letters around them fold.
  EXPECT_EQ(util::FoldCaseUnicode("A\xff\xc0\x81Z"), "a\xff\xc0\x81z");
  EXPECT_EQ(util::FoldCaseUnicode("\xed\xa0\x80X"), "\xed\xa0\x80x");  // a surrogate's bytes
}

TEST(CaseFold, Utf16Length) {
  static const struct {
    std::string text;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9", 1},                  // é
      {"\xe4\xb8\xad\xe6\x96\x87", 2},  // 中文: 6 bytes, 2 units
      {"\xf0\x9f\x98\x80", 2},          // an emoji: a surrogate pair
      {"\xff\xfe", 2},                  // one replacement per stray byte
      {"a\xe4\xb8", 3},                 // a cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(util::Utf16Length(c.text), c.want) << c.text;
}

}  // namespace
