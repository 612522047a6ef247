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

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/emu-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    reopen();
    VaultRecord v;
    ASSERT_TRUE(store_->create_vault("pk", "v", "", v).ok());
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  void reopen(const StoreOptions& options = {}) {
    store_.reset();
    store_ = std::make_unique<Store>();
    ASSERT_FALSE(store_->open(dir_ + "/data", options));
  }
  // A synced temp file holding `content`, as a handler leaves it.
  std::string temp_with(const std::string& content) {
    std::string p = store_->new_temp_path();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string body_of(const ArchiveRecord& a) {
    std::ifstream in(store_->object_path(a.blob), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string etag(const std::string& content) {
    EtagBuilder b;
    b.update(content.data(), content.size());
    return b.finish();
  }
  size_t files_in(const std::string& sub) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ + "/data/" + sub)) ++n;
    return n;
  }
  PartRecord put_part(const std::string& id, int64_t n, const std::string& content) {
    EtagBuilder b;
    b.update(content.data(), content.size());
    PartRecord p;
    p.number = n;
    p.size = static_cast<int64_t>(content.size());
    p.etag = b.finish();
    if (!b.block_digests().empty()) p.digest = b.block_digests()[0];
    std::unique_ptr<PartSlot> slot;
    StoreResult r = store_->open_part(id, "v", "big", n, slot);
    EXPECT_TRUE(r.ok()) << r.message;
    if (!r.ok()) return p;
    EXPECT_EQ(::pwrite(slot->fd(), content.data(), content.size(), slot->offset()),
              static_cast<ssize_t>(content.size()));
    EXPECT_TRUE(store_->commit_part(*slot, p).ok());
    return p;
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, ReplacementSwapsTheBodyAndKeepsTheCreationTime) {
  ArchiveRecord first, second, got;
  ASSERT_TRUE(store_->commit_archive("v", "a/b c?#", temp_with("old"), 3, etag("old"), "text/plain", first).ok());
  ASSERT_TRUE(store_->activate_archive("v", "a/b c?#").ok());
  ASSERT_TRUE(store_->commit_archive("v", "a/b c?#", temp_with("newer"), 5, etag("newer"), "", second).ok());
  ASSERT_TRUE(store_->get_archive("v", "a/b c?#", got).ok());
  EXPECT_EQ(body_of(got), "newer");
  EXPECT_EQ(got.etag, etag("newer"));
  EXPECT_EQ(got.created, first.created);
  EXPECT_FALSE(got.activated) << "new content starts cold";
  EXPECT_EQ(files_in("objects"), 1u) << "the old body is removed";
  EXPECT_EQ(files_in("tmp"), 0u);

  ArchiveRecord none;
  EXPECT_EQ(store_->commit_archive("gone", "x", temp_with("x"), 1, etag("x"), "", none).code, StoreCode::kNotFound);
  EXPECT_EQ(files_in("tmp"), 0u) << "a refused body leaves nothing behind";
}

TEST_F(StoreTest, ListingPagesInNameOrder) {
  for (const char* name : {"b/2", "a", "b/1", "b/10", "c", "b\xC3\xA9"}) {
    ArchiveRecord a;
    ASSERT_TRUE(store_->commit_archive("v", name, temp_with(name), 1, etag(name), "", a).ok());
  }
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
    ASSERT_TRUE(store_->list_archives("v", c.marker, c.prefix, c.limit, out, next).ok());
    std::vector<std::string> names;
    for (const auto& a : out) names.push_back(a.name);
    EXPECT_EQ(names, c.names) << "marker=" << c.marker << " prefix=" << c.prefix << " limit=" << c.limit;
    EXPECT_EQ(next, c.next) << "marker=" << c.marker << " prefix=" << c.prefix << " limit=" << c.limit;
  }
}

TEST_F(StoreTest, FinishChecksTheListAndJoinsWholeBlocks) {
  UploadRecord u;
  ASSERT_TRUE(store_->init_upload("v", "big", kBlockSize, u).ok());
  std::string content(kBlockSize * 2 + 3, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  std::vector<std::string> etags;
  for (int64_t n = 0; n < 3; ++n)
    etags.push_back(put_part(u.id, n, content.substr(n * kBlockSize, kBlockSize)).etag);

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
    EXPECT_EQ(store_->finish_upload(u.id, "v", "big", c.list, "", out).code, StoreCode::kBadRequest) << c.name;
  }
  EXPECT_EQ(store_->finish_upload(u.id, "v", "other", etags, "", out).code, StoreCode::kNotFound);

  // Quoted ETags are accepted, as clients echo the header.
  std::vector<std::string> quoted = {"\"" + etags[0] + "\"", etags[1], etags[2]};
  ASSERT_TRUE(store_->finish_upload(u.id, "v", "big", quoted, "application/x-tar", out).ok());
  EXPECT_EQ(out.size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(out.etag, etag(content));
  EXPECT_EQ(out.mime, "application/x-tar");
  EXPECT_EQ(body_of(out), content);
  EXPECT_EQ(files_in("parts"), 0u);
  EXPECT_EQ(store_->get_upload(u.id, "v", "big", u).code, StoreCode::kNotFound) << "the upload is closed";
}

TEST_F(StoreTest, FinishHashesPartsThatAreNotWholeBlocks) {
  UploadRecord u;
  ASSERT_TRUE(store_->init_upload("v", "big", kBlockSize, u).ok());
  std::string e0 = put_part(u.id, 0, "garbage from a failed attempt").etag;
  std::string e0b = put_part(u.id, 0, "good ").etag;  // sent again: replaces
  std::string e1 = put_part(u.id, 1, "end").etag;
  ArchiveRecord out;
  EXPECT_EQ(store_->finish_upload(u.id, "v", "big", {e0, e1}, "", out).code, StoreCode::kBadRequest);
  ASSERT_TRUE(store_->finish_upload(u.id, "v", "big", {e0b, e1}, "", out).ok());
  EXPECT_EQ(body_of(out), "good end");
  EXPECT_EQ(out.etag, etag("good end"));
}

// Parts are written in place in their upload's body file: a part being
// written is held by its slot, a part sent again is forgotten until it is
// stored whole, and bytes behind the last part never reach the archive.
TEST_F(StoreTest, PartsWrittenInPlaceAreHeldForgottenAndCutToLength) {
  UploadRecord u;
  ASSERT_TRUE(store_->init_upload("v", "big", kBlockSize, u).ok());
  std::string content(kBlockSize + 10, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 241);
  std::string e0 = put_part(u.id, 0, content.substr(0, kBlockSize)).etag;
  std::string e1_long = put_part(u.id, 1, std::string(kBlockSize, 'x')).etag;  // a last part first sent too long

  {
    std::unique_ptr<PartSlot> slot;
    ASSERT_TRUE(store_->open_part(u.id, "v", "big", 1, slot).ok());
    EXPECT_EQ(slot->offset(), kBlockSize);
    EXPECT_EQ(store_->parts_of(u.id).size(), 1u) << "the part being overwritten has no record";
    // A second send of the part and a finish wait until the first send ends.
    std::atomic<bool> slot_released{false};
    StoreResult second, finish;
    std::thread resend([&] {
      std::unique_ptr<PartSlot> other;
      second = store_->open_part(u.id, "v", "big", 1, other);
      EXPECT_TRUE(slot_released.load()) << "one writer per part";
    });
    std::thread finisher([&] {
      ArchiveRecord out;
      finish = store_->finish_upload(u.id, "v", "big", {e0, e1_long}, "", out);
      EXPECT_TRUE(slot_released.load()) << "no finish while a part is being written";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The send breaks off after a few bytes: the part stays missing.
    ASSERT_EQ(::pwrite(slot->fd(), "broken", 6, slot->offset()), 6);
    slot_released = true;
    slot.reset();
    resend.join();
    finisher.join();
    EXPECT_TRUE(second.ok()) << second.message;
    EXPECT_EQ(finish.code, StoreCode::kBadRequest) << finish.message;
  }
  ArchiveRecord out;
  EXPECT_EQ(store_->finish_upload(u.id, "v", "big", {e0, e1_long}, "", out).code, StoreCode::kBadRequest);

  // A part beyond the end that never completes, then the real last part.
  {
    std::unique_ptr<PartSlot> slot;
    ASSERT_TRUE(store_->open_part(u.id, "v", "big", 3, slot).ok());
    ASSERT_EQ(::pwrite(slot->fd(), "stray", 5, slot->offset()), 5);
  }
  std::string e1 = put_part(u.id, 1, content.substr(kBlockSize)).etag;
  ASSERT_TRUE(store_->finish_upload(u.id, "v", "big", {e0, e1}, "", out).ok());
  EXPECT_EQ(out.size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(out.etag, etag(content));
  EXPECT_EQ(body_of(out), content);
  EXPECT_EQ(files_in("parts"), 0u);
  std::unique_ptr<PartSlot> late;
  EXPECT_EQ(store_->open_part(u.id, "v", "big", 2, late).code, StoreCode::kNotFound) << "the upload is closed";
}

TEST_F(StoreTest, RestartKeepsRecordsAndDropsLeftovers) {
  ArchiveRecord a;
  ASSERT_TRUE(store_->commit_archive("v", "keep", temp_with("kept"), 4, etag("kept"), "", a).ok());
  UploadRecord u;
  ASSERT_TRUE(store_->init_upload("v", "big", kBlockSize, u).ok());
  PartRecord p = put_part(u.id, 0, "part zero");
  // What a crash can leave: a body being received, and bodies renamed into
  // place whose record was never written.
  temp_with("half a body");
  std::ofstream(dir_ + "/data/objects/orphan") << "x";
  std::ofstream(dir_ + "/data/parts/orphan") << "x";

  reopen();
  EXPECT_EQ(files_in("tmp"), 0u);
  EXPECT_EQ(files_in("objects"), 1u);
  EXPECT_EQ(files_in("parts"), 1u);
  ArchiveRecord got;
  ASSERT_TRUE(store_->get_archive("v", "keep", got).ok());
  EXPECT_EQ(body_of(got), "kept");
  ASSERT_TRUE(store_->get_upload(u.id, "v", "big", u).ok());
  std::string e1 = put_part(u.id, 1, "+one").etag;
  ASSERT_TRUE(store_->finish_upload(u.id, "v", "big", {p.etag, e1}, "", got).ok());
  EXPECT_EQ(body_of(got), "part zero+one");
}

TEST_F(StoreTest, VaultDeletionRefusesArchivesAndDropsUploads) {
  ArchiveRecord a;
  ASSERT_TRUE(store_->commit_archive("v", "x", temp_with("x"), 1, etag("x"), "", a).ok());
  UploadRecord u;
  ASSERT_TRUE(store_->init_upload("v", "big", kBlockSize, u).ok());
  put_part(u.id, 0, "pending");
  EXPECT_EQ(store_->delete_vault("v").code, StoreCode::kNotEmpty);
  ASSERT_TRUE(store_->delete_archive("v", "x").ok());
  EXPECT_EQ(store_->delete_archive("v", "x").code, StoreCode::kNotFound);
  ASSERT_TRUE(store_->delete_vault("v").ok());
  EXPECT_EQ(store_->get_upload(u.id, "v", "big", u).code, StoreCode::kNotFound);
  EXPECT_EQ(files_in("parts"), 0u);
  EXPECT_EQ(files_in("objects"), 0u);
  EXPECT_EQ(store_->delete_vault("v").code, StoreCode::kNotFound);
}

TEST_F(StoreTest, VaultsListPerAccountAndKeepTheirOwner) {
  // "v" (from SetUp) and "b1", "b2" belong to pk; "a1" to other; "shared" has
  // no owner and serves every account.
  VaultRecord r;
  for (auto [owner, name] : {std::pair{"other", "a1"}, {"pk", "b1"}, {"", "shared"}, {"pk", "b2"}})
    ASSERT_TRUE(store_->create_vault(owner, name, "", r).ok()) << name;
  reopen();
  auto names = [&](const std::string& account, int64_t offset, int64_t limit) {
    std::string out;
    for (const auto& v : store_->list_vaults(account, offset, limit)) out += v.name + " ";
    return out;
  };
  EXPECT_EQ(names("pk", 0, 10), "b1 b2 shared v ");
  EXPECT_EQ(names("pk", 1, 2), "b2 shared ") << "offset and limit count the account's vaults only";
  EXPECT_EQ(names("other", 0, 10), "a1 shared ");
  EXPECT_EQ(names("nobody", 0, 10), "shared ");
  ASSERT_TRUE(store_->get_vault("a1", r).ok());
  EXPECT_EQ(r.owner, "other");
  EXPECT_TRUE(r.usable_by("other"));
  EXPECT_FALSE(r.usable_by("pk"));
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
    store_.reset();
    fs::remove_all(dir_ + "/data");
    reopen(options);
    VaultRecord v;
    ASSERT_TRUE(store_->create_vault("pk", "v", "", v).ok());
    UploadRecord u;
    ASSERT_TRUE(store_->init_upload("v", "big", kBlockSize, u).ok());
    constexpr int kThreads = 8, kEach = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kEach; ++k) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "t%d-%d", t, k);
          std::string name = buf;
          std::string body = name + (sync ? " synced" : " unsynced");
          ArchiveRecord out;
          EXPECT_TRUE(store_->commit_archive("v", name, temp_with(body), static_cast<int64_t>(body.size()),
                                             etag(body), "", out).ok());
          EXPECT_TRUE(store_->commit_archive("v", "shared", temp_with(body), static_cast<int64_t>(body.size()),
                                             etag(body), "", out).ok());
          EXPECT_EQ(store_->commit_archive("gone", name, temp_with(body), 1, etag(body), "", out).code,
                    StoreCode::kNotFound);
        }
        put_part(u.id, t, "part " + std::to_string(t));
      });
    }
    for (auto& th : threads) th.join();

    reopen(options);
    auto archives = store_->all_archives("v");
    ASSERT_EQ(archives.size(), static_cast<size_t>(kThreads * kEach + 1));
    for (const auto& a : archives) {
      std::string body = body_of(a);
      EXPECT_EQ(a.etag, etag(body)) << a.name;
      if (a.name != "shared") {
        EXPECT_EQ(body.substr(0, a.name.size()), a.name);
      }
    }
    EXPECT_EQ(files_in("objects"), archives.size()) << "replaced and refused bodies are removed";
    EXPECT_EQ(store_->parts_of(u.id).size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(files_in("parts"), 1u) << "the parts share their upload's body file";
  }
}

}  // namespace
}  // namespace emu
