// The ordered table on disk: records read back in key order, from a key on, after the table
// has spilled to several files; a reopened table still holds them.

#include "state/kv_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "unit/state/scratch.h"

namespace {

std::string Key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%06d", i);
  return buf;
}

TEST(KvTable, OrderCursorAndReopen) {
  testutil::ScratchDir scratch;
  const std::string dir = scratch / "table";
  // More than the write buffer holds, in an order other than the keys'.
  const int n = 20000;
  const std::string pad(100, 'v');
  {
    std::unique_ptr<state::KvTable> t;
    ASSERT_FALSE(state::KvTable::Open(dir, logging::StdReporter(), t));
    for (int i = 0; i < n; ++i) {
      const int k = (i * 7919) % n;
      ASSERT_FALSE(t->Put(Key(k), pad + std::to_string(k)));
    }
    ASSERT_FALSE(t->Delete(Key(5)));
    ASSERT_FALSE(t->Delete("missing"));
  }
  std::unique_ptr<state::KvTable> t;
  ASSERT_FALSE(state::KvTable::Open(dir, logging::StdReporter(), t));
  std::string v;
  bool found = false;
  ASSERT_FALSE(t->Get(Key(42), v, found));
  EXPECT_TRUE(found);
  EXPECT_EQ(v, pad + "42");
  ASSERT_FALSE(t->Get(Key(5), v, found));
  EXPECT_FALSE(found);

  int seen = 0;
  std::string last;
  ASSERT_FALSE(t->ForEach("", [&](std::string_view k, std::string_view) {
    EXPECT_LT(last, std::string(k));
    last = std::string(k);
    ++seen;
    return true;
  }));
  EXPECT_EQ(seen, n - 1);

  auto c = t->NewCursor();
  c->Seek(Key(n - 3));
  std::vector<std::string> tail;
  for (; c->Valid(); c->Next()) tail.emplace_back(c->Key());
  EXPECT_FALSE(c->Status());
  EXPECT_EQ(tail, (std::vector<std::string>{Key(n - 3), Key(n - 2), Key(n - 1)}));

  c.reset();  // a cursor goes before its table
  t.reset();
  EXPECT_FALSE(platform::RemoveTree(dir));
  EXPECT_FALSE(platform::RemoveTree(dir)) << "a missing folder is no error";
}

}  // namespace
