// The emulator's durable store on a real data folder: atomic replacement,
// listing order and paging, multipart finish checks, restart clean-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "etag.h"
#include "store.h"

namespace emu {
namespace {

namespace fs = std::filesystem;

// Drives the store through its public calls and then looks at both sides of the result: the
// records it returns and the files left in its objects, parts and tmp folders. Each test gets a
// new data folder with the vault "v", and Reopen stands in for a restart by building a new store
// on the same folder. Archives go in through a temp file and CommitArchive; large ones go through
// InitUpload, OpenPart, CommitPart and FinishUpload, in that order. Several tests run these steps
// from many threads or with small memory bounds.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/emu-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Reopen();
    VaultRecord v;
    ASSERT_TRUE(store_->CreateVault("pk", "v", "", v).Ok());
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  void Reopen(const StoreOptions& options = {}) {
    // The old store is destroyed before the new one opens the folder, so the two never hold it
    // together, and what the new one knows can come only from disk.
    store_.reset();
    store_ = std::make_unique<Store>();
    ASSERT_FALSE(store_->Open(dir_ + "/data", options));
  }
  // A synced temp file holding `content`, as a handler leaves it.
  std::string TempWith(const std::string& content) {
    std::string p = store_->NewTempPath();
    // The unnamed stream closes at the end of this statement, so the bytes are written out before
    // the path is handed on.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string BodyOf(const ArchiveRecord& a) {
    // The file is found through the record's blob name, so this reads the body the record really
    // points at.
    std::ifstream in(store_->ObjectPath(a.blob), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string Etag(const std::string& content) {
    EtagBuilder b;
    b.Update(content.data(), content.size());
    return b.Finish();
  }
  size_t FilesIn(const std::string& sub) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ + "/data/" + sub)) ++n;
    return n;
  }
  // Sends one part as a complete cycle: hash the content, take the slot, write at the slot's
  // offset, commit the record. The slot is released on return, after the commit. When the slot is
  // refused the test is marked failed and the record comes back uncommitted.
  PartRecord PutPart(const std::string& id, int64_t n, const std::string& content) {
    EtagBuilder b;
    b.Update(content.data(), content.size());
    PartRecord p;
    p.number = n;
    p.size = static_cast<int64_t>(content.size());
    p.etag = b.Finish();
    // One digest is enough because the parts in these tests are at most one block long; without
    // any block digest the field keeps its default.
    if (!b.BlockDigests().empty()) p.digest = b.BlockDigests()[0];
    std::unique_ptr<PartSlot> slot;
    StoreResult r = store_->OpenPart(id, "v", "big", n, slot);
    EXPECT_TRUE(r.Ok()) << r.message;
    if (!r.Ok()) return p;
    EXPECT_FALSE(slot->File().WriteAt(content, slot->Offset()));
    EXPECT_TRUE(store_->CommitPart(*slot, p).Ok());
    return p;
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, ReplacementSwapsTheBodyAndKeepsTheCreationTime) {
  ArchiveRecord first, second, got;
  // The archive name holds a slash, a space, "?" and "#", and it has to be stored and found again
  // exactly as given.
  ASSERT_TRUE(store_->CommitArchive("v", "a/b c?#", TempWith("old"), 3, Etag("old"), "text/plain", first).Ok());
  ASSERT_TRUE(store_->ActivateArchive("v", "a/b c?#").Ok());
  ASSERT_TRUE(store_->CommitArchive("v", "a/b c?#", TempWith("newer"), 5, Etag("newer"), "", second).Ok());
  ASSERT_TRUE(store_->GetArchive("v", "a/b c?#", got).Ok());
  EXPECT_EQ(BodyOf(got), "newer");
  EXPECT_EQ(got.etag, Etag("newer"));
  // The creation time comes from the first commit even though body, tag and size are replaced.
  EXPECT_EQ(got.created, first.created);
  EXPECT_FALSE(got.activated) << "new content starts cold";
  EXPECT_EQ(FilesIn("objects"), 1u) << "the old body is removed";
  EXPECT_EQ(FilesIn("tmp"), 0u);

  ArchiveRecord none;
  // The vault "gone" does not exist. CommitArchive owns the temp file from the call on, so a
  // refusal has to remove it too.
  EXPECT_EQ(store_->CommitArchive("gone", "x", TempWith("x"), 1, Etag("x"), "", none).code, StoreCode::kNotFound);
  EXPECT_EQ(FilesIn("tmp"), 0u) << "a refused body leaves nothing behind";
}

TEST_F(StoreTest, ListingPagesInNameOrder) {
  // The names are stored out of order, so the sorted result cannot come from the order of
  // insertion.
  for (const char* name : {"b/2", "a", "b/1", "b/10", "c", "b\xC3\xA9"}) {
    ArchiveRecord a;
    ASSERT_TRUE(store_->CommitArchive("v", name, TempWith(name), 1, Etag(name), "", a).Ok());
  }
  // Names sort by bytes: "b/10" comes before "b/2" because "1" is below "2", and the accented name
  // follows both because 0xC3 is above "/". The marker itself is left out of the page. The next
  // value is the last name returned when more follow and empty otherwise, so passing it as the
  // marker continues the listing.
  static const struct {
    const char* marker;
    const char* prefix;
    int64_t limit;
    std::vector<std::string> names;
    const char* next;
  } cases[] = {
      {"", "", 10, {"a", "b/1", "b/10", "b/2", "b\xC3\xA9", "c"}, ""},
      {"", "", 2, {"a", "b/1"}, "b/1"},
      {"b/1", "", 2, {"b/10", "b/2"}, "b/2"},
      {"b/2", "", 10, {"b\xC3\xA9", "c"}, ""},
      {"", "b/", 2, {"b/1", "b/10"}, "b/10"},
      {"b/10", "b/", 2, {"b/2"}, ""},
      {"a", "b/", 3, {"b/1", "b/10", "b/2"}, ""},  // exactly filled: nothing follows
      {"zzz", "", 10, {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<ArchiveRecord> out;
    std::string next;
    ASSERT_TRUE(store_->ListArchives("v", c.marker, c.prefix, c.limit, out, next).Ok());
    std::vector<std::string> names;
    for (const auto& a : out) names.push_back(a.name);
    EXPECT_EQ(names, c.names) << "marker=" << c.marker << " prefix=" << c.prefix << " limit=" << c.limit;
    EXPECT_EQ(next, c.next) << "marker=" << c.marker << " prefix=" << c.prefix << " limit=" << c.limit;
  }
}

TEST_F(StoreTest, FinishChecksTheListAndJoinsWholeBlocks) {
  UploadRecord u;
  ASSERT_TRUE(store_->InitUpload("v", "big", kBlockSize, u).Ok());
  // Two full blocks and 3 bytes, which makes three parts with only the last one short.
  std::string content(kBlockSize * 2 + 3, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  std::vector<std::string> etags;
  // For the last part substr stops at the end of the content and gives 3 bytes.
  for (int64_t n = 0; n < 3; ++n) etags.push_back(PutPart(u.id, n, content.substr(n * kBlockSize, kBlockSize)).etag);

  // Each list breaks one rule: it must name every stored part once, in order, with the tag that
  // was stored.
  static const struct {
    const char* name;
    std::vector<std::string> list;
  } refused[] = {
      {"too few", {etags[0], etags[1]}},
      {"too many", {etags[0], etags[1], etags[2], etags[2]}},
      {"out of order", {etags[1], etags[0], etags[2]}},
      {"changed etag", {etags[0], etags[1], "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid"}},
      {"empty", {}},
  };
  ArchiveRecord out;
  for (const auto& c : refused) {
    // A refused list leaves the upload open; the good finish further down uses the same id.
    EXPECT_EQ(store_->FinishUpload(u.id, "v", "big", c.list, "", out).code, StoreCode::kBadRequest) << c.name;
  }
  // The id alone is not enough: with another archive name the upload counts as not found, even
  // though the tags are right.
  EXPECT_EQ(store_->FinishUpload(u.id, "v", "other", etags, "", out).code, StoreCode::kNotFound);

  // Quoted ETags are accepted, as clients echo the header.
  std::vector<std::string> quoted = {"\"" + etags[0] + "\"", etags[1], etags[2]};
  ASSERT_TRUE(store_->FinishUpload(u.id, "v", "big", quoted, "application/x-tar", out).Ok());
  EXPECT_EQ(out.size, static_cast<int64_t>(content.size()));
  // The tag of the joined parts is the same as that of the content hashed in one go, so a reader
  // cannot tell how it was uploaded.
  EXPECT_EQ(out.etag, Etag(content));
  EXPECT_EQ(out.mime, "application/x-tar");
  EXPECT_EQ(BodyOf(out), content);
  EXPECT_EQ(FilesIn("parts"), 0u);
  EXPECT_EQ(store_->GetUpload(u.id, "v", "big", u).code, StoreCode::kNotFound) << "the upload is closed";
}

TEST_F(StoreTest, FinishHashesPartsThatAreNotWholeBlocks) {
  UploadRecord u;
  ASSERT_TRUE(store_->InitUpload("v", "big", kBlockSize, u).Ok());
  // This first content is longer than the one that replaces it, so old bytes still in the file
  // would show up in the joined body.
  std::string e0 = PutPart(u.id, 0, "garbage from a failed attempt").etag;
  std::string e0b = PutPart(u.id, 0, "good ").etag;  // sent again: replaces
  std::string e1 = PutPart(u.id, 1, "end").etag;
  ArchiveRecord out;
  // The tag of the overwritten first attempt no longer matches the stored part, so a list that
  // names it is refused.
  EXPECT_EQ(store_->FinishUpload(u.id, "v", "big", {e0, e1}, "", out).code, StoreCode::kBadRequest);
  ASSERT_TRUE(store_->FinishUpload(u.id, "v", "big", {e0b, e1}, "", out).Ok());
  // Part 1 belongs one block into the upload, but part 0 has only 5 bytes. The finish has to close
  // that gap and give 8 bytes in a row.
  EXPECT_EQ(BodyOf(out), "good end");
  // Short parts do not fall on block boundaries of the archive, so the wanted tag is that of the 8
  // joined bytes taken as one content.
  EXPECT_EQ(out.etag, Etag("good end"));
}

// Parts are written in place in their upload's body file: a part being
// written is held by its slot, a part sent again is forgotten until it is
// stored whole, and bytes behind the last part never reach the archive.
TEST_F(StoreTest, PartsWrittenInPlaceAreHeldForgottenAndCutToLength) {
  UploadRecord u;
  ASSERT_TRUE(store_->InitUpload("v", "big", kBlockSize, u).Ok());
  std::string content(kBlockSize + 10, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 241);
  std::string e0 = PutPart(u.id, 0, content.substr(0, kBlockSize)).etag;
  std::string e1_long = PutPart(u.id, 1, std::string(kBlockSize, 'x')).etag;  // a last part first sent too long

  {
    std::unique_ptr<PartSlot> slot;
    ASSERT_TRUE(store_->OpenPart(u.id, "v", "big", 1, slot).Ok());
    // Part n starts n part sizes into the file, so part 1 begins exactly one block in.
    EXPECT_EQ(slot->Offset(), kBlockSize);
    EXPECT_EQ(store_->PartsOf(u.id).size(), 1u) << "the part being overwritten has no record";
    // A second send of the part and a finish wait until the first send ends.
    std::atomic<bool> slot_released{false};
    // Each thread writes one of these results, and they are read only after both joins.
    StoreResult second, finish;
    std::thread resend([&] {
      std::unique_ptr<PartSlot> other;
      second = store_->OpenPart(u.id, "v", "big", 1, other);
      // OpenPart may return here only after the first slot is gone, so the flag must already be
      // set. The new slot ends with the thread, without a commit.
      EXPECT_TRUE(slot_released.load()) << "one writer per part";
    });
    std::thread finisher([&] {
      ArchiveRecord out;
      finish = store_->FinishUpload(u.id, "v", "big", {e0, e1_long}, "", out);
      EXPECT_TRUE(slot_released.load()) << "no finish while a part is being written";
    });
    // The pause gives both threads time to reach their wait. If they start late the checks still
    // pass, because the flag is set by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The send breaks off after a few bytes: the part stays missing.
    ASSERT_FALSE(slot->File().WriteAt("broken", slot->Offset()));
    // The flag goes up before the slot is released; the other way round, a woken thread could
    // still read false and fail.
    slot_released = true;
    slot.reset();
    resend.join();
    finisher.join();
    EXPECT_TRUE(second.Ok()) << second.message;
    // The interrupted send took away the record of part 1, so the finish finds a part missing even
    // though the tag it names was valid once.
    EXPECT_EQ(finish.code, StoreCode::kBadRequest) << finish.message;
  }
  ArchiveRecord out;
  // The same list is refused again now that no part is held, so the earlier refusal did not depend
  // on timing.
  EXPECT_EQ(store_->FinishUpload(u.id, "v", "big", {e0, e1_long}, "", out).code, StoreCode::kBadRequest);

  // A part beyond the end that never completes, then the real last part.
  {
    std::unique_ptr<PartSlot> slot;
    // Part 3 lies three blocks in and is never committed, so it has bytes in the file but no
    // record.
    ASSERT_TRUE(store_->OpenPart(u.id, "v", "big", 3, slot).Ok());
    ASSERT_FALSE(slot->File().WriteAt("stray", slot->Offset()));
  }
  // The real last part has 10 bytes, while the file still holds the rest of the earlier full block
  // of "x" and the stray bytes behind it.
  std::string e1 = PutPart(u.id, 1, content.substr(kBlockSize)).etag;
  ASSERT_TRUE(store_->FinishUpload(u.id, "v", "big", {e0, e1}, "", out).Ok());
  // The archive has to end at one block plus 10 bytes, whatever the length of the file it was made
  // from.
  EXPECT_EQ(out.size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(out.etag, Etag(content));
  EXPECT_EQ(BodyOf(out), content);
  EXPECT_EQ(FilesIn("parts"), 0u);
  std::unique_ptr<PartSlot> late;
  EXPECT_EQ(store_->OpenPart(u.id, "v", "big", 2, late).code, StoreCode::kNotFound) << "the upload is closed";
}

TEST_F(StoreTest, RestartKeepsRecordsAndDropsLeftovers) {
  ArchiveRecord a;
  ASSERT_TRUE(store_->CommitArchive("v", "keep", TempWith("kept"), 4, Etag("kept"), "", a).Ok());
  UploadRecord u;
  ASSERT_TRUE(store_->InitUpload("v", "big", kBlockSize, u).Ok());
  // This part is committed before the restart, and its tag is needed again for the finish
  // afterwards.
  PartRecord p = PutPart(u.id, 0, "part zero");
  // What a crash can leave: a body being received, and bodies renamed into
  // place whose record was never written.
  TempWith("half a body");
  std::ofstream(dir_ + "/data/objects/orphan") << "x";
  std::ofstream(dir_ + "/data/parts/orphan") << "x";

  Reopen();
  EXPECT_EQ(FilesIn("tmp"), 0u);
  // Only the body of "keep" has a record, so the orphan beside it is removed at opening.
  EXPECT_EQ(FilesIn("objects"), 1u);
  // The file that stays belongs to the open upload and already holds part 0.
  EXPECT_EQ(FilesIn("parts"), 1u);
  ArchiveRecord got;
  ASSERT_TRUE(store_->GetArchive("v", "keep", got).Ok());
  EXPECT_EQ(BodyOf(got), "kept");
  ASSERT_TRUE(store_->GetUpload(u.id, "v", "big", u).Ok());
  // The upload goes on where it stopped: part 1 is sent to the new store and joined with the part
  // 0 written by the old one.
  std::string e1 = PutPart(u.id, 1, "+one").etag;
  ASSERT_TRUE(store_->FinishUpload(u.id, "v", "big", {p.etag, e1}, "", got).Ok());
  EXPECT_EQ(BodyOf(got), "part zero+one");
}

TEST_F(StoreTest, VaultDeletionRefusesArchivesAndDropsUploads) {
  ArchiveRecord a;
  ASSERT_TRUE(store_->CommitArchive("v", "x", TempWith("x"), 1, Etag("x"), "", a).Ok());
  UploadRecord u;
  ASSERT_TRUE(store_->InitUpload("v", "big", kBlockSize, u).Ok());
  PutPart(u.id, 0, "pending");
  // The archive is what blocks the deletion. The pending upload does not, since the same call
  // succeeds once the archive is gone.
  EXPECT_EQ(store_->DeleteVault("v").code, StoreCode::kNotEmpty);
  ASSERT_TRUE(store_->DeleteArchive("v", "x").Ok());
  EXPECT_EQ(store_->DeleteArchive("v", "x").code, StoreCode::kNotFound);
  ASSERT_TRUE(store_->DeleteVault("v").Ok());
  EXPECT_EQ(store_->GetUpload(u.id, "v", "big", u).code, StoreCode::kNotFound);
  // Deleting the vault also removes the body files of its open uploads, not only their records.
  EXPECT_EQ(FilesIn("parts"), 0u);
  EXPECT_EQ(FilesIn("objects"), 0u);
  EXPECT_EQ(store_->DeleteVault("v").code, StoreCode::kNotFound);
}

TEST_F(StoreTest, VaultsListPerAccountAndKeepTheirOwner) {
  // "v" (from SetUp) and "b1", "b2" belong to pk; "a1" to other; "shared" has
  // no owner and serves every account.
  VaultRecord r;
  for (auto [owner, name] : {std::pair{"other", "a1"}, {"pk", "b1"}, {"", "shared"}, {"pk", "b2"}})
    ASSERT_TRUE(store_->CreateVault(owner, name, "", r).Ok()) << name;
  // After reopening, the owners have to come from disk, so the checks below cover what was saved.
  Reopen();
  auto names = [&](const std::string& account, int64_t offset, int64_t limit) {
    std::string out;
    for (const auto& v : store_->ListVaults(account, offset, limit)) out += v.name + " ";
    return out;
  };
  // The owner's vaults and the one without an owner come in a single list sorted by name.
  EXPECT_EQ(names("pk", 0, 10), "b1 b2 shared v ");
  // Of b1, b2, shared and v, one is skipped and two are taken. The other account's "a1" sorts
  // first but does not use up the offset.
  EXPECT_EQ(names("pk", 1, 2), "b2 shared ") << "offset and limit count the account's vaults only";
  EXPECT_EQ(names("other", 0, 10), "a1 shared ");
  EXPECT_EQ(names("nobody", 0, 10), "shared ");
  ASSERT_TRUE(store_->GetVault("a1", r).Ok());
  EXPECT_EQ(r.owner, "other");
  EXPECT_TRUE(r.UsableBy("other"));
  EXPECT_FALSE(r.UsableBy("pk"));
}

TEST_F(StoreTest, CommitsAtTheSameTimeAreAllKeptWithAndWithoutSyncs) {
  // Bodies are renamed and their folder synced outside the store's lock (the
  // syncs are shared): concurrent commits, replacements of one name and parts
  // must still end with every record pointing at its own body and no body
  // left over.
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "synced" : "without syncs");
    StoreOptions options;
    options.sync = sync;
    // The store is closed before its folder is deleted under it, and the vault made by SetUp goes
    // with the folder, so it is created again below.
    store_.reset();
    fs::remove_all(dir_ + "/data");
    Reopen(options);
    VaultRecord v;
    ASSERT_TRUE(store_->CreateVault("pk", "v", "", v).Ok());
    UploadRecord u;
    ASSERT_TRUE(store_->InitUpload("v", "big", kBlockSize, u).Ok());
    constexpr int kThreads = 8, kEach = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kEach; ++k) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "t%d-%d", t, k);
          std::string name = buf;
          // The body starts with the archive's own name, which lets the check after the restart
          // tell whose body a record points at.
          std::string body = name + (sync ? " synced" : " unsynced");
          ArchiveRecord out;
          EXPECT_TRUE(
              store_->CommitArchive("v", name, TempWith(body), static_cast<int64_t>(body.size()), Etag(body), "", out)
                  .Ok());
          // All threads replace this one name, 96 times in total. Which body wins is open, but
          // each replaced one has to be removed.
          EXPECT_TRUE(
              store_
                  ->CommitArchive("v", "shared", TempWith(body), static_cast<int64_t>(body.size()), Etag(body), "", out)
                  .Ok());
          // Refused commits run among the good ones, so their clean-up is tested while other
          // bodies are being moved into place.
          EXPECT_EQ(store_->CommitArchive("gone", name, TempWith(body), 1, Etag(body), "", out).code,
                    StoreCode::kNotFound);
        }
        // Every thread sends its own part number, so the parts share one body file without waiting
        // for the same slot.
        PutPart(u.id, t, "part " + std::to_string(t));
      });
    }
    for (auto& th : threads) th.join();

    // The result is judged after a restart, so only what reached the database and the folders
    // counts.
    Reopen(options);
    auto archives = store_->AllArchives("v");
    // Eight threads with twelve names each give 96 archives, and "shared" makes 97.
    ASSERT_EQ(archives.size(), static_cast<size_t>(kThreads * kEach + 1));
    for (const auto& a : archives) {
      std::string body = BodyOf(a);
      // A record that ended up with another commit's body would show here, since its tag would not
      // fit the bytes it points at.
      EXPECT_EQ(a.etag, Etag(body)) << a.name;
      if (a.name != "shared") {
        EXPECT_EQ(body.substr(0, a.name.size()), a.name);
      }
    }
    EXPECT_EQ(FilesIn("objects"), archives.size()) << "replaced and refused bodies are removed";
    EXPECT_EQ(store_->PartsOf(u.id).size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(FilesIn("parts"), 1u) << "the parts share their upload's body file";
  }
}

// Vault and upload records are kept in memory in front of the database, in
// bounded numbers: whatever the bounds (the defaults, one record of each, no
// parts), every read sees the last change at once, a part sent again is
// replaced, and parts beyond the budget are read from the database.
TEST_F(StoreTest, RecordsKeptInMemoryFollowEveryChangeWhateverTheirBounds) {
  StoreOptions defaults, one_each, no_parts;
  // With room for one record of each kind, the two vaults and the uploads used in turn below
  // compete for the same place.
  one_each.max_cached_vaults = one_each.max_cached_uploads = one_each.max_cached_parts = 1;
  // With no room for parts, the part lists have to come from the database.
  no_parts.max_cached_parts = 0;
  for (const auto& [name, options] :
       {std::pair{"defaults", defaults}, std::pair{"one of each", one_each}, std::pair{"no parts", no_parts}}) {
    SCOPED_TRACE(name);
    store_.reset();
    fs::remove_all(dir_ + "/data");
    Reopen(options);
    VaultRecord v;
    ASSERT_TRUE(store_->CreateVault("pk", "v", "", v).Ok());
    ASSERT_TRUE(store_->CreateVault("pk", "w", "", v).Ok());

    // Two uploads of "v" side by side, parts interleaved and one sent again.
    UploadRecord a, b;
    ASSERT_TRUE(store_->InitUpload("v", "big", kBlockSize, a).Ok());
    ASSERT_TRUE(store_->InitUpload("v", "big", kBlockSize, b).Ok());
    std::string a_block(kBlockSize, 'a');
    std::vector<std::string> a_etags, b_etags;
    a_etags.push_back(PutPart(a.id, 0, a_block).etag);
    b_etags.push_back(PutPart(b.id, 0, "b-first try").etag);
    a_etags.push_back(PutPart(a.id, 1, "a-end").etag);
    // Part 0 of the second upload is sent again after a part of the other upload, and its tag
    // replaces the first one in the list.
    b_etags[0] = PutPart(b.id, 0, "b0 ").etag;
    b_etags.push_back(PutPart(b.id, 1, "b1").etag);
    EXPECT_EQ(store_->PartsOf(b.id).size(), 2u);

    // An upload of "w", whose vault then goes (and comes back with another
    // owner): the upload goes with it at once.
    UploadRecord c;
    ASSERT_TRUE(store_->InitUpload("w", "c", kBlockSize, c).Ok());
    {
      std::unique_ptr<PartSlot> slot;
      // The slot is taken and given back without a commit, so the upload has been in use but has
      // no stored part.
      ASSERT_TRUE(store_->OpenPart(c.id, "w", "c", 0, slot).Ok());
    }
    // Reading the vault right before its deletion gives the store a chance to hold it in memory;
    // the next read must still report it as gone.
    ASSERT_TRUE(store_->GetVault("w", v).Ok());
    ASSERT_TRUE(store_->DeleteVault("w").Ok());
    EXPECT_EQ(store_->GetVault("w", v).code, StoreCode::kNotFound);
    EXPECT_EQ(store_->InitUpload("w", "c", kBlockSize, c).code, StoreCode::kNotFound);
    ASSERT_TRUE(store_->CreateVault("other", "w", "", v).Ok());
    ASSERT_TRUE(store_->GetVault("w", v).Ok());
    EXPECT_EQ(v.owner, "other");
    // The new vault has the old name but does not bring the old upload back.
    EXPECT_EQ(store_->GetUpload(c.id, "w", "c", c).code, StoreCode::kNotFound);
    std::unique_ptr<PartSlot> late;
    EXPECT_EQ(store_->OpenPart(c.id, "w", "c", 1, late).code, StoreCode::kNotFound);
    ASSERT_TRUE(store_->GetVault("v", v).Ok());
    EXPECT_EQ(v.owner, "pk");

    ArchiveRecord out;
    // The refused finish must leave both parts in place, as the correct list succeeds directly
    // afterwards.
    EXPECT_EQ(store_->FinishUpload(b.id, "v", "big", {"wrong", b_etags[1]}, "", out).code, StoreCode::kBadRequest);
    ASSERT_TRUE(store_->FinishUpload(b.id, "v", "big", b_etags, "", out).Ok());
    EXPECT_EQ(BodyOf(out), "b0 b1");
    // Both uploads were opened for the name "big", so this second finish replaces the archive made
    // by the first.
    ASSERT_TRUE(store_->FinishUpload(a.id, "v", "big", a_etags, "", out).Ok());
    EXPECT_EQ(BodyOf(out), a_block + "a-end");
    EXPECT_EQ(out.etag, Etag(a_block + "a-end"));
    // Finished uploads must vanish from memory as well as from the database: neither the upload
    // nor its parts can be read again.
    for (const auto* id : {&a.id, &b.id}) {
      EXPECT_EQ(store_->GetUpload(*id, "v", "big", c).code, StoreCode::kNotFound);
      EXPECT_TRUE(store_->PartsOf(*id).empty());
    }
    EXPECT_EQ(FilesIn("parts"), 0u);
  }
}

}  // namespace
}  // namespace emu
