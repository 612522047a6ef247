// Content hash, signatures, URL decoding and byte ranges of the emulator.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "codec.h"
#include "etag.h"
#include "service.h"
#include "util/base64.h"
#include "util/strings.h"

namespace emu {
namespace {

// Checks the protocol's building blocks by direct calls, with no server or store: content tags,
// digests, JSON strings, random ids, URL decoding, request signatures, byte ranges and the split
// of a request into vault and archive. Most tests walk a table of inputs and wanted results.
// Wanted values are fixed strings or are put together here from simpler functions, so a tag or
// signature is compared with a second way of computing it. The two authorization forms share a
// fixture with fixed accounts and a fixed clock.
std::string EtagOf(const std::string& content, size_t piece) {
  EtagBuilder b;
  // The last piece is cut to what is left: 10 bytes in pieces of 4 go in as 4, 4 and 2. Empty
  // content makes no Update call at all.
  for (size_t off = 0; off < content.size(); off += piece)
    b.Update(content.data() + off, std::min(piece, content.size() - off));
  return b.Finish();
}

// Puts a tag together by hand: the block count in four bytes, lowest byte first, then a 20-byte
// digest, all in base64url. Two blocks begin with the bytes 2, 0, 0, 0, and the 24 bytes in total
// encode to 32 characters without padding.
std::string ExpectedEtag(uint32_t blocks, const std::string& digest) {
  std::string raw(4, '\0');
  for (int i = 0; i < 4; ++i) raw[i] = static_cast<char>((blocks >> (8 * i)) & 0xff);
  raw += digest;
  return util::Base64Url(raw);
}

TEST(Etag, KnownValuesAndBlockBoundaries) {
  const std::string block(kBlockSize, 'x');
  const std::string block_digest = Sha1Raw(block);
  // One full block is hashed, and its digest is hashed again. One byte more makes two blocks,
  // whose digests are joined in order before the second hash.
  static const struct {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"empty", "", "AAAAANo5o-5ea0sNMlW_75VgGJCv2AcJ"},
      {"abc", "abc", "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid"},
      // Exactly one block takes the two-level digest.
      {"one block", block, ExpectedEtag(1, Sha1Raw(block_digest))},
      {"block and one byte", block + "y", ExpectedEtag(2, Sha1Raw(block_digest + Sha1Raw("y")))},
  };
  for (const auto& c : cases) {
    // The value must not depend on how the body arrives.
    for (size_t piece : {size_t{1} << 20, size_t{4093}, c.content.size() + 1}) {
      if (c.content.size() > 1000 && piece == 1) continue;
      // A piece of size plus one sends the whole content in a single call and is still above zero
      // for empty content, which keeps the loop in EtagOf moving.
      EXPECT_EQ(EtagOf(c.content, piece), c.want) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(Etag, BlockDigestsRebuildTheValue) {
  // Two full blocks and a tail of 5 bytes; the tail counts as a block of its own, which makes
  // three digests.
  std::string content(kBlockSize * 2 + 5, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  EtagBuilder b;
  b.Update(content.data(), content.size());
  std::string whole = b.Finish();
  ASSERT_EQ(b.BlockDigests().size(), 3u);
  // The total size and the block digests are enough to get the same tag, without the content being
  // read again.
  EXPECT_EQ(EtagBuilder::FromBlocks(static_cast<int64_t>(content.size()), b.BlockDigests()), whole);
}

// HMAC-SHA1 against the test vectors of RFC 2202 (short key, text longer
// than a block, key longer than a block) and SHA-1 of "abc".
TEST(Digests, KnownValues) {
  // The 80-byte key is longer than SHA-1's 64-byte block, so HMAC replaces it by its hash; the
  // last row covers an empty key with an empty text.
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
  // The length 6 is passed for the last string because the constructor without it would stop at
  // the NUL and keep only "nul".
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
  // Four threads make 900 ids each, 3600 in all, and their batches overlap in time.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 300; ++i) {
        mine.push_back(NewSessionId());
        mine.push_back(RandomHex(16));
        mine.push_back(RandomHex(8));
      }
      // Each thread collects its ids on its own and takes the lock only to hand them over, so the
      // lock does not put the id calls in turn.
      std::lock_guard<std::mutex> lock(mu);
      made += mine.size();
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  // The set drops duplicates, so a single repeated id would leave it smaller than the count.
  EXPECT_EQ(seen.size(), made);
  for (const auto& id : seen) {
    // The length tells the kinds apart: 36 characters with dashes for a session id, and two hex
    // digits per byte for RandomHex, so 32 for 16 bytes and 16 for 8.
    const bool session = id.size() == 36;
    ASSERT_TRUE(session || id.size() == 32 || id.size() == 16) << id;
    for (size_t i = 0; i < id.size(); ++i) {
      if (session && (i == 8 || i == 13 || i == 18 || i == 23)) EXPECT_EQ(id[i], '-') << id;
      else EXPECT_TRUE(util::HexValue(id[i]) >= 0 && !(id[i] >= 'A' && id[i] <= 'F')) << id;
    }
  }
}

TEST(Decode, PathAndQuery) {
  // In a path "+" stays a plus sign, while the query below turns it into a space.
  EXPECT_EQ(PercentDecodePath("/dir/a%20b%3F%23+c%C3%A9"), "/dir/a b?#+c\xC3\xA9");
  // An escape that is cut short or has a non-hex digit makes the whole path fail; it is not passed
  // through as text.
  for (const char* bad : {"/a%", "/a%4", "/a%zz"}) EXPECT_FALSE(PercentDecodePath(bad)) << bad;

  // The empty item between "&&" is skipped, a name without "=" gets an empty value, and the order
  // of the parameters is kept.
  auto q = ParseQuery("list=&Marker=a+b%2Fc&Limit=10&flag&&Prefix=");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (QueryParams{{"list", ""}, {"Marker", "a b/c"}, {"Limit", "10"}, {"flag", ""}, {"Prefix", ""}}));
  EXPECT_FALSE(ParseQuery("a=%G1"));
}

class ProxyAuth : public ::testing::Test {
 protected:
  Accounts accounts_{std::vector<Account>{{"pub", "secret"}, {"other", "other-secret"}}};
  // The time is passed to VerifyProxy, so the expiry cases give the same result whenever the test
  // runs.
  const int64_t now_ = 1700000000;

  // The signed text has five fields joined by newlines: method, an empty one, content type,
  // another empty one, and the resource. A GET of "/v/a" with no type signs "GET\n\n\n\n/v/a".
  static std::string Sign(const std::string& key, const std::string& method, const std::string& ctype,
                          const std::string& resource) {
    return ProxySignature(key, method + "\n\n" + ctype + "\n\n" + resource);
  }
  AuthResult HeaderForm(const std::string& method, const std::string& ctype, const std::string& resource,
                        const std::string& auth) {
    HeaderList h = {{"authorization", auth}};
    // An empty content type sends no header at all, which has to verify like a type signed as
    // empty.
    if (!ctype.empty()) h.emplace_back("content-type", ctype);
    return VerifyProxy(accounts_, method, h, {}, resource, false, now_);
  }
};

TEST_F(ProxyAuth, HeaderFormChecksEverySignedPart) {
  const std::string good = "Quorix pub:" + Sign("secret", "PUT", "text/plain", "/v/a b/c.txt");
  // A 20-byte HMAC-SHA1 takes 28 characters in padded base64.
  EXPECT_EQ(good.size(), std::string("Quorix pub:").size() + 28);
  AuthResult ok = HeaderForm("PUT", "text/plain", "/v/a b/c.txt", good);
  EXPECT_TRUE(ok.ok) << ok.message;
  EXPECT_EQ(ok.public_key, "pub");

  // Each row departs from the good request in one respect, so a refusal shows that this very part
  // is checked. "/v/a b/c.tx" lacks only the last letter of the signed resource.
  static const struct {
    const char* name;
    std::string method, ctype, resource, auth;
  } refused[] = {
      {"other method", "POST", "text/plain", "/v/a b/c.txt", good},
      {"other content type", "PUT", "", "/v/a b/c.txt", good},
      {"other archive", "PUT", "text/plain", "/v/a b/c.tx", good},
      {"other vault", "PUT", "text/plain", "/w/a b/c.txt", good},
      {"other account's key", "PUT", "text/plain", "/v/a b/c.txt",
       "Quorix pub:" + Sign("other-secret", "PUT", "text/plain", "/v/a b/c.txt")},
      {"unknown public key", "PUT", "text/plain", "/v/a b/c.txt",
       "Quorix nobody:" + Sign("secret", "PUT", "text/plain", "/v/a b/c.txt")},
      {"wrong scheme", "PUT", "text/plain", "/v/a b/c.txt",
       "Basic pub:" + Sign("secret", "PUT", "text/plain", "/v/a b/c.txt")},
      {"no colon", "PUT", "text/plain", "/v/a b/c.txt", "Quorix pub"},
  };
  for (const auto& c : refused) {
    AuthResult r = HeaderForm(c.method, c.ctype, c.resource, c.auth);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_FALSE(r.message.empty()) << c.name;
  }
}

TEST_F(ProxyAuth, QueryFormOnlyForDownloadsAndUntilExpiry) {
  // One signature serves every row: the expiry time is not part of the signed text.
  const std::string sig = Sign("secret", "GET", "", "/v/a");
  auto query = [&](const std::string& expires) {
    QueryParams q = {{"QuorixPublicKey", "pub"}, {"Signature", sig}};
    if (!expires.empty()) q.emplace_back("Expires", expires);
    return q;
  };
  // The clock stands at 1700000000, so an expiry of that same second still passes and 1699999999
  // does not. The allowed column is handed to VerifyProxy and switches the query form on or off.
  static const struct {
    const char* name;
    std::string expires;
    bool allowed;
    bool want;
  } cases[] = {
      {"no expiry", "", true, true},
      {"expires later", "1700000100", true, true},
      {"expires this second", "1700000000", true, true},
      {"expired", "1699999999", true, false},
      {"expiry not a number", "soon", true, false},
      {"query form not allowed", "", false, false},
  };
  for (const auto& c : cases) {
    AuthResult r = VerifyProxy(accounts_, "GET", {}, query(c.expires), "/v/a", c.allowed, now_);
    EXPECT_EQ(r.ok, c.want) << c.name << ": " << r.message;
  }
  EXPECT_FALSE(VerifyProxy(accounts_, "GET", {}, {}, "/v/a", true, now_).ok) << "unsigned";
}

TEST(GatewayAuth, SortedParametersThenPrivateKey) {
  // The parameters are given unsorted. The signature has to sort them by name, join names and
  // values without separators and put the private key last.
  QueryParams q = {{"Offset", "0"}, {"Action", "DescribeVault"}, {"Limit", "20"}, {"PublicKey", "pk"}, {"a", "z"},
                   {"Zed", "y"}};
  // Names in byte order: upper case before lower case.
  std::string digest = Sha1Raw("ActionDescribeVaultLimit20Offset0PublicKeypkZedyazsk");
  std::string want = util::HexLower(digest);
  EXPECT_EQ(GatewaySignature(q, "sk"), want);

  Accounts accounts(std::vector<Account>{{"pk", "sk"}});
  // The signature now sits among the parameters it signs, so verification has to leave it out when
  // it computes the text again.
  q.emplace_back("Signature", want);
  EXPECT_TRUE(VerifyGateway(accounts, q).ok);
  // The first digit is swapped for another valid one, so the length and form stay right and only
  // the value is wrong.
  q.back().second[0] = q.back().second[0] == '0' ? '1' : '0';
  EXPECT_FALSE(VerifyGateway(accounts, q).ok);
  EXPECT_FALSE(VerifyGateway(accounts, {{"Action", "DescribeVault"}, {"PublicKey", "pk"}}).ok);
}

TEST(Range, ResolvedAgainstTheSize) {
  // Both ends are inclusive. For 5 bytes "bytes=-2" means the last two, offsets 3 to 4, and
  // "bytes=-10" asks for more than there is and gets everything from 0.
  static const struct {
    const char* header;
    int64_t size;
    int64_t first, last;  // -1: refused
  } cases[] = {
      {"bytes=0-4194303", 4194305, 0, 4194303},
      {"bytes=4194304-4194304", 4194305, 4194304, 4194304},
      {"bytes=2-100", 5, 2, 4},  // clamped to the end
      {"bytes=2-", 5, 2, 4},
      {"bytes=-2", 5, 3, 4},
      {"bytes=-10", 5, 0, 4},
      {"bytes=5-6", 5, -1, -1},  // starts past the end
      {"bytes=0-0", 0, -1, -1},
      {"bytes=3-1", 5, -1, -1},
      {"bytes=0-1,3-4", 5, -1, -1},
      {"items=0-1", 5, -1, -1},
      {"bytes=a-b", 5, -1, -1},
      {"bytes=-0", 5, -1, -1},
  };
  for (const auto& c : cases) {
    RangeSpec r = ParseRange(c.header, c.size);
    // A refused row is judged by its error text alone; the offsets in the result are not looked
    // at.
    if (c.first < 0) {
      EXPECT_FALSE(r.error.empty()) << c.header;
    } else {
      EXPECT_TRUE(r.error.empty()) << c.header << ": " << r.error;
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(ProxyTarget, VaultFromHostAndDecodedArchive) {
  // The vault is the host up to its first dot, in lower case and without the port. The archive is
  // the path without its leading slash, decoded, so "%3F" ends up as a "?" inside the name.
  static const struct {
    const char* host;
    const char* path;
    const char* vault;
    const char* archive;
  } cases[] = {
      {"myvault.0.1:9381", "/a%20b/c%3F.txt", "myvault", "a b/c?.txt"},
      {"myvault.local", "/x", "myvault", "x"},
      {"MyVault.local:80", "/", "myvault", ""},
      {"solo", "/x", "solo", "x"},
      {"", "/x", "", "x"},
  };
  for (const auto& c : cases) {
    Request req;
    req.host = c.host;
    req.path = c.path;
    ProxyTarget t = ParseProxyTarget(req);
    // An empty host and a bare "/" also parse as ok and just give an empty vault or archive.
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.vault, c.vault) << c.host;
    EXPECT_EQ(t.archive, c.archive) << c.path;
  }
}

}  // namespace
}  // namespace emu
