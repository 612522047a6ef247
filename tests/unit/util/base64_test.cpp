#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Base64EncodeTest, BothAlphabetsPadded) {
  struct {
    std::string in, std, url;
  } cases[] = {
      {"", "", ""},
      {"k", "aw==", "aw=="},
      {"kk", "a2s=", "a2s="},
      {"kkk", "a2tr", "a2tr"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},  // the two alphabets differ only in their last two letters
      {"\xff|\0|"s, "/3wAfA==", "_3wAfA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::Base64Std(c.in), c.std);
    EXPECT_EQ(util::Base64Url(c.in), c.url);
  }
}

TEST(Base64DecodeTest, StandardPaddedForm) {
  struct {
    const char* in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, ""},
      {"aw==", true, "k"},
      {"a2s=", true, "kk"},
      {"a2tr", true, "kkk"},
      {"/3wAfA==", true, "\xff|\0|"s},
      {"a2tr\r\na2s=\n", true, "kkkkk"},  // line breaks are skipped
      {"aw", false, ""},                  // padding is required
      {"aw=", false, ""},
      {"a===", false, ""},
      {"aw==a2s=", false, ""},  // nothing after the padding
      {"a=w=", false, ""},
      {"-_8=", false, ""},  // URL-safe alphabet is not this one
      {"a2t r", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    util::Error err = util::Base64StdDecode(c.in, out);
    EXPECT_EQ(!err, c.ok) << c.in << ": " << err.Message();
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

}  // namespace
