// The multipart-upload resume store: records keyed by the file's ETag, the
// stored upload id rule, and resuming from a reopened store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "state/mput_record_ops.h"
#include "unit/state/scratch.h"
#include "etag/etag.h"

namespace state {
namespace {

using List = std::vector<std::string>;

// The upload ETag of a 3-byte file holding "abc".
constexpr const char* kAbcEtag = "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid";

// Each test gets its own scratch folder and opens several managers on it in turn, so what a later
// manager reads has come from the store and not from an earlier manager's memory.
class MputRecordTest : public ::testing::Test {
 protected:
  // Nothing in the fixture creates this folder, so the first Init has to succeed with its parents
  // missing too.
  std::string Dir() const { return scratch_ / "p/.zephlore/mput/leveldb/cGhv/dG9z"; }
  std::unique_ptr<MputRecordMgr> Open() {
    auto mgr = std::make_unique<MputRecordMgr>(Dir(), transfer::Etag, logging::StdReporter());
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void.
    EXPECT_FALSE(mgr->Init());
    return mgr;
  }
  testutil::ScratchDir scratch_;
};

TEST_F(MputRecordTest, ResumesByContentNotByPath) {
  const std::string path = scratch_ / "a.jpg";
  testutil::WriteFile(path, "abc");
  {
    auto mgr = Open();
    ASSERT_FALSE(mgr->RecordMputProgress("photos", "2019/a.jpg", path, "up-1", kAbcEtag, {"e1", "", "e3"}));
    // Pending work has to be finished before the scope closes this manager, since the raw read
    // below opens the same folder.
    mgr->WaitBackgroundJobs();
  }
  {
    std::unique_ptr<RecordDb> db;
    ASSERT_FALSE(RecordDb::Open(Dir(), logging::StdReporter(), db));
    std::string value;
    bool found = false;
    ASSERT_FALSE(db->Get(std::string("photos|2019/a.jpg|") + kAbcEtag, value, found));
    ASSERT_TRUE(found);
    // The empty second entry must survive, otherwise "e3" would move from third place to second.
    // Recordkey is stored encoded, while a fetch gives it back plain, as "v|a|E1" in the next
    // test.
    EXPECT_EQ(value, R"({"UploadId":"up-1","Vault":"photos","Archive":"2019/a.jpg","Etags":["e1","","e3"],)"
                     R"("Recordkey":"cGhvdG9zfDIwMTkvYS5qcGd8QVFBQUFLbVpQalpIQm9GcXVqNGxjWGhRd215YzBOaWQ="})");
  }

  auto mgr = Open();
  // Both outputs start with junk, so a load that left them untouched would fail the checks.
  List etags{"stale"};
  std::string id = "stale";
  ASSERT_FALSE(mgr->LoadResumeInfo("photos", "2019/a.jpg", path, etags, id, util::Silent()));
  EXPECT_EQ(etags, (List{"e1", "", "e3"}));
  EXPECT_EQ(id, "up-1");

  // Moved elsewhere with the same content: still the same record.
  const std::string moved = scratch_ / "moved.jpg";
  testutil::WriteFile(moved, "abc");
  ASSERT_FALSE(mgr->LoadResumeInfo("photos", "2019/a.jpg", moved, etags, id, util::Silent()));
  EXPECT_EQ(id, "up-1");

  // Changed content: another ETag, no record, a fresh start.
  testutil::WriteFile(path, "abd");
  etags = {"stale"};
  id = "stale";
  // "abd" is as long as "abc", so only the content can tell the two files apart.
  EXPECT_EQ(mgr->LoadResumeInfo("photos", "2019/a.jpg", path, etags, id, util::Silent()).Message(),
            "no mput upload record");
  EXPECT_TRUE(etags.empty());
  EXPECT_EQ(id, "");

  // A file whose ETag cannot be computed.
  testutil::LogCapture log;
  // Filled again because the failed load above left both empty, which would hide a missing reset
  // here.
  etags = {"stale"};
  id = "stale";
  util::Error err = mgr->LoadResumeInfo("photos", "2019/a.jpg", scratch_ / "missing.jpg", etags, id, util::Silent());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("missing.jpg"), std::string::npos) << err.Message();
  EXPECT_TRUE(etags.empty());
  EXPECT_EQ(id, "");
}

TEST_F(MputRecordTest, StoredUploadIdStaysInForceAndTheListIsTheNewOne) {
  auto mgr = Open();
  RecordDb* db = nullptr;
  ASSERT_FALSE(mgr->GetInitedWriteDb(db));
  // The ETag is passed in, so the call succeeds with a path at which the test never made a file.
  ASSERT_FALSE(mgr->RecordMputProgress("v", "a", "ignored", "up-1", "E1", {"p1"}));
  // A record planted without an upload id: the given one fills it.
  ASSERT_FALSE(db->Put(MputRecordMgr::MputRecordKey("v", "b", "E2"), R"({"etags":["old"]})"));
  mgr->WaitBackgroundJobs();

  // Open() runs before the assignment destroys the old manager, so both exist for a moment and the
  // old one's jobs must be done by then. The db pointer came from the old manager and must not be
  // used from here on.
  mgr = Open();
  ASSERT_FALSE(mgr->RecordMputProgress("v", "a", "ignored", "up-2", "E1", {"p1", "p2"}));
  ASSERT_FALSE(mgr->RecordMputProgress("v", "b", "ignored", "up-9", "E2", {}));
  mgr->WaitBackgroundJobs();

  mgr = Open();
  MputUploadRecord rec;
  ASSERT_FALSE(mgr->FetchMputProgress("v", "a", "E1", rec));
  EXPECT_EQ(rec.upload_id, "up-1") << "the upload id of the first report must win";
  EXPECT_EQ(rec.etags, (List{"p1", "p2"}));
  EXPECT_EQ(rec.recordkey, "v|a|E1");
  // rec still holds two entries from the fetch above, so the empty list below also shows that a
  // fetch overwrites its output.
  ASSERT_FALSE(mgr->FetchMputProgress("v", "b", "E2", rec));
  EXPECT_EQ(rec.upload_id, "up-9");
  EXPECT_TRUE(rec.etags.empty()) << "the new, empty list replaces the stored one";
}

TEST_F(MputRecordTest, FetchFailuresAndDeletion) {
  auto mgr = Open();
  RecordDb* db = nullptr;
  ASSERT_FALSE(mgr->GetInitedWriteDb(db));
  // Cut-off JSON, put in through the raw store to stand for a damaged record.
  ASSERT_FALSE(db->Put(MputRecordMgr::MputRecordKey("v", "bad", "E"), "{\"UploadId\":"));
  ASSERT_FALSE(mgr->RecordMputProgress("v", "done", "f", "up", "E", {"p"}));
  ASSERT_FALSE(mgr->DeleteMputRecord("v", "done", "E"));
  mgr->WaitBackgroundJobs();

  mgr = Open();
  MputUploadRecord rec;
  EXPECT_EQ(mgr->FetchMputProgress("v", "none", "E", rec).Message(), "no mput upload record");
  EXPECT_EQ(mgr->FetchMputProgress("v", "done", "E", rec).Message(), "no mput upload record");
  // Damage is reported differently from absence, and the fetch leaves the value in place: the
  // recording below still trips over it.
  EXPECT_EQ(mgr->FetchMputProgress("v", "bad", "E", rec).Message(), "decode mput record error");
  // Recording over the damaged value fails and clears it; the next report
  // makes a new record.
  EXPECT_TRUE(mgr->RecordMputProgress("v", "bad", "f", "up-new", "E", {"p"}));
  mgr->WaitBackgroundJobs();
  mgr = Open();
  ASSERT_FALSE(mgr->RecordMputProgress("v", "bad", "f", "up-new", "E", {"p"}));
  mgr->WaitBackgroundJobs();
  mgr = Open();
  ASSERT_FALSE(mgr->FetchMputProgress("v", "bad", "E", rec));
  EXPECT_EQ(rec.upload_id, "up-new");
}

}  // namespace
}  // namespace state
