// The sync index's records on disk: the bytes of keys and values (existing
// indexes must keep reading), the parse of a stored value, and the view.
#include "state/sync_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "unit/state/scratch.h"

namespace state {
namespace {

TEST(SyncRecordTest, KeyAndValueBytes) {
  EXPECT_EQ(SyncRecordKey("v1", "bak/a.txt"), "v1bak/a.txt");
  // Equal concatenations share one record.
  EXPECT_EQ(SyncRecordKey("ab", "c"), SyncRecordKey("a", "bc"));
  EXPECT_EQ(SyncRecordValue({"AQAAAD94aFDjh1UP2rg27X5tyIHeIwAb", 4096, 1700000000}),
            "AQAAAD94aFDjh1UP2rg27X5tyIHeIwAb|4096|1700000000");
  EXPECT_EQ(SyncRecordValue({"E", 0, -5}), "E|0|-5");
}

TEST(SyncRecordTest, Parse) {
  struct {
    const char* value;
    const char* err;
    const char* etag;
    int64_t size;
    int64_t mtime;
  } cases[] = {
      {"E|10|-5", "", "E", 10, -5},
      {"E|ten|1", "", "E", 0, 1},  // a number that does not read is 0
      {"||", "", "", 0, 0},
      {"E|10|1|x", kInvalidSyncRecord, "", 0, 0},
      {"E|10", kInvalidSyncRecord, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    SyncRecord r;
    EXPECT_EQ(ParseSyncRecord(c.value, r).Message(), c.err);
    if (*c.err != '\0') continue;
    EXPECT_EQ(r.etag, c.etag);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.mtime, c.mtime);
  }
}

// A view of a missing index reads as empty and leaves nothing behind; a view
// of an index reads its records and cannot write.
TEST(SyncIndexTest, ViewReadsAsIsAndWritesNothing) {
  testutil::ScratchDir scratch;
  const std::string dir = scratch / "sync/idx";
  {
    std::unique_ptr<SyncIndex> view;
    ASSERT_FALSE(SyncIndex::Open(dir, true, util::Silent(), view));
    EXPECT_TRUE(view->HoldsNoRecord());
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
  {
    std::unique_ptr<SyncIndex> index;
    ASSERT_FALSE(SyncIndex::Open(dir, false, util::Silent(), index));
    EXPECT_TRUE(index->HoldsNoRecord());
    ASSERT_FALSE(index->Put("v", "a", {"E", 1, 2}));
  }
  std::unique_ptr<SyncIndex> view;
  ASSERT_FALSE(SyncIndex::Open(dir, true, util::Silent(), view));
  EXPECT_FALSE(view->HoldsNoRecord());
  std::string value;
  bool found = false;
  ASSERT_FALSE(view->Find("v", "a", value, found));
  EXPECT_TRUE(found);
  EXPECT_EQ(value, "E|1|2");
  EXPECT_TRUE(view->Put("v", "b", {"E", 1, 2}));
}

}  // namespace
}  // namespace state
