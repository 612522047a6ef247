// Digests, JSON strings, fresh ids and URL decoding of the emulator.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "service.h"
#include "util/strings.h"

namespace emu {
namespace {

// HMAC-SHA1 against the test vectors of RFC 2202 (short key, text longer
// than a block, key longer than a block) and SHA-1 of "abc".
TEST(Digests, KnownValues) {
  static const struct {
    std::string key, text, hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::HexLower(HmacSha1Raw(c.key, c.text)), c.hex) << c.text;
  EXPECT_EQ(util::HexLower(Sha1Raw("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Replies and records write JSON strings themselves: the text must be the
// library's for every kind of byte (quotes, controls, UTF-8, invalid bytes).
TEST(Json, StringsAsTheLibraryWritesThem) {
  for (std::string s : {std::string(""), std::string("plain/ascii name.txt"), std::string("q\"uote\\back"),
                        std::string("tab\tnl\ncr\r\x01\x7f"), std::string("caf\xc3\xa9 \xe2\x82\xac"),
                        std::string("bad \xff\xc3 end"), std::string("nul\0in", 6)}) {
    std::string ours;
    AppendJsonString(ours, s);
    EXPECT_EQ(ours, JsonText(s)) << s;
  }
}

// Ids come from batches of random bytes kept per thread: every id is fresh,
// across threads too, and has its form.
TEST(Ids, FreshAcrossThreadsAndWellFormed) {
  std::mutex mu;
  std::set<std::string> seen;
  size_t made = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 300; ++i) {
        mine.push_back(NewSessionId());
        mine.push_back(RandomHex(16));
        mine.push_back(RandomHex(8));
      }
      std::lock_guard<std::mutex> lock(mu);
      made += mine.size();
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen.size(), made);
  for (const auto& id : seen) {
    const bool session = id.size() == 36;
    ASSERT_TRUE(session || id.size() == 32 || id.size() == 16) << id;
    for (size_t i = 0; i < id.size(); ++i) {
      if (session && (i == 8 || i == 13 || i == 18 || i == 23)) EXPECT_EQ(id[i], '-') << id;
      else EXPECT_TRUE(util::HexValue(id[i]) >= 0 && !(id[i] >= 'A' && id[i] <= 'F')) << id;
    }
  }
}

TEST(Decode, PathAndQuery) {
  EXPECT_EQ(PercentDecodePath("/dir/a%20b%3F%23+c%C3%A9"), "/dir/a b?#+c\xC3\xA9");
  for (const char* bad : {"/a%", "/a%4", "/a%zz"}) EXPECT_FALSE(PercentDecodePath(bad)) << bad;

  auto q = ParseQuery("list=&Marker=a+b%2Fc&Limit=10&flag&&Prefix=");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (QueryParams{{"list", ""}, {"Marker", "a b/c"}, {"Limit", "10"}, {"flag", ""}, {"Prefix", ""}}));
  EXPECT_FALSE(ParseQuery("a=%G1"));
}

}  // namespace
}  // namespace emu
