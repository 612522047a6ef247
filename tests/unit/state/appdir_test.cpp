#include "state/appdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "env_var.h"
#include "platform/fs.h"
#include "unit/state/scratch.h"

namespace state {
namespace {

TEST(AppDirTest, Keys) {
  struct {
    LockParam p;
    const char* key;
  } cases[] = {
      // Prefix before trim path: photos + C:\data + backup/ + C:\ .
      {{"photos", "C:\\data", "C:\\", "backup/"}, "cGhvdG9zQzpcZGF0YWJhY2t1cC9DOlw="},
      {{"photos", "/srv/data", "", ""}, "cGhvdG9zL3Nydi9kYXRh"},
      {{"v", "d", "t", "p"}, "dmRwdA=="},
      {{"", "", "", ""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LockFile(c.p), c.key) << c.p.vault << "|" << c.p.dir << "|" << c.p.trimpath << "|" << c.p.prefix;
  }
  EXPECT_EQ(LockArchive("photos", "2019/a.jpg"), "cGhvdG9zMjAxOS9hLmpwZw==");

  // Strings enter as typed: no cleaning, no case folding.
  EXPECT_NE(LockFile({"v", "C:\\data", "", ""}), LockFile({"v", "C:\\data\\", "", ""}));
  EXPECT_NE(LockFile({"v", "C:\\data", "", ""}), LockFile({"v", "c:\\data", "", ""}));
  // Equal concatenations share a key, and a directory key with no trim path
  // or prefix is the archive key of the same two strings.
  EXPECT_EQ(LockFile({"ab", "c", "", ""}), LockFile({"a", "bc", "", ""}));
  EXPECT_EQ(LockFile({"photos", "/data", "", ""}), LockArchive("photos", "/data"));
}

TEST(AppDirTest, Base64Vectors) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Std(c.in), c.out) << c.in;
}

TEST(AppDirTest, FolderTree) {
  struct {
    std::optional<std::string> userprofile, home;
    std::string app;
  } cases[] = {
      {"/profile/u", "/home/u", "/profile/u/.zephlore"},
      {"/profile/u/", std::nullopt, "/profile/u/.zephlore"},
      {"", "/home/u", "/home/u/.zephlore"},
      {std::nullopt, "/home//u/./x/..", "/home/u/.zephlore"},
      {std::nullopt, std::nullopt, ".zephlore"},
      {"", "", ".zephlore"},
  };
  for (const auto& c : cases) {
    EnvVar up("USERPROFILE", c.userprofile);
    EnvVar home("HOME", c.home);
    const std::string& a = c.app;
    EXPECT_EQ(AppDir(), testutil::Native(a));
    EXPECT_EQ(MputDir(), testutil::Native(a + "/mput"));
    EXPECT_EQ(SyncDir(), testutil::Native(a + "/sync"));
    EXPECT_EQ(MdownloadDir(), testutil::Native(a + "/mdownload"));
    EXPECT_EQ(LockDir(), testutil::Native(a + "/lock"));
  }
}

TEST(AppDirTest, StoreFolders) {
  EnvVar up("USERPROFILE", "/p");
  const LockParam p{"photos", "C:\\data", "C:\\", "backup/"};
  EXPECT_EQ(MputLevelDbDir(p), testutil::Native("/p/.zephlore/mput/leveldb/cGhvdG9zQzpcZGF0YWJhY2t1cC9DOlw="));
  EXPECT_EQ(SyncLevelDbDir(p), testutil::Native("/p/.zephlore/sync/leveldb/cGhvdG9zQzpcZGF0YWJhY2t1cC9DOlw="));
  EXPECT_EQ(MdownloadLevelDbDir("photos", "2019/a.jpg"),
            testutil::Native("/p/.zephlore/mdownload/leveldb/cGhvdG9zMjAxOS9hLmpwZw=="));
  // A "/" in a key makes nested folders: "c" + U+1F600 encodes to "Y/CfmIA=".
  EXPECT_EQ(LockArchive("c", "\xF0\x9F\x98\x80"), "Y/CfmIA=");
  EXPECT_EQ(MdownloadLevelDbDir("c", "\xF0\x9F\x98\x80"), testutil::Native("/p/.zephlore/mdownload/leveldb/Y/CfmIA="));
}

TEST(AppDirTest, LongKeysAreFittedOnlyWhereTheyDoNotFit) {
  EnvVar up("USERPROFILE", "/p");
  const std::string at_limit(189, 'a');  // a key of 252 characters
  const std::string over(192, 'a');      // 256
  ASSERT_EQ(Base64Std(at_limit).size(), 252u);
  struct {
    const char* name;
    std::string text;
    const char* key;  // nullptr: the usual key
  } cases[] = {
      {"short", "photos2019/a.jpg", nullptr},
      {"one element of 252 characters", at_limit, nullptr},
      {"one element of 256 characters", over, "mxpYDLkcYnEs5lSY660lKh2DBR0="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the whole path is too long for the platform (Windows takes 259
    // bytes) the key is fitted for that reason: the last part shows it.
    if (!c.key && platform::JoinPath({"/p/.zephlore/lock", Base64Std(c.text)}).size() > platform::MaxPathBytes()) {
      continue;
    }
    const std::string want = c.key ? c.key : Base64Std(c.text);
    EXPECT_EQ(FitKey("/p/.zephlore/lock", c.text), want);
    EXPECT_EQ(ArchiveLockPath(c.text, ""), testutil::Native("/p/.zephlore/lock/" + want));
    EXPECT_EQ(DirLockPath({c.text, "", "", ""}), testutil::Native("/p/.zephlore/lock/" + want));
  }
  EXPECT_EQ(MputLevelDbDir({over, "", "", ""}),
            testutil::Native("/p/.zephlore/mput/leveldb/mxpYDLkcYnEs5lSY660lKh2DBR0="));

  // A long key whose "/" keeps every element short fits as it is...
  std::string nested;
  for (int i = 0; i < 3; ++i) nested += std::string(180, 'a') + "\xfb\xff\xbf";  // "+/+/" every 244
  nested += "aaa";
  const std::string key = Base64Std(nested);
  ASSERT_EQ(key.size(), 736u);
  const size_t max = platform::MaxPathBytes();
  if (max < 2 + key.size()) {
    EXPECT_EQ(FitKey("/b", nested).size(), 28u) << "longer than the platform's paths";
    return;
  }
  EXPECT_EQ(FitKey("/b", nested), key);
  // ...until the whole path would be longer than the platform takes; the room
  // a store keeps for its own files counts.
  const size_t base_len = max - 2 - key.size();
  std::string base = base_len % 2 ? "x" : "xx";
  while (base.size() < base_len) base += "/x";
  ASSERT_EQ(platform::JoinPath({"/" + base, key}).size(), max);
  EXPECT_EQ(FitKey("/" + base, nested), key);
  EXPECT_EQ(FitKey("/" + base, nested, 1).size(), 28u);
}

}  // namespace
}  // namespace state
