/*
 * Checks the string helpers for strict decimal parsing, trimming and ASCII case folding. The parse
 * and trim tests feed each table row to all the related functions, so a row also shows where they
 * differ. No state passes from one test to the next.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(Strings, CheckedDecimalParse) {
  static const struct {
    // A std::string can hold the NUL in the last row: its two bytes must be refused, not read as
    // "5".
    std::string in;
    // Any sign is refused here, even in "+5" and "-0", yet the limit is still INT64_MAX.
    std::optional<int64_t> unsigned_want;  // ParseDecimal64; nullopt = refused
    std::optional<int64_t> signed_want;    // ParseSignedDecimal64
  } cases[] = {
      {"0", 0, 0},
      {"007", 7, 7},
      {"1234567", 1234567, 1234567},
      {"9223372036854775807", INT64_MAX, INT64_MAX},        // 2^63-1
      {"9223372036854775808", std::nullopt, std::nullopt},  // 2^63
      {"-9223372036854775808", std::nullopt, INT64_MIN},    // -2^63
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},  // 2^64 does not wrap
      {"99999999999999999999999", std::nullopt, std::nullopt},
      {"+5", std::nullopt, 5},
      {"-5", std::nullopt, -5},
      {"-0", std::nullopt, 0},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {"--5", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"5x", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1_000", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"\xd9\xa3", std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT THREE
      {std::string("5\0", 2), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // No row spells 42, so a write on refusal would show.
    int64_t got = 42;
    const bool ok = util::ParseDecimal64(c.in, got);
    EXPECT_EQ(ok ? std::optional<int64_t>(got) : std::nullopt, c.unsigned_want) << "unsigned [" << c.in << "]";
    if (!ok) {
      EXPECT_EQ(got, 42) << "a refused text leaves the output as it was: [" << c.in << "]";
    }
    // Without this reset, a signed parse that returned true but wrote nothing could pass on the
    // value left by the first call.
    got = 42;
    const bool sok = util::ParseSignedDecimal64(c.in, got);
    EXPECT_EQ(sok ? std::optional<int64_t>(got) : std::nullopt, c.signed_want) << "signed [" << c.in << "]";
  }
}

TEST(Strings, TrimTakesOnlyTheGivenCharactersAtTheEnds) {
  static const struct {
    std::string in;
    // The set of characters to strip, in any order: kBlanks leaves "\r\n" in place, kSpaces takes
    // it.
    std::string_view chars;
    std::string left, right, both;
  } cases[] = {
      {" \t a b \t ", util::kBlanks, "a b \t ", " \t a b", "a b"},
      {"\r\nvalue\r\n", util::kBlanks, "\r\nvalue\r\n", "\r\nvalue\r\n", "\r\nvalue\r\n"},
      {"\v\f x \r\n", util::kSpaces, "x \r\n", "\v\f x", "x"},
      {"   ", util::kBlanks, "", "", ""},
      {"", util::kSpaces, "", "", ""},
      {"\xc2\xa0x\xc2\xa0", util::kSpaces, "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::TrimLeft(c.in, c.chars), c.left) << c.in;
    EXPECT_EQ(util::TrimRight(c.in, c.chars), c.right) << c.in;
    EXPECT_EQ(util::Trim(c.in, c.chars), c.both) << c.in;
  }
}

TEST(Strings, AsciiCaseFoldsLettersOnly) {
  // The characters @ [ ` { sit just outside the letter ranges, so a range one too wide would
  // change them.
  EXPECT_EQ(util::LowerAscii("Content-Length: ABC xyz 09 [@`{]"), "content-length: abc xyz 09 [@`{]");
  // UTF-8 bytes stay: "ÉTÉ" is not folded.
  EXPECT_EQ(util::LowerAscii("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
  EXPECT_TRUE(util::EqualFoldAscii("Content-LENGTH", "content-length"));
  EXPECT_TRUE(util::EqualFoldAscii("", ""));
  EXPECT_FALSE(util::EqualFoldAscii("content-length", "content-lengths"));
  EXPECT_FALSE(util::EqualFoldAscii("@", "`"));  // one below 'A', one below 'a'
  // The last bytes, a9 and 89, differ by 0x20 just as ASCII cases do, but are not letters.
  EXPECT_FALSE(util::EqualFoldAscii("\xc3\xa9", "\xc3\x89"));
}

}  // namespace
