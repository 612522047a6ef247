// Reply records: their JSON reading (envelope at the top level, keys in any
// letter case) and the text forms of the archive and vault records.
#include "service/replies.h"

#include <gtest/gtest.h>

#include "service/proxy_request.h"

namespace service {
namespace {

// Builds a fresh record by value, so a test that alters a field alters only its own copy. The set
// values all differ, so two swapped fields would show in a text form. The name holds a slash and a
// blank, and the modify time is negative so that its sign must survive printing.
ArchiveInfo Sample() {
  ArchiveInfo a;
  a.vault_name = "v1";
  a.archive_name = "dir/a b.txt";
  a.hash = "h4sh";
  a.mime_type = "text/plain";
  a.size = 1234;
  a.create_time = 1700000000;
  a.modify_time = -5;
  return a;
}

TEST(Replies, ListingReplyDecodesEnvelopeAndEntriesInAnyCase) {
  GetArchiveListRetMessage m;
  // An error converts to true, so ASSERT_FALSE means the decode succeeded. The unknown key and the
  // text after the closing brace must both be tolerated.
  ASSERT_FALSE(DecodeReply(
      R"({"retcode":0,"ERRMSG":"","sessionid":"s1","nextmarker":"m2","vaultid":"id",
          "dataset":[{"archivename":"a","SIZE":7,"Unknown":true,"createtime":3},{"ArchiveName":"b"}]} trailing)",
      m));
  EXPECT_EQ(m.ret_code, 0);
  EXPECT_EQ(m.session_id, "s1");
  EXPECT_EQ(m.next_marker, "m2");
  EXPECT_EQ(m.vault_id, "id");
  ASSERT_EQ(m.data_set.size(), 2u);
  EXPECT_EQ(m.data_set[0].archive_name, "a");
  EXPECT_EQ(m.data_set[0].size, 7);
  EXPECT_EQ(m.data_set[0].create_time, 3);
  EXPECT_EQ(m.data_set[1].archive_name, "b");
}

TEST(Replies, GatewayRecordsReadMessageAndTopLevelVaultFields) {
  CreateVaultRetMessage c;
  ASSERT_FALSE(DecodeReply(R"({"RetCode":0,"Message":"m","VaultName":"v","VaultId":"id","CreateTime":9})", c));
  EXPECT_EQ(c.err_msg, "m");
  EXPECT_EQ(c.vault.vault_name, "v");
  EXPECT_EQ(c.vault.vault_id, "id");
  EXPECT_EQ(c.vault.create_time, 9);

  DescribeVaultRetMessage d;
  // A non-zero RetCode is not a decoding failure: the record is still filled, DataSet included,
  // and the caller judges the code.
  ASSERT_FALSE(DecodeReply(R"({"RetCode":170,"ErrMsg":"proxy key","DataSet":[{"VaultName":"x"}]})", d));
  EXPECT_EQ(d.ret_code, 170);
  EXPECT_EQ(d.err_msg, "") << "the gateway's error text travels as Message";
  ASSERT_EQ(d.data_set.size(), 1u);

  DeleteVaultRetMessage bad;
  // A quoted number is refused rather than converted, and the error must name both the record and
  // the key.
  util::Error err = DecodeReply(R"({"RetCode":"1"})", bad);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("DeleteVaultRetMessage.RetCode"), std::string::npos) << err.Message();
}

TEST(Replies, TextForms) {
  EXPECT_EQ(Sample().String(),
            "{\n\tVaultName:    v1\n\tKey:          dir/a b.txt\n\tHash:         h4sh\n\tMimeType:     text/plain\n"
            "\tSize:         1234\n\tCreated:      1700000000\n\tModified:     -5\n}\n");
  // Filled by position, so the expected text below relies on the member order: name, id, creation,
  // modification.
  VaultInfo v{"v1", "vid", 11, 22};
  EXPECT_EQ(v.String(), "{\n\tVaultName:  v1\n\tVaultId:    vid\n\tCreated:     11\n\tModified:    22\n");
  CreateVaultRetMessage c;
  c.vault = v;
  EXPECT_EQ(c.String(), v.String());
}

TEST(Replies, FormatArchiveList) {
  // Only the first use of a placeholder is filled, so "{key}-{key}" keeps its second one. Names
  // match in lower case only, and an unclosed "{key" is plain text.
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
  // Replacing one placeholder after another would fail here: filling {vault} first gives "{key}
  // {key} {fsize}", and the next step would then fill the {key} that came from the vault name.
  tricky.vault_name = "{key}";
  tricky.archive_name = "{fsize}";
  EXPECT_EQ(FormatArchiveList("{vault} {key} {fsize}", tricky), "{key} {fsize} 1234");
}

TEST(Replies, TextsOfTheServiceCannotBreakTheirLine) {
  // A listed name (or any text of the service) with control characters is
  // written with them escaped, in every text form; the program's own tabs
  // and line feeds stay.
  ArchiveInfo a = Sample();
  a.archive_name = "evil\n2026/12/15 [INFO]forged";
  a.mime_type = "x\x1b]0;title\x07";
  // Unlike the line feed in the name, a tab inside a value is left unescaped.
  a.hash = "tab\tstays";
  EXPECT_EQ(
      a.String(),
      "{\n\tVaultName:    v1\n\tKey:          evil\\x0a2026/12/15 [INFO]forged\n\tHash:         tab\tstays\n"
      "\tMimeType:     x\\x1b]0;title\\x07\n\tSize:         1234\n\tCreated:      1700000000\n\tModified:     -5\n}\n");
  EXPECT_EQ(FormatArchiveList("{key}|{mimetype}", a), "evil\\x0a2026/12/15 [INFO]forged|x\\x1b]0;title\\x07");
  // Carriage return and DEL (0x7f) are escaped too, as \x0d and \x7f.
  VaultInfo v{"v\r1", "id\x7f", 1, 2};
  EXPECT_EQ(v.String(), "{\n\tVaultName:  v\\x0d1\n\tVaultId:    id\\x7f\n\tCreated:     1\n\tModified:    2\n");
}

}  // namespace
}  // namespace service
