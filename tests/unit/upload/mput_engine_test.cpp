// The multipart engine against a small fake storage proxy on loopback: what
// is refused before anything is sent, a stalled part retried like any
// transport failure, and which resume records are taken up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "env_var.h"
#include "state/mput_record_ops.h"
#include "etag/etag.h"
#include "upload/mput_engine.h"
#include "unit/http/local_server.h"
#include "unit/state/scratch.h"

namespace transfer {
namespace {

using testsrv::Conn;
using testsrv::Request;
using testsrv::Server;

constexpr int64_t kBlk = 1000;

// A storage proxy that knows init, part and finish. Upload ids are U1, U2,
// ...; a part's ETag is "<id>-<part>" in quotes; the finish reply carries
// `archive_etag` with `finish_status`. `stall_part` (when >= 0) is taken but
// never answered, once; `fail_part` (when >= 0) is answered 503, once. Parts
// and finishes of the upload `gone_id` are answered 404 (the service forgot
// it); `gone_finish_only` limits that to the finish.
class FakeProxy {
 public:
  FakeProxy() {
    server_ = std::make_unique<Server>([this](Conn& c) { Serve(c); });
  }

  int Port() const { return server_->Port(); }
  int Connections() const { return server_->Connections(); }

  std::string archive_etag;
  int finish_status = 200;
  int64_t init_blk = kBlk;  // the part size the init reply gives
  int64_t stall_part = -1;
  int64_t fail_part = -1;
  std::string gone_id;
  bool gone_finish_only = false;

  struct Seen {
    std::vector<std::string> inits;                             // ids handed out
    std::vector<std::pair<std::string, int64_t>> parts;         // (id, part) answered
    std::vector<std::pair<std::string, std::string>> finishes;  // (id, body)
  };
  Seen Snapshot() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  static std::string QueryValue(const std::string& target, const std::string& key) {
    size_t q = target.find('?');
    if (q == std::string::npos) return "";
    std::string query = target.substr(q + 1) + "&";
    size_t at = query.find(key + "=");
    if (at == std::string::npos) return "";
    size_t from = at + key.size() + 1;
    return query.substr(from, query.find('&', from) - from);
  }

  void Serve(Conn& c) {
    Request r;
    while (c.ReadRequest(r)) {
      std::string reply_body, headers = "X-SessionId: fake\r\n";
      int status = 200;
      {
        std::unique_lock<std::mutex> l(mu_);
        if (r.method == "POST" && r.target.find("?uploads=") != std::string::npos) {
          std::string id = "U" + std::to_string(seen_.inits.size() + 1);
          seen_.inits.push_back(id);
          reply_body = "{\"UploadId\":\"" + id + "\",\"BlkSize\":" + std::to_string(init_blk) + ",\"Vault\":\"v1\"}";
        } else if (r.method == "PUT") {
          std::string id = QueryValue(r.target, "uploadId");
          int64_t part = std::stoll(QueryValue(r.target, "partNumber"));
          if (part == stall_part) {
            stall_part = -1;
            l.unlock();
            c.Stall();
            return;
          }
          if (part == fail_part) {
            fail_part = -1;
            status = 503;
          } else if (id == gone_id && !gone_finish_only) {
            status = 404;
          } else {
            seen_.parts.emplace_back(id, part);
            headers += "Etag: \"" + id + "-" + std::to_string(part) + "\"\r\n";
          }
        } else if (r.method == "POST") {
          const std::string id = QueryValue(r.target, "uploadId");
          seen_.finishes.emplace_back(id, r.body);
          reply_body = "{\"Etag\":\"body\",\"Vault\":\"v1\",\"Archive\":\"a\",\"ArchiveSize\":2500}";
          headers += "Etag: \"" + archive_etag + "\"\r\n";
          status = id == gone_id ? 404 : finish_status;
        } else {
          status = 400;
        }
      }
      if (!c.Write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(reply_body.size()) +
                   "\r\n" + headers + "\r\n" + reply_body)) {
        return;
      }
    }
  }

  std::mutex mu_;
  Seen seen_;  // protected by mu_
  std::unique_ptr<Server> server_;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lock files go under the profile: keep them in the scratch folder.
    setenv("HOME", home_.Path().c_str(), 1);
    unsetenv("USERPROFILE");
    testutil::WriteFile(file_, std::string(2500, 'q'));
    cfg_.public_key = "pub";
    cfg_.private_key = "priv";
    cfg_.proxy_host = "127.0.0.1:" + std::to_string(proxy_.Port());
    cfg_.indicated_host = "v1.local";
    cfg_.port = 80;
    ASSERT_FALSE(Etag(file_, file_etag_, util::Silent()));
    proxy_.archive_etag = file_etag_;
  }

  MputParam Params() {
    MputParam p;
    // Built, then moved in: GCC 12 warns falsely (-Wrestrict) on the
    // assignment of a literal here.
    p.vault = std::string("v1");
    p.archive = std::string("a");
    p.file_path = file_;
    p.blk_size = kBlk;
    p.threads = 3;
    p.db_interval = 10;
    p.cfg = &cfg_;
    p.stall_timeout = std::chrono::seconds(1);
    return p;
  }

  testutil::ScratchDir home_;
  testutil::ScratchDir data_;
  std::string file_ = data_ / "f.bin";
  std::string file_etag_;
  FakeProxy proxy_;
  config::Config cfg_;
};

TEST_F(EngineTest, BadParametersAreRefusedBeforeAnyRequest) {
  static const struct {
    const char* name;
    std::function<void(MputParam&)> change;
    std::string err;
  } cases[] = {
      {"no threads", [](MputParam& p) { p.threads = 0; }, "part threads must be 1 or more, got 0"},
      {"negative threads", [](MputParam& p) { p.threads = -2; }, "part threads must be 1 or more, got -2"},
      {"zero part size", [](MputParam& p) { p.blk_size = 0; }, "part size must be above 0, got 0"},
      {"etags beyond the file",
       [](MputParam& p) {
         p.etags = {"a", "b", "c", "d"};
       },
       "etag list names part 3 but the file has only 3 parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MputParam p = Params();
    c.change(p);
    EXPECT_EQ(MputWithRetry(p, nullptr, logging::StdReporter()).err.Message(), c.err);
  }
  EXPECT_EQ(proxy_.Connections(), 0);
}

TEST_F(EngineTest, PartSizeOfTheServiceIsCheckedBeforeAnyPart) {
  // A part size that is not positive, or that would cut the file into more
  // than a million parts, fails the upload at once: no part is sent and the
  // upload is not tried again.
  const std::string big = data_ / "big.bin";
  testutil::WriteFile(big, std::string(1000001, 'b'));
  static const struct {
    int64_t blk;
    bool big_file;
    const char* err;
  } cases[] = {
      {0, false, "the service gave part size 0 for upload U"},
      {-4096, false, "the service gave part size -4096 for upload U"},
      {1, true, "the service gave part size 1 for upload U"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blk);
    proxy_.init_blk = c.blk;
    const size_t inits = proxy_.Snapshot().inits.size();
    MputParam p = Params();
    if (c.big_file) p.file_path = big;
    util::Error err = MputWithRetry(p, nullptr, logging::StdReporter()).err;
    EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
    if (c.big_file) {
      EXPECT_NE(err.Message().find("cut into 1000001 parts, more than 1000000"), std::string::npos) << err.Message();
    }
    EXPECT_EQ(proxy_.Snapshot().inits.size(), inits + 1);
  }
  EXPECT_TRUE(proxy_.Snapshot().parts.empty());
  EXPECT_TRUE(proxy_.Snapshot().finishes.empty());

  // A million parts exactly is still an upload.
  service::MinitRetMessage init;
  init.upload_id = "U";
  init.blk_size = 1;
  EXPECT_FALSE(CheckPartSize(init, kMaxParts));
}

TEST_F(EngineTest, StalledPartIsRetriedAsTransportFailure) {
  proxy_.stall_part = 1;
  MputParam p = Params();
  EXPECT_FALSE(MputWithRetry(p, nullptr, logging::StdReporter()).err);
  FakeProxy::Seen seen = proxy_.Snapshot();
  // The retry goes on with the same upload.
  EXPECT_EQ(seen.inits, (std::vector<std::string>{"U1"}));
  ASSERT_EQ(seen.finishes.size(), 1u);
  EXPECT_EQ(seen.finishes[0].first, "U1");
  EXPECT_EQ(seen.finishes[0].second, "U1-0,U1-1,U1-2");
}

// Passes every request on to a real client, counting them.
class CountingTransport : public http::Transport {
 public:
  explicit CountingTransport(http::ClientOptions o) : client_(o) {}
  http::TransportError Do(const http::HttpRequest& req, http::HttpResponse& resp) const override {
    calls_.fetch_add(1);
    return client_.Do(req, resp);
  }
  int Calls() const { return calls_.load(); }

 private:
  http::Client client_;
  mutable std::atomic<int> calls_{0};
};

TEST_F(EngineTest, PartsGoThroughTheTransportGiven) {
  CountingTransport transport(PartClientOptions(std::chrono::seconds(1)));
  MputParam p = Params();
  p.part_transport = &transport;
  EXPECT_FALSE(MputWithRetry(p, nullptr, util::Silent()).err);
  // The three parts; init and finish have clients of their own.
  EXPECT_EQ(transport.Calls(), 3);
  EXPECT_EQ(proxy_.Snapshot().parts.size(), 3u);
}

TEST_F(EngineTest, ResumeRecordIsTakenOnlyWhenItFitsTheFile) {
  static const struct {
    const char* name;
    std::vector<std::string> recorded;
    std::vector<std::string> inits;
    std::vector<std::pair<std::string, int64_t>> parts;
    std::string finish_id, finish_body;
  } cases[] = {
      {"fits: the missing parts go under the recorded id",
       {"\"OLD-0\"", "", ""},
       {},
       {{"OLD", 1}, {"OLD", 2}},
       "OLD",
       "OLD-0,OLD-1,OLD-2"},
      {"too short: a new upload", {"\"OLD-0\"", ""}, {"U1"}, {{"U1", 0}, {"U1", 1}, {"U1", 2}}, "U1", "U1-0,U1-1,U1-2"},
      {"too long: a new upload",
       {"\"OLD-0\"", "", "", ""},
       {"U1"},
       {{"U1", 0}, {"U1", 1}, {"U1", 2}},
       "U1",
       "U1-0,U1-1,U1-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy proxy;
    // The finish is refused, so the record stays in place to be looked at.
    proxy.archive_etag = file_etag_;
    proxy.finish_status = 400;
    cfg_.proxy_host = "127.0.0.1:" + std::to_string(proxy.Port());
    testutil::ScratchDir db;
    {
      state::MputRecordMgr store(db.Path(), Etag, logging::StdReporter());
      ASSERT_FALSE(store.RecordMputProgress("v1", "a", file_, "OLD", file_etag_, c.recorded));
      store.WaitBackgroundJobs();
    }
    state::MputRecordMgr store(db.Path(), Etag, logging::StdReporter());
    ASSERT_FALSE(store.Init());
    MputParam p = Params();
    p.resume = true;
    p.threads = 1;  // parts go out in order
    EXPECT_EQ(MputWithRetry(p, &store, logging::StdReporter()).err.HttpStatus(), 400);
    store.WaitBackgroundJobs();

    FakeProxy::Seen seen = proxy.Snapshot();
    EXPECT_EQ(seen.inits, c.inits);
    EXPECT_EQ(seen.parts, c.parts);
    ASSERT_EQ(seen.finishes.size(), 1u);
    EXPECT_EQ(seen.finishes[0].first, c.finish_id);
    EXPECT_EQ(seen.finishes[0].second, c.finish_body);

    // The record left behind is the last upload's: its id with its ETags.
    state::MputRecordMgr after(db.Path(), Etag, logging::StdReporter());
    state::MputUploadRecord rec;
    ASSERT_FALSE(after.FetchMputProgress("v1", "a", file_etag_, rec));
    EXPECT_EQ(rec.upload_id, c.finish_id);
    std::vector<std::string> want;
    for (const auto& [id, part] : c.parts) want.push_back("\"" + id + "-" + std::to_string(part) + "\"");
    if (c.inits.empty()) want.insert(want.begin(), "\"OLD-0\"");
    EXPECT_EQ(rec.etags, want);
  }
}

// Part 2 fails once with 503; the second attempt sends only that part under
// the same upload, whether or not the first one had recorded its ETags yet.
TEST_F(EngineTest, RecordIsWrittenWhilePartsArriveOnlyOncePerInterval) {
  static const struct {
    const char* name;
    int interval;
    std::vector<std::string> inits;
    std::vector<std::pair<std::string, int64_t>> parts;
    std::string finish_id, finish_body;
  } cases[] = {
      // Every part of the first attempt arrives well within 10 s: nothing
      // was recorded before the failure; the run still holds the ETags.
      {"interval not yet over", 10, {"U1"}, {{"U1", 0}, {"U1", 1}, {"U1", 2}}, "U1", "U1-0,U1-1,U1-2"},
      // An interval that is always over records each ETag as it arrives:
      // the retry sends only the failed part, under the recorded upload.
      {"interval always over", -1, {"U1"}, {{"U1", 0}, {"U1", 1}, {"U1", 2}}, "U1", "U1-0,U1-1,U1-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy proxy;
    proxy.archive_etag = file_etag_;
    proxy.fail_part = 2;
    cfg_.proxy_host = "127.0.0.1:" + std::to_string(proxy.Port());
    testutil::ScratchDir db;
    state::MputRecordMgr store(db.Path(), Etag, logging::StdReporter());
    ASSERT_FALSE(store.Init());
    MputParam p = Params();
    p.resume = true;
    p.threads = 1;  // parts go out in order
    p.db_interval = c.interval;
    EXPECT_FALSE(MputWithRetry(p, &store, logging::StdReporter()).err);
    store.WaitBackgroundJobs();

    FakeProxy::Seen seen = proxy.Snapshot();
    EXPECT_EQ(seen.inits, c.inits);
    EXPECT_EQ(seen.parts, c.parts);
    ASSERT_EQ(seen.finishes.size(), 1u);
    EXPECT_EQ(seen.finishes[0].first, c.finish_id);
    EXPECT_EQ(seen.finishes[0].second, c.finish_body);
    // The finish named the local file's ETag: the record is gone.
    state::MputRecordMgr after(db.Path(), Etag, logging::StdReporter());
    state::MputUploadRecord rec;
    EXPECT_EQ(after.FetchMputProgress("v1", "a", file_etag_, rec).Message(), "no mput upload record");
  }
}

// Writes a record of upload OLD with part 0 sent into a store in `db`.
void RecordOld(const std::string& db, const std::string& file, const std::string& file_etag) {
  state::MputRecordMgr store(db, Etag, logging::StdReporter());
  ASSERT_FALSE(store.RecordMputProgress("v1", "a", file, "OLD", file_etag, {"\"OLD-0\"", "", ""}));
  store.WaitBackgroundJobs();
}

TEST_F(EngineTest, ArchiveEtagOtherThanTheLocalFilesFailsAndDropsTheRecord) {
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resume" : "no resume");
    FakeProxy proxy;
    proxy.archive_etag = "AQAAAOtherContentOtherContentOth";
    cfg_.proxy_host = "127.0.0.1:" + std::to_string(proxy.Port());
    testutil::ScratchDir db;
    RecordOld(db.Path(), file_, file_etag_);
    state::MputRecordMgr store(db.Path(), Etag, logging::StdReporter());
    ASSERT_FALSE(store.Init());
    MputParam p = Params();
    p.resume = resume;
    testutil::LogCapture log;
    util::Error err = MputWithRetry(p, &store, logging::StdReporter()).err;
    EXPECT_EQ(err.Kind(), util::ErrorKind::kInvalidReply);
    EXPECT_EQ(
        err.Message(),
        "etag mismatch: the service stored [AQAAAOtherContentOtherContentOth], the local file is [" + file_etag_ + "]");
    EXPECT_EQ(proxy.Snapshot().finishes.size(), 1u) << "a mismatch is not retried";
    store.WaitBackgroundJobs();
    state::MputRecordMgr after(db.Path(), Etag, logging::StdReporter());
    state::MputUploadRecord rec;
    // With resume the finish closed the recorded upload: its record is gone,
    // so the next run starts clean. Without, the record is not touched.
    EXPECT_EQ(after.FetchMputProgress("v1", "a", file_etag_, rec).Message(), resume ? "no mput upload record" : "");
  }
}

TEST_F(EngineTest, ForgottenUploadStartsAfreshAndGivenUploadIsKept) {
  static const struct {
    const char* name;
    std::string given_id;  // --uploadid
    bool finish_only;      // only the finish is answered 404
    bool ok;
    std::vector<std::string> inits;
    std::vector<std::pair<std::string, int64_t>> parts;
    std::vector<std::string> finish_ids;
  } cases[] = {
      // The recorded upload is gone: its record is dropped and the next
      // attempt starts a new upload at once.
      {"404 to a part of the recorded upload", "", false, true, {"U1"}, {{"U1", 0}, {"U1", 1}, {"U1", 2}}, {"U1"}},
      {"404 to the finish of the recorded upload",
       "",
       true,
       true,
       {"U1"},
       {{"OLD", 1}, {"OLD", 2}, {"U1", 0}, {"U1", 1}, {"U1", 2}},
       {"OLD", "U1"}},
      // An upload the caller named is the one used, the record aside; when
      // the service does not know it, that is the outcome.
      {"given upload id wins over the record",
       "MINE",
       false,
       true,
       {},
       {{"MINE", 0}, {"MINE", 1}, {"MINE", 2}},
       {"MINE"}},
      {"given upload id unknown to the service", "OLD", false, false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy proxy;
    proxy.archive_etag = file_etag_;
    proxy.gone_id = "OLD";
    proxy.gone_finish_only = c.finish_only;
    cfg_.proxy_host = "127.0.0.1:" + std::to_string(proxy.Port());
    testutil::ScratchDir db;
    RecordOld(db.Path(), file_, file_etag_);
    state::MputRecordMgr store(db.Path(), Etag, logging::StdReporter());
    ASSERT_FALSE(store.Init());
    MputParam p = Params();
    p.resume = true;
    p.threads = 1;
    p.upload_id = c.given_id;
    testutil::LogCapture log;
    util::Error err = MputWithRetry(p, &store, logging::StdReporter()).err;
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (!c.ok) {
      EXPECT_EQ(err.HttpStatus(), 404);
    }
    store.WaitBackgroundJobs();

    FakeProxy::Seen seen = proxy.Snapshot();
    EXPECT_EQ(seen.inits, c.inits);
    EXPECT_EQ(seen.parts, c.parts);
    std::vector<std::string> finish_ids;
    for (const auto& f : seen.finishes) finish_ids.push_back(f.first);
    EXPECT_EQ(finish_ids, c.finish_ids);
    // No record of the forgotten upload survives.
    state::MputRecordMgr after(db.Path(), Etag, logging::StdReporter());
    state::MputUploadRecord rec;
    util::Error fetched = after.FetchMputProgress("v1", "a", file_etag_, rec);
    if (!fetched) {
      EXPECT_NE(rec.upload_id, "OLD");
    }
  }
}

}  // namespace
}  // namespace transfer
