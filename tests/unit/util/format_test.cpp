#include "util/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

struct Vault {
  std::string name;
  std::string String() const { return "vault<" + name + ">"; }
};

enum class Color { kRed = 3 };

struct Case {
  std::string got;
  std::string want;
};

void Check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case #" << i;
  }
}

// Expected texts are the exact forms the program's messages rely on.
TEST(Sprintf, VerbsWidthsAndFlags) {
  Check({
      {util::Sprintf("%d", 42), "42"},
      {util::Sprintf("%02d:%02d", 5, 123), "05:123"},
      {util::Sprintf("%05d", -42), "-0042"},
      {util::Sprintf("%+d %+d", 3, -3), "+3 -3"},
      {util::Sprintf("[%-5d]", 3), "[3    ]"},
      {util::Sprintf("[%-05d]", 3), "[3    ]"},
      {util::Sprintf("[%10d]", -7), "[        -7]"},
      {util::Sprintf("[%*d]", 5, 42), "[   42]"},
      {util::Sprintf("[%.3d]", 7), "[007]"},
      {util::Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {util::Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {util::Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {util::Sprintf("%x", -255), "-ff"},
      {util::Sprintf("%08x", 0xbeefu), "0000beef"},
      {util::Sprintf("%o %b", 8, 5), "10 101"},
      {util::Sprintf("%c%c", 65, 0x4e16), "A\xe4\xb8\x96"},
      {util::Sprintf("%c", 'z'), "z"},
      {util::Sprintf("%U", 0x1F600), "U+1F600"},
      {util::Sprintf("%q", 'x'), "'x'"},
      {util::Sprintf("%q", 10), "'\\n'"},
      {util::Sprintf("[%10s][%-10s]", "abc", "abc"), "[       abc][abc       ]"},
      {util::Sprintf("[%-20s]", "20 columns"), "[20 columns          ]"},
      {util::Sprintf("[%6s]", "h\xc3\xa9llo"), "[ h\xc3\xa9llo]"},  // width counts characters
      {util::Sprintf("%.2s", "h\xc3\xa9llo"), "h\xc3\xa9"},
      {util::Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {util::Sprintf("%x %X", "hi", std::string("hi")), "6869 6869"},
      {util::Sprintf("% x", "abc"), "61 62 63"},
      {util::Sprintf("%s|%v", true, false), "true|false"},
      {util::Sprintf("%t", true), "true"},
      {util::Sprintf("%s=%v", "n", 5), "n=5"},
      {util::Sprintf("%v %s", Vault{"v1"}, Vault{"v2"}), "vault<v1> vault<v2>"},
      {util::Sprintf("%q", Vault{"a"}), "\"vault<a>\""},
      {util::Sprintf("%v", util::Error("boom")), "boom"},
      // An error's text may hold bytes of a reply or a file name: it never
      // breaks the line it is written into.
      {util::Sprintf("%v", util::Error("open a\nb\x1b[2J\tc")), "open a\\x0ab\\x1b[2J\tc"},
      {util::Sprint("err: ", util::Error("x\r")), "err: x\\x0d"},
      {util::Sprintf("%d", Color::kRed), "3"},
      {util::Sprintf("%v %s", nullptr, nullptr), "<nil> <nil>"},
      {util::Sprintf("100%%"), "100%"},
  });
}

TEST(Sprintf, Floats) {
  Check({
      {util::Sprintf("%.1f", 12.345), "12.3"},
      {util::Sprintf("%.1f%%", 100.0), "100.0%"},
      {util::Sprintf("[%5.1f]", 3.14159), "[  3.1]"},
      {util::Sprintf("%08.3f", -3.14159), "-003.142"},
      {util::Sprintf("%f", 1.5), "1.500000"},
      {util::Sprintf("%e", 123456.789), "1.234568e+05"},
      {util::Sprintf("%v", 3.5), "3.5"},
      {util::Sprintf("%v", 100000.0), "100000"},
      {util::Sprintf("%v", 1e6), "1e+06"},
      {util::Sprintf("%v", 1234567.0), "1.234567e+06"},
      {util::Sprintf("%v", 0.0001), "0.0001"},
      {util::Sprintf("%v", 0.00001), "1e-05"},
      {util::Sprintf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {util::Sprintf("%g", 2.0f), "2"},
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
  Check({
      {util::Sprintf("%d", "x"), "%!d(string=x)"},
      {util::Sprintf("%f", 3), "%!f(int=3)"},
      {util::Sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)"},
      {util::Sprintf("%d", 1, 2, "z"), "1%!(EXTRA int=2, string=z)"},
      {util::Sprintf("50%"), "50%!(NOVERB)"},
      {util::Sprintf("%z", 1), "%!z(int=1)"},
      {util::Sprintf("%*d", "w", 1), "%!(BADWIDTH)1"},
      {util::Sprintf("%99999999d", 1), "%!(BADWIDTH)1"},
  });
}

// Items are data, never formats: a user text full of verbs comes out as is.
TEST(Sprintf, ItemsAreNeverReadAsFormats) {
  const std::string hostile = "%s%n%d%x%%";
  EXPECT_EQ(util::Sprintf("name=%s", hostile), "name=" + hostile);
  EXPECT_EQ(util::Sprint(hostile, 1), hostile + "1");
}

TEST(Sprint, BlanksOnlyBetweenNonStrings) {
  util::Error e1("first"), e2("second");
  Check({
      {util::Sprint("a", 1, 2, "b", 3), "a1 2b3"},
      {util::Sprint(1.5, true), "1.5 true"},
      {util::Sprint(e1, e2), "first second"},  // errors are not strings
      {util::Sprint("err: ", e1), "err: first"},
      {util::Sprint('c', 1, 'd'), "c1d"},
      {util::Sprint(Vault{"a"}, Vault{"b"}), "vault<a> vault<b>"},
      {util::Sprint(static_cast<uint8_t>(7), static_cast<int8_t>(-1)), "7 -1"},
      {util::Sprint(), ""},
  });
}

TEST(Sprintln, BlanksBetweenAllAndLineFeed) {
  Check({
      {util::Sprintln("DNS resolve error: ", util::Error("no such host")), "DNS resolve error:  no such host\n"},
      {util::Sprintln("a", 1, "b"), "a 1 b\n"},
      {util::Sprintln(), "\n"},
  });
}

TEST(Quote, EscapesLikeGo) {
  Check({
      {util::Quote("plain"), "\"plain\""},
      {util::Quote("tab\there\\"), "\"tab\\there\\\\\""},
      {util::Quote(std::string("\x00\x07\x1b\x7f", 4)), "\"\\x00\\a\\x1b\\x7f\""},
      {util::Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {util::Quote("bad\xff"), "\"bad\\xff\""},
      {util::Quote("\xe2\x80\xa8"), "\"\\u2028\""},
      {util::Quote("\xc3"), "\"\\xc3\""},  // cut-off sequence
      {util::Sprintf("%+q", "caf\xc3\xa9"), "\"caf\\u00e9\""},
  });
}

}  // namespace
