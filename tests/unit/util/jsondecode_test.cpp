/*
 * Tests the JSON reader in util::json at two levels. Unmarshal fills a record through its
 * JsonFields method, which hands each key and the matching member to a callable supplied by the
 * decoder; Parse and ParseFirst build a generic Value instead. The record tests cover key
 * matching, null and type errors, with messages compared word for word. The parser tests cover
 * what may follow a value, the nesting limit and repeated keys.
 */
#include "util/jsondecode.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Has no kJsonName, so a type error calls it "object", as in the expected message for First.
struct Item {
  std::string key;
  int64_t size = 0;
  // Links each JSON key to the member that receives it. The member is passed by reference so that
  // the decoder can write into it.
  template <class F>
  void JsonFields(F&& field) {
    field("Key", key);
    field("Size", size);
  }
};

// A reply shaped like the service's: envelope fields, a nested list of
// records, a list of texts.
struct Reply {
  // Opens the field path in error messages, as in Reply.RetCode or, for a nested record,
  // Reply.Archives.Size.
  static constexpr const char* kJsonName = "Reply";
  int ret_code = 0;
  std::string message;
  bool done = false;
  uint32_t count = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::vector<Item> archives;
  Item first;
  template <class F>
  void JsonFields(F&& field) {
    field("RetCode", ret_code);
    field("Message", message);
    field("Done", done);
    field("Count", count);
    field("Ratio", ratio);
    field("Tags", tags);
    field("Archives", archives);
    field("First", first);
  }
};

TEST(JsonDecode, NestedRecordsAndLists) {
  Reply r;
  // Unknown, with its nested list and null, matches no field and must be skipped without an error.
  // The second Size is 2^53 + 1, the first whole number a double cannot hold: it would come back
  // as 9007199254740992.
  util::Error err = util::json::Unmarshal(
      R"({"RetCode":-3,"Message":"m\u00e9\n","Done":true,"Count":7,"Ratio":0.5,
          "Tags":["a","b"],"Archives":[{"Key":"k1","Size":5},{"Key":"k2","Size":9007199254740993}],
          "First":{"Key":"f"},"Unknown":{"deep":[1,{"x":null}]}})",
      r);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.ret_code, -3);
  EXPECT_EQ(r.message, "m\xC3\xA9\n");
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.count, 7u);
  EXPECT_EQ(r.ratio, 0.5);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(r.archives.size(), 2u);
  EXPECT_EQ(r.archives[0].key, "k1");
  EXPECT_EQ(r.archives[0].size, 5);
  // Integers are exact, not squeezed through a double.
  EXPECT_EQ(r.archives[1].size, 9007199254740993);
  EXPECT_EQ(r.first.key, "f");
}

// Two fields whose names differ only in case.
struct Cased {
  std::string lower;
  std::string upper;
  template <class F>
  void JsonFields(F&& field) {
    // The order of these two calls is part of the test: the document key "Key" equals neither name
    // exactly and goes to the field named first.
    field("key", lower);
    field("KEY", upper);
  }
};

TEST(JsonDecode, KeyMatching) {
  struct {
    const char* doc;
    const char* lower;
    const char* upper;
  } cases[] = {
      {R"({"KEY":"1"})", "", "1"},  // exact match wins over the folded one
      {R"({"key":"1"})", "1", ""},
      {R"({"Key":"1"})", "1", ""},  // folded: the first field in order
      {"{\"\xE2\x84\xAA"
       "ey\":\"1\"}",
       "1", ""},                              // KELVIN SIGN folds to K
      {R"({"key":"1","Key":"2"})", "2", ""},  // document order: the later key wins
      {R"({"Key":"2","key":"1"})", "1", ""},
      {R"({"kei":"1"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // A new record for each case, so that an empty string means the field was not written.
    Cased v;
    ASSERT_FALSE(util::json::Unmarshal(c.doc, v));
    EXPECT_EQ(v.lower, c.lower);
    EXPECT_EQ(v.upper, c.upper);
  }
}

TEST(JsonDecode, NullKeepsValuesAndEmptiesLists) {
  Reply r;
  // Values other than the defaults, so that a field left alone can be told from one reset to 0 or
  // to an empty text.
  r.ret_code = 5;
  r.message = "kept";
  r.tags = {"x"};
  ASSERT_FALSE(util::json::Unmarshal(R"({"RetCode":null,"Message":null,"Tags":null})", r));
  EXPECT_EQ(r.ret_code, 5);
  EXPECT_EQ(r.message, "kept");
  EXPECT_TRUE(r.tags.empty());
  // A null document changes nothing and is no error.
  ASSERT_FALSE(util::json::Unmarshal("null", r));
  EXPECT_EQ(r.ret_code, 5);
}

// An int field takes only whole numbers written plainly and within range: 1e2 is refused although
// it equals 100, and 3000000000 is above the limit of 2147483647. The message quotes the number
// when the target is an integer, but not when it is a string. For a wrong list element it names
// the element type, for a wrong list the type []string.
TEST(JsonDecode, TypeMismatches) {
  struct {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"({"RetCode":"0"})", "json: cannot unmarshal string into field Reply.RetCode of type int"},
      {R"({"RetCode":1.5})", "json: cannot unmarshal number 1.5 into field Reply.RetCode of type int"},
      {R"({"RetCode":1e2})", "json: cannot unmarshal number 1e2 into field Reply.RetCode of type int"},
      {R"({"RetCode":3000000000})", "json: cannot unmarshal number 3000000000 into field Reply.RetCode of type int"},
      {R"({"Count":-1})", "json: cannot unmarshal number -1 into field Reply.Count of type uint"},
      {R"({"Message":5})", "json: cannot unmarshal number into field Reply.Message of type string"},
      {R"({"Done":"true"})", "json: cannot unmarshal string into field Reply.Done of type bool"},
      {R"({"Tags":"a"})", "json: cannot unmarshal string into field Reply.Tags of type []string"},
      {R"({"Tags":[1]})", "json: cannot unmarshal number into field Reply.Tags of type string"},
      {R"({"First":[]})", "json: cannot unmarshal array into field Reply.First of type object"},
      {R"({"Archives":[{"Size":"5"}]})", "json: cannot unmarshal string into field Reply.Archives.Size of type int64"},
      {R"([1])", "json: cannot unmarshal array into value of type Reply"},
      {R"("x")", "json: cannot unmarshal string into value of type Reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Reply r;
    EXPECT_EQ(util::json::Unmarshal(c.doc, r).Message(), c.error);
  }
}

TEST(JsonDecode, GoesOnAfterATypeErrorAndReportsTheFirst) {
  Reply r;
  // Two fields have the wrong type, RetCode and Done, with a good one between them: Message shows
  // that decoding went on, and the error still names RetCode.
  util::Error err = util::json::Unmarshal(R"({"RetCode":"x","Message":"still read","Done":1})", r);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal string into field Reply.RetCode of type int");
  EXPECT_EQ(r.message, "still read");
}

// Parse accepts nothing but white space after the value, while ParseFirst stops at its end and
// ignores the rest. A value that is itself broken or absent fails in both.
TEST(JsonParse, WholeTextOrFirstValue) {
  struct {
    const char* text;
    bool whole_ok;
    bool first_ok;
  } cases[] = {
      {R"( {"a":1} )", true, true},
      {R"({"a":1} trailing text)", false, true},
      {R"({"a":1}{"b":2})", false, true},
      {"", false, false},
      {"   ", false, false},
      {R"({"a":1)", false, false},
      {R"({"a":01})", false, false},
      {R"({'a':1})", false, false},
      {R"({"a":1,})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    util::json::Value v;
    util::Error whole = util::json::Parse(c.text, v);
    EXPECT_EQ(!whole, c.whole_ok) << whole.Message();
    util::Error first = util::json::ParseFirst(c.text, v);
    EXPECT_EQ(!first, c.first_ok) << first.Message();
    if (first) {
      EXPECT_FALSE(first.Message().empty());
    }
  }
}

TEST(JsonParse, DepthIsBounded) {
  util::json::Value v;
  // Nested arrays exactly as deep as the limit still parse; the text further down has one more
  // level and must fail.
  std::string ok(util::json::kMaxDepth, '[');
  ok += std::string(util::json::kMaxDepth, ']');
  EXPECT_FALSE(util::json::Parse(ok, v));
  std::string deep(util::json::kMaxDepth + 1, '[');
  deep += std::string(util::json::kMaxDepth + 1, ']');
  EXPECT_EQ(util::json::Parse(deep, v).Message(), "exceeded max depth");
}

TEST(JsonParse, KeepsDuplicateMembersInOrder) {
  util::json::Value v;
  ASSERT_FALSE(util::json::Parse(R"({"b":1,"a":2,"b":3})", v));
  // Three entries, not two: a repeated key does not replace the earlier one, so the second "b" is
  // found at index 2 with its own value.
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].first, "b");
  EXPECT_EQ(v.members[1].first, "a");
  EXPECT_EQ(v.members[2].second.u, 3u);
}

}  // namespace
