// The stored form of resume records: byte-exact JSON, the base64 key, and
// reading back with the program's JSON rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/mdownload_record_ops.h"
#include "state/mput_record_ops.h"

namespace state {
namespace {

using namespace std::string_literals;

// Stored records are looked up by this exact string, so a change to the separator or the order of
// parts would leave existing records unfindable. In the shared-key check both calls yield a|b|c|d.
// The s suffix in the last check keeps the bytes after the NUL, which a plain literal converted to
// a string would lose.
TEST(RecordKeyTest, KeysJoinThePartsWithBars) {
  EXPECT_EQ(MputRecordMgr::MputRecordKey("photos", "2019/a.jpg", "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid"),
            "photos|2019/a.jpg|AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid");
  // The local path goes in exactly as typed: no cleaning, no case folding.
  EXPECT_EQ(MdownloadRecordMgr::MdownloadRecordKey("v", "a", "C:\\dl\\.\\X.bin"), "v|a|C:\\dl\\.\\X.bin");
  // Bars inside the parts are not escaped, so such transfers can share a key.
  EXPECT_EQ(MdownloadRecordMgr::MdownloadRecordKey("a|b", "c", "d"),
            MdownloadRecordMgr::MdownloadRecordKey("a", "b|c", "d"));
  // Raw bytes survive, NUL included.
  EXPECT_EQ(MputRecordMgr::MputRecordKey("v\0x"s, "a", "e"), "v\0x|a|e"s);
}

TEST(RecordEncodeTest, MputRecordIsByteExact) {
  struct {
    const char* name;
    // Braces fill the record by position: upload id, vault, archive, etags, key. Swapping two
    // string members of the struct would still compile but shift these values.
    MputUploadRecord rec;
    std::string want;
  } cases[] = {
      {"full",
       {"u-1", "photos", "2019/a.jpg", {"e1", "", "e3"}, "photos|2019/a.jpg|AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid"},
       R"({"UploadId":"u-1","Vault":"photos","Archive":"2019/a.jpg","Etags":["e1","","e3"],)"
       R"("Recordkey":"cGhvdG9zfDIwMTkvYS5qcGd8QVFBQUFLbVpQalpIQm9GcXVqNGxjWGhRd215YzBOaWQ="})"},
      {"empty list is null",
       {"", "v", "a", {}, "v|a|e"},
       R"({"UploadId":"","Vault":"v","Archive":"a","Etags":null,"Recordkey":"dnxhfGU="})"},
      {"escapes",
       {"id", "v", "a<b>&\"c\\d\n\r\t\b\f\x01\x1f\x7f", {"x"}, "\xff|\0|"s},
       R"({"UploadId":"id","Vault":"v","Archive":"a\u003cb\u003e\u0026\"c\\d\n\r\t\b\f\u0001\u001f)"
       "\x7f"
       R"(","Etags":["x"],"Recordkey":"/3wAfA=="})"},
      {"unicode",
       {"", "caf\xc3\xa9", "\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80", {}, "k"},
       R"({"UploadId":"","Vault":"caf)"
       "\xc3\xa9"
       R"(","Archive":"\u2028\u2029)"
       "\xf0\x9f\x98\x80"
       R"(","Etags":null,"Recordkey":"aw=="})"},
      {"invalid utf-8 becomes U+FFFD per byte",
       // lone continuation, overlong "/", surrogate half, truncated sequence
       {"", "\x80", "\xc0\xaf|\xed\xa0\x80|\xe2\x82", {}, "k"},
       R"({"UploadId":"","Vault":"\ufffd","Archive":"\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd",)"
       R"("Etags":null,"Recordkey":"aw=="})"},
  };
  for (const auto& c : cases) {
    // Comparing whole strings also pins the order of the keys and the absence of spaces.
    EXPECT_EQ(EncodeMputRecord(c.rec), c.want) << c.name;
  }
}

TEST(RecordEncodeTest, DownloadRecordIsByteExact) {
  // INT64_MAX must keep all its digits: passed through a double it would round to
  // 9223372036854775808. The key has 15 bytes, so its base64 is 20 characters with no padding.
  EXPECT_EQ(EncodeMdownloadRecord({"v", "a", {0, 1, 0, 3, -1, INT64_MAX}, "v|a|C:\\dl\\x.bin"}),
            R"({"Vault":"v","Archive":"a","BlockList":[0,1,0,3,-1,9223372036854775807],)"
            R"("Recordkey":"dnxhfEM6XGRsXHguYmlu"})");
  EXPECT_EQ(EncodeMdownloadRecord({"v", "a", {}, "v|a|e"}),
            R"({"Vault":"v","Archive":"a","BlockList":null,"Recordkey":"dnxhfGU="})");
}

TEST(RecordDecodeTest, RoundTripsEveryField) {
  // The byte 0xff sits in both archive and key. The archive is stored as JSON text and comes back
  // changed, while the key travels as base64 and returns intact, NUL included.
  const MputUploadRecord up{"u", "v\n<", "\xff", {"a", "", "c"}, "\xff|\0|"s};
  MputUploadRecord got_up;
  // An error tests as true, so ASSERT_FALSE demands success and ends the test before fields that
  // were never filled are compared.
  ASSERT_FALSE(DecodeMputRecord(EncodeMputRecord(up), got_up));
  EXPECT_EQ(got_up.upload_id, "u");
  EXPECT_EQ(got_up.vault, "v\n<");
  EXPECT_EQ(got_up.archive, "\xef\xbf\xbd");  // the invalid byte was stored as U+FFFD
  EXPECT_EQ(got_up.etags, up.etags);
  EXPECT_EQ(got_up.recordkey, up.recordkey);

  // INT64_MIN is the edge case for parsing: its magnitude is one more than INT64_MAX, so reading
  // the digits as a positive int64_t and then negating would overflow.
  const MdownloadRecord down{"v", "a", {0, 1, 2, INT64_MIN}, "v|a|p"};
  MdownloadRecord got_down;
  ASSERT_FALSE(DecodeMdownloadRecord(EncodeMdownloadRecord(down), got_down));
  EXPECT_EQ(got_down.block_list, down.block_list);
  EXPECT_EQ(got_down.recordkey, down.recordkey);
}

// Decoding merges into the record it is given instead of resetting it. The store tests show the
// effect: a stored vault V-old replaces the new one, while an archive missing from the stored
// value keeps the new text.
TEST(RecordDecodeTest, FollowsTheProgramsJsonRules) {
  struct {
    const char* name;
    const char* json;
    MputUploadRecord want;  // decoded over {"old-id","old-v","old-a",{"old"},"old-k"}
  } cases[] = {
      {"empty list from null", R"({"Etags":null})", {"old-id", "old-v", "old-a", {}, "old-k"}},
      {"empty list from []", R"({"Etags":[]})", {"old-id", "old-v", "old-a", {}, "old-k"}},
      {"absent keys keep the old values", R"({})", {"old-id", "old-v", "old-a", {"old"}, "old-k"}},
      {"keys without regard to case, unknown keys ignored",
       R"({"uploadid":"U","VAULT":"V","archive":"A","eTaGs":["x"],"RECORDKEY":"aw==","Size":12,"x":{"y":[1]}})",
       {"U", "V", "A", {"x"}, "k"}},
      {"later key wins", R"({"Vault":"first","vault":"second"})", {"old-id", "second", "old-a", {"old"}, "old-k"}},
      {"null string keeps the old value", R"({"UploadId":null})", {"old-id", "old-v", "old-a", {"old"}, "old-k"}},
      {"null document changes nothing", "null", {"old-id", "old-v", "old-a", {"old"}, "old-k"}},
  };
  for (const auto& c : cases) {
    // Built afresh for each case, since whatever one decode left behind would otherwise show up as
    // old values in the next.
    MputUploadRecord r{"old-id", "old-v", "old-a", {"old"}, "old-k"};
    ASSERT_FALSE(DecodeMputRecord(c.json, r)) << c.name;
    EXPECT_EQ(r.upload_id, c.want.upload_id) << c.name;
    EXPECT_EQ(r.vault, c.want.vault) << c.name;
    EXPECT_EQ(r.archive, c.want.archive) << c.name;
    // Null acts differently by type: it empties a list but leaves a string as it was.
    EXPECT_EQ(r.etags, c.want.etags) << c.name;
    EXPECT_EQ(r.recordkey, c.want.recordkey) << c.name;
  }

  MdownloadRecord d{"v", "a", {9, 9}, "k"};
  ASSERT_FALSE(DecodeMdownloadRecord(R"({"blocklist":null})", d));
  EXPECT_TRUE(d.block_list.empty());
  // Refilled because the previous decode emptied the list, and the next check would then pass
  // without [] clearing anything.
  d.block_list = {9};
  ASSERT_FALSE(DecodeMdownloadRecord(R"({"BlockList":[]})", d));
  EXPECT_TRUE(d.block_list.empty());
}

TEST(RecordDecodeTest, RejectsValuesThatDoNotDecode) {
  struct {
    const char* json;
    // An empty text matches every message, so for those rows only the presence of an error is
    // checked.
    const char* want;  // start of the error text
  } mput[] = {
      {"", ""},
      {"{\"Vault\":", ""},
      {"not json", ""},
      {R"({"Vault":"v"} trailing)", ""},
      {R"([1,2])", "json: cannot unmarshal array"},
      {R"({"Etags":"e1"})", "json: cannot unmarshal string"},
      {R"({"Etags":[1]})", "json: cannot unmarshal number"},
      {R"({"UploadId":7})", "json: cannot unmarshal number"},
      {R"({"Recordkey":"not base64!"})", "illegal base64 data at input byte"},
      {R"({"Recordkey":"aw="})", "illegal base64 data at input byte"},
  };
  for (const auto& c : mput) {
    MputUploadRecord r{"id", "v", "a", {"e"}, "k"};
    util::Error err = DecodeMputRecord(c.json, r);
    ASSERT_TRUE(err) << c.json;
    // With start position 0, rfind can match only at the very beginning, giving 0 for a prefix and
    // npos otherwise.
    EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << c.json << " -> " << err.Message();
    EXPECT_EQ(r.upload_id, "id") << "a failed decode leaves the record alone: " << c.json;
    EXPECT_EQ(r.etags, std::vector<std::string>{"e"}) << c.json;
  }

  // 1e3 is refused although it equals 1000, and 9223372036854775808 is one past INT64_MAX.
  const char* download[] = {
      R"({"BlockList":[1.5]})", R"({"BlockList":[1e3]})", R"({"BlockList":[9223372036854775808]})",
      R"({"BlockList":["1"]})", R"({"BlockList":{}})",
  };
  for (const char* json : download) {
    MdownloadRecord r{"v", "a", {1}, "k"};
    EXPECT_TRUE(DecodeMdownloadRecord(json, r)) << json;
    // The old {1} must survive even when the error lies in an element inside the new list.
    EXPECT_EQ(r.block_list, std::vector<int64_t>{1}) << json;
  }
}

}  // namespace
}  // namespace state
