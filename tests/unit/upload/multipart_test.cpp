// One part of a multipart upload against a real socket on loopback: what
// goes on the wire, and the outcome it returns.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "service/signing.h"
#include "upload/multipart.h"
#include "unit/http/local_server.h"
#include "unit/state/scratch.h"

namespace transfer {
namespace {

using testsrv::Conn;
using testsrv::Request;
using testsrv::Server;

// Part n starts at byte n * 1000, so the 2500-byte file has parts 0 and 1 of 1000 bytes and part 2
// of 500.
constexpr int64_t kBlk = 1000;

// A PartResult flattened into two flags, so that a test can also see the third outcome: a part
// given up sets neither.
struct Outcome {
  bool got_etag = false;
  ETagInfo etag;
  bool got_err = false;
  service::PartOutcome err;
};

// Sends part `part` of `file` to the proxy at 127.0.0.1:`port`.
Outcome SendPart(const std::string& file, int64_t size, int64_t part, int port, config::Config& cfg,
                 const std::atomic<bool>* cancel = nullptr, int64_t blk = kBlk) {
  cfg.public_key = "pub";
  cfg.private_key = "priv";
  cfg.proxy_host = "127.0.0.1:" + std::to_string(port);
  // The socket goes to proxy_host; this name is what the Host header carries.
  cfg.indicated_host = "v1.local";
  cfg.port = 80;
  MputParam p;
  p.vault = "v1";
  // The space here and the plus in the upload id need escaping in the request target, as %20 and
  // %2B. A plus left bare could be read as a space in the query.
  p.archive = "dir/a b";
  p.file_path = file;
  p.upload_id = "U+1";
  p.blk_size = blk;
  p.threads = 1;
  // The parameters only point at the caller's config, which therefore has to outlive the call.
  p.cfg = &cfg;
  // The part requests go through the transport given, here a client whose
  // stalls end after a second.
  const http::Client transport(PartClientOptions(std::chrono::seconds(1)));
  // The size passed is the whole file's, not the part's; the length of a short last part follows
  // from it: 2500 - 2 * 1000 = 500.
  const PartResult r = MultiUploadSingleBlock(p, transport, part, size, 0, 0, util::Silent(), cancel);
  Outcome o;
  o.got_etag = r.state == PartResult::State::kSent;
  o.etag = r.sent;
  o.got_err = r.state == PartResult::State::kFailed;
  o.err = r.failed;
  return o;
}

// Answers every request with `reply` (status line onwards), recording it.
Server::Handler Answer(Server*& self, std::string status, std::string headers, std::string body = "") {
  // The handler is needed to construct the server it records into, so the pointer is captured by
  // reference and filled in afterwards. Each test must set it before sending a request. The
  // strings are copied because the handler outlives this call.
  return [&self, status, headers, body](Conn& c) {
    Request r;
    while (c.ReadRequest(r)) {
      // Recorded before the reply is written, so a test that has its outcome finds the request in
      // Requests() without waiting.
      self->Record(r);
      // Each line in the headers argument must bring its own CRLF; the one added after them closes
      // the head.
      if (!c.Write("HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
                   "\r\n" + body)) {
        return;
      }
    }
  };
}

class PartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The letters repeat every 26 bytes, which does not divide 1000, so the parts start
    // differently: part 0 with 'a', part 1 with 'm' (1000 % 26 = 12), part 2 with 'y' (2000 % 26 =
    // 24). A wrong offset shows up in the body.
    for (int i = 0; i < 2500; ++i) content_.push_back(static_cast<char>('a' + i % 26));
    testutil::WriteFile(file_, content_);
  }
  testutil::ScratchDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string file_ = dir_ / "data.bin";
  std::string content_;
  config::Config cfg_;
};

TEST_F(PartTest, WireFormOfTheLastShortPart) {
  Server* srv = nullptr;
  Server server(Answer(srv, "200 OK", "Etag: \"e2\"\r\nX-SessionId: s\r\n"));
  srv = &server;
  Outcome o = SendPart(file_, 2500, 2, server.Port(), cfg_);
  ASSERT_TRUE(o.got_etag);
  EXPECT_FALSE(o.got_err);
  EXPECT_EQ(o.etag.partnumber, 2);
  EXPECT_EQ(o.etag.etag, "\"e2\"");  // kept as the service gave it

  const std::vector<Request> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const Request& r = seen[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/dir/a%20b?partNumber=2&uploadId=U%2B1");
  EXPECT_EQ(r.Header("Host"), "v1.local");
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.Header("User-Agent"), "Zephlore Manager:0.0.5");
  std::string sig;
  // What is signed differs from the request line: the vault leads the path and the archive name is
  // unescaped.
  ASSERT_FALSE(service::SignatureProxy("PUT", "", "", "application/octet-stream", "/v1/dir/a b", "priv", {}, sig));
  EXPECT_EQ(r.Header("Authorization"), "Quorix pub:" + sig);
  EXPECT_EQ(r.body, content_.substr(2000));
}

TEST_F(PartTest, MiddlePartCarriesExactlyItsBytes) {
  Server* srv = nullptr;
  Server server(Answer(srv, "200 OK", "Etag: e1\r\n"));
  srv = &server;
  Outcome o = SendPart(file_, 2500, 1, server.Port(), cfg_);
  ASSERT_TRUE(o.got_etag);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, content_.substr(1000, 1000));
}

TEST_F(PartTest, FailuresAreReturnedWithTheirKind) {
  static const struct {
    const char* name;
    std::string status, headers, body;
    util::ErrorKind want_kind;
    // -1 stands for an error without an HTTP status. A 200 lacking its Etag is an invalid reply,
    // so it reports -1 and not 200.
    int want_status;
    std::string want_err;  // prefix
    std::string want_session;
  } cases[] = {
      {"200 without Etag", "200 OK", "X-SessionId: s1\r\n", "", util::ErrorKind::kInvalidReply, -1,
       "Etag is empty, something must be wrong", "s1"},
      {"403", "403 Forbidden", "X-SessionId: s2\r\n", "{\"RetCode\":40300}", util::ErrorKind::kHttp, 403,
       "403 X-SessionId: s2", "s2"},
      {"503 without session", "503 Busy", "", "", util::ErrorKind::kHttp, 503, "503 X-SessionId: ", ""},
      // A session id that would drive the terminal is escaped.
      {"session id with a control sequence", "404 Gone", "X-SessionId: a\x1b[2Jb\r\n", "", util::ErrorKind::kHttp, 404,
       "404 X-SessionId: a\\x1b[2Jb", "a\\x1b[2Jb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server* srv = nullptr;
    Server server(Answer(srv, c.status, c.headers, c.body));
    srv = &server;
    Outcome o = SendPart(file_, 2500, 1, server.Port(), cfg_);
    EXPECT_FALSE(o.got_etag);
    ASSERT_TRUE(o.got_err);
    EXPECT_EQ(o.err.err.Kind(), c.want_kind);
    EXPECT_EQ(o.err.err.Status(-1), c.want_status);
    // Compares the start only, leaving room for further text after the session id.
    EXPECT_EQ(o.err.err.Message().rfind(c.want_err, 0), 0u) << o.err.err.Message();
    EXPECT_EQ(o.err.partnumber, 1);
    EXPECT_EQ(o.err.sessionid, c.want_session);
  }
}

TEST_F(PartTest, PeerThatStopsReadingFailsAsTransportFailure) {
  // Takes the request head, never reads the body, never answers: without a
  // stall limit this part would wait for ever. The part is larger than the
  // socket buffers so that the sender really blocks.
  std::string big(8 << 20, 'x');
  // Replaces the 2500 bytes from SetUp; the part size passed below equals the file size, so part 0
  // is all 8 MiB.
  testutil::WriteFile(file_, big);
  Server server([](Conn& c) {
    Request r;
    // With false the body is left unread on the socket, which is what fills the buffers.
    if (c.ReadRequest(r, false)) c.Stall();
  });
  Outcome o = SendPart(file_, static_cast<int64_t>(big.size()), 0, server.Port(), cfg_, nullptr,
                       static_cast<int64_t>(big.size()));
  EXPECT_FALSE(o.got_etag);
  ASSERT_TRUE(o.got_err);
  EXPECT_EQ(o.err.err.Kind(), util::ErrorKind::kTransport);
  // The text tells the stall limit from other transport failures, such as a reset connection.
  EXPECT_NE(o.err.err.Message().find("timeout"), std::string::npos) << o.err.err.Message();
}

TEST_F(PartTest, PeerThatNeverAnswersFailsAsTransportFailure) {
  Server server([](Conn& c) {
    Request r;
    // Here the body is taken in full, so the stall limit has to end the wait for the reply, not
    // the sending.
    if (c.ReadRequest(r)) c.Stall();
  });
  Outcome o = SendPart(file_, 2500, 0, server.Port(), cfg_);
  ASSERT_TRUE(o.got_err);
  EXPECT_EQ(o.err.err.Kind(), util::ErrorKind::kTransport);
}

// The two kinds must stay apart because MputRetryable retries a transport failure but not a local
// one.
TEST_F(PartTest, UnreachableProxyIsTransportFailureAndMissingFileIsLocal) {
  testsrv::ClosedPort closed;
  Outcome o = SendPart(file_, 2500, 0, closed.Port(), cfg_);
  ASSERT_TRUE(o.got_err);
  EXPECT_EQ(o.err.err.Kind(), util::ErrorKind::kTransport);

  Server* srv = nullptr;
  Server server(Answer(srv, "200 OK", "Etag: e\r\n"));
  srv = &server;
  o = SendPart(dir_ / "missing.bin", 2500, 0, server.Port(), cfg_);
  ASSERT_TRUE(o.got_err);
  EXPECT_EQ(o.err.err.Kind(), util::ErrorKind::kLocal);
  EXPECT_EQ(o.err.err.Status(-1), -1);
  // The missing file is noticed before a connection is opened, although the server would have
  // answered 200.
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(PartTest, GivenUpPartReportsNothing) {
  Server* srv = nullptr;
  Server server(Answer(srv, "200 OK", "Etag: e\r\n"));
  srv = &server;
  // Set before the call, so the part is given up from the start. The server would answer with an
  // Etag, so a part sent regardless would show as got_etag.
  std::atomic<bool> cancel{true};
  Outcome o = SendPart(file_, 2500, 0, server.Port(), cfg_, &cancel);
  EXPECT_FALSE(o.got_etag);
  EXPECT_FALSE(o.got_err);
}

}  // namespace
}  // namespace transfer
