/*
 * Pins the exact output of util::Sprintf. Each table entry formats its text while the list is
 * being built, and Check then compares it with the expected text. The groups cover widths and
 * flags, quoting, floating-point numbers, the marks left by wrong formats, and user text that
 * looks like a format. The verb does not have to match a C type, since the formatter sees the real
 * type of each item and marks the combinations it does not accept.
 */
#include "util/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// Stands for a class with a String() method; %v, %s and %q print what that method returns.
struct Vault {
  std::string name;
  std::string String() const { return "vault<" + name + ">"; }
};

// A scoped enum does not convert to int by itself, so %d has to print its underlying value, 3.
enum class Color { kRed = 3 };

struct Case {
  std::string got;
  std::string want;
};

// The number in a failure message counts from 0 within the list of that one call.
void Check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case #" << i;
  }
}

// Expected texts are the exact forms the program's messages rely on.
TEST(Sprintf, VerbsWidthsAndFlags) {
  // The sign takes up one column of the width, so %05d turns -42 into -0042, and the minus flag
  // wins over the zero flag. A char prints as a number with %d and as a letter with %s. The
  // accented word has five characters in six bytes, so width 6 adds one space.
  Check({
      {util::Sprintf("%d", 42), "42"},
      {util::Sprintf("%02d:%02d", 5, 123), "05:123"},
      {util::Sprintf("%05d", -42), "-0042"},
      {util::Sprintf("%04d%02d", 2024, 3), "202403"},
      {util::Sprintf("[%-5d]", 3), "[3    ]"},
      {util::Sprintf("[%-05d]", 3), "[3    ]"},
      {util::Sprintf("[%10d]", -7), "[        -7]"},
      {util::Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {util::Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {util::Sprintf("%d %s", 'A', 'z'), "65 z"},
      {util::Sprintf("[%10s][%-10s]", "abc", "abc"), "[       abc][abc       ]"},
      {util::Sprintf("[%-20s]", "20 columns"), "[20 columns          ]"},
      {util::Sprintf("[%6s]", "h\xc3\xa9llo"), "[ h\xc3\xa9llo]"},  // width counts characters
      {util::Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {util::Sprintf("%s|%v", true, false), "true|false"},
      {util::Sprintf("%s=%v", "n", 5), "n=5"},
      {util::Sprintf("%v %s", Vault{"v1"}, Vault{"v2"}), "vault<v1> vault<v2>"},
      {util::Sprintf("%q", Vault{"a"}), "\"vault<a>\""},
      {util::Sprintf("%v", util::Error("boom")), "boom"},
      // An error's text may hold bytes of a reply or a file name: it never
      // breaks the line it is written into.
      {util::Sprintf("%v", util::Error("open a\nb\x1b[2J\tc")), "open a\\x0ab\\x1b[2J\tc"},
      {util::Sprintf("%d", Color::kRed), "3"},
      {util::Sprintf("100%%"), "100%"},
  });
}

TEST(Sprintf, QuotedTexts) {
  Check({
      {util::Sprintf("%q", "plain"), "\"plain\""},
      {util::Sprintf("%q", "tab\there\\"), "\"tab\\there\\\\\""},
      {util::Sprintf("%q", std::string("\x00\x07\x1b\x7f", 4)), "\"\\x00\\a\\x1b\\x7f\""},
      {util::Sprintf("%q", "caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {util::Sprintf("%q", "bad\xff"), "\"bad\\xff\""},
      {util::Sprintf("%q", "\xe2\x80\xa8"), "\"\\u2028\""},
      {util::Sprintf("%q", "\xf3\xb0\x80\x80"), "\"\\U000f0000\""},
      {util::Sprintf("%q", "\xc3"), "\"\\xc3\""},  // cut-off sequence
  });
}

TEST(Sprintf, Floats) {
  // %v prints the shortest digits that read back as the same number, hence the long form of 0.1 +
  // 0.2. It uses an exponent for 1e6 but not for 100000, and for 0.00001 but not for 0.0001. Zero
  // padding goes after the sign, as in -003.142, and infinity is padded with spaces instead.
  Check({
      {util::Sprintf("%.1f", 12.345), "12.3"},
      {util::Sprintf("%.1f%%", 100.0), "100.0%"},
      {util::Sprintf("[%5.1f]", 3.14159), "[  3.1]"},
      {util::Sprintf("%08.3f", -3.14159), "-003.142"},
      {util::Sprintf("%f", 1.5), "1.500000"},
      {util::Sprintf("%v", 3.5), "3.5"},
      {util::Sprintf("%v", 100000.0), "100000"},
      {util::Sprintf("%v", 1e6), "1e+06"},
      {util::Sprintf("%v", 1234567.0), "1.234567e+06"},
      {util::Sprintf("%v", 0.0001), "0.0001"},
      {util::Sprintf("%v", 0.00001), "1e-05"},
      {util::Sprintf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {util::Sprintf("%v", -0.5), "-0.5"},
      {util::Sprintf("%v %v", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()),
       "+Inf -Inf"},
      {util::Sprintf("%v", std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {util::Sprintf("[%06v]", std::numeric_limits<double>::infinity()), "[  +Inf]"},
  });
}

// A verb that does not suit its item, a missing or extra item, a broken
// format: each is marked in the text, nothing crashes.
TEST(Sprintf, MistakesAreMarked) {
  // A mark names the verb, the item's type and its value, as in %!d(string=x). Surplus items are
  // gathered in one EXTRA mark at the end. An oversized width or precision is marked and dropped,
  // and the item is still printed, in the last case with the default six decimals.
  Check({
      {util::Sprintf("%d", "x"), "%!d(string=x)"},
      {util::Sprintf("%f", 3), "%!f(int=3)"},
      {util::Sprintf("%d", util::Error("e")), "%!d(error=e)"},
      {util::Sprintf("%q", 1.5), "%!q(float64=1.5)"},
      {util::Sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)"},
      {util::Sprintf("%d", 1, 2, "z"), "1%!(EXTRA int=2, string=z)"},
      {util::Sprintf("50%"), "50%!(NOVERB)"},
      {util::Sprintf("%z", 1), "%!z(int=1)"},
      {util::Sprintf("%x", 255), "%!x(int=255)"},  // verbs the program does not use
      {util::Sprintf("%\xc3\xa9", 1), "%!\xc3\xa9(int=1)"},
      {util::Sprintf("%99999999d", 1), "%!(BADWIDTH)1"},
      {util::Sprintf("%.99999999f", 1.0), "%!(BADPREC)1.000000"},
  });
}

// Items are data, never formats: a user text full of verbs comes out as is.
TEST(Sprintf, ItemsAreNeverReadAsFormats) {
  // Ends in %%, which would shrink to a single % if the item were ever scanned as a format.
  const std::string hostile = "%s%n%d%x%%";
  EXPECT_EQ(util::Sprintf("name=%s", hostile), "name=" + hostile);
  EXPECT_EQ(util::Sprintf("%q", hostile), "\"" + hostile + "\"");
}

}  // namespace
