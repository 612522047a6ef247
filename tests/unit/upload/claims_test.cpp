// The run-wide archive names of directory uploads: every outcome as a map of
// names to first paths would give it, whether the records sit in a scratch
// file or (where none can be made) in memory.
#include "upload/claims.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "unit/state/scratch.h"

namespace transfer {
namespace {

using Outcome = ArchiveClaims::Outcome;

// Enough names to grow the table several times and to write records out;
// every name is asked again (same file and another file) at the end, when
// the first records are long out of memory.
void CheckAgainstMap(ArchiveClaims& claims) {
  std::map<std::string, std::string> want;
  auto name = [](int i) {
    return "prefix/" + std::to_string(i % 7) + "/" + std::string(i % 50, 'x') + std::to_string(i);
  };
  auto path = [](int i) { return "/data/tree/d" + std::to_string(i % 13) + "/f" + std::to_string(i); };
  const int n = 30000;
  for (int i = 0; i < n; ++i) {
    std::string first;
    util::Error err;
    ASSERT_EQ(claims.Claim(name(i), path(i), first, err), Outcome::kNew) << i;
    want[name(i)] = path(i);
    if (i % 1000 == 0) {  // asked again at once too
      ASSERT_EQ(claims.Claim(name(i), path(i), first, err), Outcome::kSameFile);
    }
  }
  EXPECT_EQ(claims.Size(), n);
  for (int i = 0; i < n; i += 7) {
    std::string first;
    util::Error err;
    ASSERT_EQ(claims.Claim(name(i), path(i), first, err), Outcome::kSameFile) << i;
    ASSERT_EQ(claims.Claim(name(i), path(i) + "-other", first, err), Outcome::kTaken) << i;
    EXPECT_EQ(first, want[name(i)]);
  }
  // Empty texts and names that differ only past a shared hash are names too.
  std::string first;
  util::Error err;
  EXPECT_EQ(claims.Claim("", "/a", first, err), Outcome::kNew);
  EXPECT_EQ(claims.Claim("", "/b", first, err), Outcome::kTaken);
  EXPECT_EQ(first, "/a");
  EXPECT_EQ(claims.Claim(name(1) + "y", path(1), first, err), Outcome::kNew);
  EXPECT_EQ(claims.Size(), n + 2);
}

TEST(ArchiveClaimsTest, RecordsInAScratchFileLeaveNothingBehind) {
  testutil::ScratchDir dir;
  {
    ArchiveClaims claims(dir.Path());
    CheckAgainstMap(claims);
    EXPECT_TRUE(claims.Spilled());
#ifndef _WIN32
    // Removed as soon as it was made; Windows lists a file removed while open
    // until its last handle is closed.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
#endif
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(ArchiveClaimsTest, RecordsInMemoryWhereNoScratchFileCanBeMade) {
  testutil::ScratchDir dir;
  testutil::WriteFile(dir / "file", "x");
  ArchiveClaims claims(dir / "file/sub");  // a folder under a file: never made
  CheckAgainstMap(claims);
  EXPECT_FALSE(claims.Spilled());
}

}  // namespace
}  // namespace transfer
