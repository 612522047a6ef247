// Reply records: their JSON reading (envelope at the top level, keys in any
// letter case) and the text forms of the archive and vault records.
#include "service/replies.h"

#include <gtest/gtest.h>

#include "service/proxy_request.h"

namespace service {
namespace {

ArchiveInfo Sample() {
  ArchiveInfo a;
  a.VaultName = "v1";
  a.ArchiveName = "dir/a b.txt";
  a.Hash = "h4sh";
  a.MimeType = "text/plain";
  a.Size = 1234;
  a.CreateTime = 1700000000;
  a.ModifyTime = -5;
  return a;
}

TEST(Replies, ListingReplyDecodesEnvelopeAndEntriesInAnyCase) {
  GetArchiveListRetMessage m;
  ASSERT_FALSE(DecodeReply(
      R"({"retcode":0,"ERRMSG":"","sessionid":"s1","nextmarker":"m2","vaultid":"id",
          "dataset":[{"archivename":"a","SIZE":7,"Unknown":true,"createtime":3},{"ArchiveName":"b"}]} trailing)",
      m));
  EXPECT_EQ(m.RetCode, 0);
  EXPECT_EQ(m.SessionId, "s1");
  EXPECT_EQ(m.NextMarker, "m2");
  EXPECT_EQ(m.VaultId, "id");
  ASSERT_EQ(m.DataSet.size(), 2u);
  EXPECT_EQ(m.DataSet[0].ArchiveName, "a");
  EXPECT_EQ(m.DataSet[0].Size, 7);
  EXPECT_EQ(m.DataSet[0].CreateTime, 3);
  EXPECT_EQ(m.DataSet[1].ArchiveName, "b");
}

TEST(Replies, GatewayRecordsReadMessageAndTopLevelVaultFields) {
  CreateVaultRetMessage c;
  ASSERT_FALSE(DecodeReply(R"({"RetCode":0,"Message":"m","VaultName":"v","VaultId":"id","CreateTime":9})", c));
  EXPECT_EQ(c.ErrMsg, "m");
  EXPECT_EQ(c.Vault.VaultName, "v");
  EXPECT_EQ(c.Vault.VaultId, "id");
  EXPECT_EQ(c.Vault.CreateTime, 9);

  DescribeVaultRetMessage d;
  ASSERT_FALSE(DecodeReply(R"({"RetCode":170,"ErrMsg":"proxy key","DataSet":[{"VaultName":"x"}]})", d));
  EXPECT_EQ(d.RetCode, 170);
  EXPECT_EQ(d.ErrMsg, "") << "the gateway's error text travels as Message";
  ASSERT_EQ(d.DataSet.size(), 1u);

  DeleteVaultRetMessage bad;
  util::Error err = DecodeReply(R"({"RetCode":"1"})", bad);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("DeleteVaultRetMessage.RetCode"), std::string::npos) << err.message();
}

TEST(Replies, TextForms) {
  EXPECT_EQ(Sample().String(),
            "{\n\tVaultName:    v1\n\tKey:          dir/a b.txt\n\tHash:         h4sh\n\tMimeType:     text/plain\n"
            "\tSize:         1234\n\tCreated:      1700000000\n\tModified:     -5\n}\n");
  VaultInfo v{"v1", "vid", 11, 22};
  EXPECT_EQ(v.String(), "{\n\tVaultName:  v1\n\tVaultId:    vid\n\tCreated:     11\n\tModified:    22\n");
  CreateVaultRetMessage c;
  c.Vault = v;
  EXPECT_EQ(c.String(), v.String());
}

TEST(Replies, FormatArchiveList) {
  static const struct {
    const char* format;
    const char* want;
  } cases[] = {
      {"", ""},
      {"{key} {fsize}", "dir/a b.txt 1234"},
      {"{fsize} {key}", "1234 dir/a b.txt"},
      {"{key}-{key}", "dir/a b.txt-{key}"},
      {"plain 100% text", "plain 100% text"},
      {"{vault}|{key}|{fsize}|{mimetype}|{hash}|{createtime}|{modifytime}",
       "v1|dir/a b.txt|1234|text/plain|h4sh|1700000000|-5"},
      {"{modifytime}{createtime}{hash}{mimetype}{fsize}{key}{vault}", "-51700000000h4shtext/plain1234dir/a b.txtv1"},
      {"%s %d {KEY} {key", "%s %d {KEY} {key"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatArchiveList(c.format, Sample()), c.want) << c.format;

  // A value holding a placeholder is printed as it is.
  ArchiveInfo tricky = Sample();
  tricky.VaultName = "{key}";
  tricky.ArchiveName = "{fsize}";
  EXPECT_EQ(FormatArchiveList("{vault} {key} {fsize}", tricky), "{key} {fsize} 1234");
}

TEST(Replies, TextsOfTheServiceCannotBreakTheirLine) {
  // A listed name (or any text of the service) with control characters is
  // written with them escaped, in every text form; the program's own tabs
  // and line feeds stay.
  ArchiveInfo a = Sample();
  a.ArchiveName = "evil\n2026/12/15 [INFO]forged";
  a.MimeType = "x\x1b]0;title\x07";
  a.Hash = "tab\tstays";
  EXPECT_EQ(a.String(),
            "{\n\tVaultName:    v1\n\tKey:          evil\\x0a2026/12/15 [INFO]forged\n\tHash:         tab\tstays\n"
            "\tMimeType:     x\\x1b]0;title\\x07\n\tSize:         1234\n\tCreated:      1700000000\n\tModified:     -5\n}\n");
  EXPECT_EQ(FormatArchiveList("{key}|{mimetype}", a), "evil\\x0a2026/12/15 [INFO]forged|x\\x1b]0;title\\x07");
  VaultInfo v{"v\r1", "id\x7f", 1, 2};
  EXPECT_EQ(v.String(), "{\n\tVaultName:  v\\x0d1\n\tVaultId:    id\\x7f\n\tCreated:     1\n\tModified:    2\n");
}

}  // namespace
}  // namespace service
