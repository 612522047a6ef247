#include "cli/flagset.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

// A temporary file standing in for standard error, read back after a parse.
class Capture {
 public:
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  int Fd() const { return fileno(f_); }
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(Fd(), buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  std::FILE* f_;
};

// One option of each kind, a usage hook that leaves a mark in the output.
struct Fixture {
  Capture out;
  cli::FlagSet set{"prog"};
  std::string s;
  int n = 0;
  int64_t big = 0;
  bool b = false;
  bool on = true;
  int usage_calls = 0;

  Fixture() {
    set.StringVar(&s, "s", "dflt", "a string");
    set.IntVar(&n, "n", 7, "an int");
    set.Int64Var(&big, "big", -1, "an int64");
    set.BoolVar(&b, "b", false, "a bool");
    set.BoolVar(&on, "on", true, "a bool that starts true");
    set.SetOutput(out.Fd());
    set.SetUsage([this] {
      ++usage_calls;
      platform::WriteAll(out.Fd(), "USAGE\n");
    });
  }
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  // Expected outcome.
  std::string error;   // "" for success
  std::string output;  // what the parser wrote (message and usage mark)
  std::vector<std::string> rest;
  std::string s = "dflt";
  int n = 7;
  int64_t big = -1;
  bool b = false;
  bool on = true;
};

const Case kCases[] = {
    // Values and how options end.
    {"value as next argument", {"-s", "x", "rest"}, "", "", {"rest"}, "x"},
    {"two dashes and =", {"--s=a=b"}, "", "", {}, "a=b"},
    {"next argument taken whatever it looks like", {"-s", "-b"}, "", "", {}, "-b"},
    {"empty value with =", {"-s="}, "", "", {}, ""},
    {"non-dash argument ends", {"a", "-s", "x"}, "", "", {"a", "-s", "x"}},
    {"lone dash ends and stays", {"-", "-s", "x"}, "", "", {"-", "-s", "x"}},
    {"double dash ends and is dropped", {"--", "-s", "x"}, "", "", {"-s", "x"}},
    {"only the first double dash is dropped", {"-b", "--", "--"}, "", "", {"--"}, "dflt", 7, -1, true},
    // Booleans.
    {"bool alone is true", {"-b"}, "", "", {}, "dflt", 7, -1, true},
    {"bool never takes the next argument", {"--b", "false"}, "", "", {"false"}, "dflt", 7, -1, true},
    {"bool with =false", {"--on=false"}, "", "", {}, "dflt", 7, -1, false, false},
    {"bool forms", {"-b=T", "-on=0"}, "", "", {}, "dflt", 7, -1, true, false},
    {"bad bool value",
     {"-b=maybe", "x"},
     "invalid boolean value \"maybe\" for -b: parse error",
     "invalid boolean value \"maybe\" for -b: parse error\nUSAGE\n",
     {"x"}},
    // Integers.
    {"hex, octal, binary, underscores", {"-n", "0x1F", "-big=-0b101"}, "", "", {}, "dflt", 31, -5},
    {"leading zero is octal", {"-n=010", "-big=1_000"}, "", "", {}, "dflt", 8, 1000},
    {"int takes its full range",
     {"-n=-2147483648", "-big=9223372036854775807"},
     "",
     "",
     {},
     "dflt",
     -2147483647 - 1,
     INT64_MAX},
    {"int out of range",
     {"-n", "2147483648", "x"},
     "invalid value \"2147483648\" for flag -n: value out of range",
     "invalid value \"2147483648\" for flag -n: value out of range\nUSAGE\n",
     {"x"}},
    {"int64 out of range",
     {"-big=-9223372036854775809"},
     "invalid value \"-9223372036854775809\" for flag -big: value out of range",
     "invalid value \"-9223372036854775809\" for flag -big: value out of range\nUSAGE\n",
     {}},
    {"not a number",
     {"-n", "12abc"},
     "invalid value \"12abc\" for flag -n: parse error",
     "invalid value \"12abc\" for flag -n: parse error\nUSAGE\n",
     {}},
    // Other failures; what was set before the failure stays set.
    {"undefined option is consumed",
     {"-s", "v", "-x", "-n", "3"},
     "flag provided but not defined: -x",
     "flag provided but not defined: -x\nUSAGE\n",
     {"-n", "3"},
     "v"},
    {"undefined option with value",
     {"--x=1", "y"},
     "flag provided but not defined: -x",
     "flag provided but not defined: -x\nUSAGE\n",
     {"y"}},
    {"missing value",
     {"-b", "-s"},
     "flag needs an argument: -s",
     "flag needs an argument: -s\nUSAGE\n",
     {},
     "dflt",
     7,
     -1,
     true},
    {"three dashes stay among the arguments",
     {"---s", "x"},
     "bad flag syntax: ---s",
     "bad flag syntax: ---s\nUSAGE\n",
     {"---s", "x"}},
    {"name starting with =", {"-=x"}, "bad flag syntax: -=x", "bad flag syntax: -=x\nUSAGE\n", {"-=x"}},
    // Help: only the usage hook, no message.
    {"-h", {"-h", "x"}, cli::kErrHelpText, "USAGE\n", {"x"}},
    {"--help", {"--help"}, cli::kErrHelpText, "USAGE\n", {}},
    {"-help=1", {"-help=1"}, cli::kErrHelpText, "USAGE\n", {}},
};

TEST(FlagSet, ParseTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    util::Error err = f.set.Parse(c.args);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty());
    EXPECT_EQ(f.out.Text(), c.output);
    EXPECT_EQ(f.usage_calls, c.output.find("USAGE") == std::string::npos ? 0 : 1);
    EXPECT_EQ(f.set.Args(), c.rest);
    EXPECT_EQ(f.s, c.s);
    EXPECT_EQ(f.n, c.n);
    EXPECT_EQ(f.big, c.big);
    EXPECT_EQ(f.b, c.b);
    EXPECT_EQ(f.on, c.on);
  }
}

TEST(FlagSet, HelpIsRecognised) {
  Fixture f;
  EXPECT_TRUE(cli::IsErrHelp(f.set.Parse({"-h"})));
  EXPECT_FALSE(cli::IsErrHelp(f.set.Parse({"-x"})));
}

TEST(FlagSet, RegisteredHelpIsAnOrdinaryOption) {
  cli::FlagSet set;
  Capture out;
  set.SetOutput(out.Fd());
  bool* help = set.Bool("help", false, "show help");
  EXPECT_FALSE(set.Parse({"-help"}));
  EXPECT_TRUE(*help);
  EXPECT_EQ(out.Text(), "");
}

TEST(FlagSet, OwnedVariablesAndLookup) {
  cli::FlagSet set;
  std::string* s = set.String("name", "x", "");
  int* i = set.Int("count", 20, "");
  int64_t* l = set.Int64("offset", -1, "");
  bool* b = set.Bool("auth", true, "");
  EXPECT_FALSE(set.Parse({"-name", "y", "-count=0x10", "-offset", "5", "-auth=false"}));
  EXPECT_EQ(*s, "y");
  EXPECT_EQ(*i, 16);
  EXPECT_EQ(*l, 5);
  EXPECT_FALSE(*b);
  // Defaults are kept in text form; current values are read through the option.
  const cli::Flag* f = set.Lookup("count");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->def_value, "20");
  EXPECT_EQ(f->Value(), "16");
  EXPECT_EQ(set.Lookup("auth")->def_value, "true");
  EXPECT_EQ(set.Lookup("nothing"), nullptr);
  EXPECT_EQ(set.Set("count", "x").Message(), "parse error");
  EXPECT_EQ(*i, 16);
}

TEST(FlagSet, DefaultUsageListsOptionsInNameOrder) {
  cli::FlagSet set("prog");
  Capture out;
  set.SetOutput(out.Fd());
  set.Bool("v", false, "verbose");
  set.String("s", "dflt", "a `path` to use");
  set.Int64("count", 0, "how many");
  set.Bool("on", true, "two\nlines");
  EXPECT_TRUE(cli::IsErrHelp(set.Parse({"-h"})));
  EXPECT_EQ(out.Text(),
            "Usage of prog:\n"
            "  -count int\n"
            "    \thow many\n"
            "  -on\n"
            "    \ttwo\n"
            "    \tlines (default true)\n"
            "  -s path\n"
            "    \ta path to use (default \"dflt\")\n"
            "  -v\tverbose\n");
}

TEST(ParseInteger, Forms) {
  struct {
    const char* text;
    int bits;
    const char* error;
    int64_t value;
  } cases[] = {
      {"0", 64, "", 0},
      {"+42", 64, "", 42},
      {"-0x10", 64, "", -16},
      {"0X1f", 64, "", 31},
      {"0o17", 64, "", 15},
      {"017", 64, "", 15},
      {"0b11", 64, "", 3},
      {"0_7", 64, "", 7},
      {"0x_1f", 64, "", 31},
      {"1_000_000", 64, "", 1000000},
      {"-9223372036854775808", 64, "", INT64_MIN},
      {"2147483647", 32, "", 2147483647},
      {"-2147483648", 32, "", -2147483648LL},
      {"", 64, "parse error", 0},
      {"-", 64, "parse error", 0},
      {"0x", 64, "parse error", 0},
      {"08", 64, "parse error", 0},
      {"1.5", 64, "parse error", 0},
      {" 1", 64, "parse error", 0},
      {"_1", 64, "parse error", 0},
      {"1__0", 64, "parse error", 0},
      {"1_", 64, "parse error", 0},
      {"9223372036854775808", 64, "value out of range", 0},
      {"2147483648", 32, "value out of range", 0},
      {"-2147483649", 32, "value out of range", 0},
      // An overflow is reported before a bad character further on.
      {"99999999999999999999x", 64, "value out of range", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = -12345;
    util::Error err = cli::ParseInteger(c.text, c.bits, v);
    EXPECT_EQ(err.Message(), c.error);
    if (!err) {
      EXPECT_EQ(v, c.value);
    }
  }
}

}  // namespace
