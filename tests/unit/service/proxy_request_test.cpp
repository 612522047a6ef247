// The storage-proxy request pattern against a real socket on loopback: what
// goes on the wire, where a request stops and what it reports, and the usual
// handling of a failure body.
#include "service/proxy_request.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "service/replies.h"
#include "unit/logging/log_test_util.h"
#include "unit/http/local_server.h"

namespace service {
namespace {

using testsrv::Conn;
using testsrv::Request;
using testsrv::Server;

constexpr const char* kPub = "pub-key";
constexpr const char* kPriv = "private-key";

// The address in proxy_host requires indicated_host, which then becomes the Host header. Port 80
// is only the fallback and stays unused while proxy_host names a port of its own.
config::Config ConfigFor(int port) {
  config::Config c;
  c.public_key = kPub;
  c.private_key = kPriv;
  c.proxy_host = "127.0.0.1:" + std::to_string(port);
  c.indicated_host = "v1.local";
  c.port = 80;
  return c;
}

// Records each request and answers with the status, body and headers given.
struct Answering {
  // Status, body and headers are read anew for each reply, so a test can change them after the
  // server has started.
  int status = 200;
  std::string body;
  // Raw header text: each line must bring its own line end.
  std::string headers = "X-SessionId: sess-9\r\n";
  // Declared after the fields its handler reads, so it is destroyed before them.
  std::unique_ptr<Server> server;

  Answering() {
    server = std::make_unique<Server>([this](Conn& c) {
      Request r;
      while (c.ReadRequest(r)) {
        // Recording comes before the reply, so the request is already listed when DoProxyRequest
        // returns to the test.
        server->Record(r);
        if (!c.Reply(status, body, headers)) return;
      }
    });
  }
};

// Captures the standard logger's lines as "[LEVEL]message".
struct LogCapture {
  std::shared_ptr<logtest::Recorder> rec = std::make_shared<logtest::Recorder>();
  // Saved by the member initializer, which runs before the constructor body overwrites the
  // logger's flags.
  int flags = logging::Std().Flags();
  LogCapture() {
    logging::SetOutput(rec);
    // With the level as the only header, whole lines can be compared without times or file names.
    logging::Std().SetFlags(logging::kHeaderLevel);
    logging::SetOutputLevel(2);
  }
  // Puts back the output and the flags but not the output level, so a test that changes the level
  // must reset it itself.
  ~LogCapture() {
    logging::SetOutput(2);
    logging::Std().SetFlags(flags);
  }
  std::string All() { return rec->All(); }
};

// Computes the expected header with the same SignatureProxy that the program offers. It therefore
// checks which method, content type and resource were signed, not the signature algorithm itself.
std::string Auth(std::string_view method, std::string_view content_type, std::string_view resource) {
  std::string sig;
  EXPECT_FALSE(SignatureProxy(method, "", "", content_type, resource, kPriv, {}, sig));
  return "Quorix " + std::string(kPub) + ":" + sig;
}

TEST(ProxyRequest, WireForm) {
  // Each case: what the caller asks, and the request line and headers the
  // server must see. The signature always covers the unescaped name and
  // never the query.
  static const struct {
    const char* name;
    const char* method;
    const char* archive;
    QueryMap query;
    bool authorization, user_agent;
    // The content type that enters the signature is given apart from the header that is sent. The
    // PUT row sets both to "text/plain", so that what is signed agrees with what the server sees.
    const char* sign_type;
    http::Headers extra;
    const char* target;
  } cases[] = {
      {"listing",
       "POST",
       "",
       {{"list", ""}, {"Marker", ""}, {"Prefix", "a b"}, {"Limit", "20"}},
       true,
       true,
       "",
       {},
       "/?Limit=20&Marker=&Prefix=a+b&list="},
      {"blank and slash", "DELETE", "dir/file name.txt", {}, true, true, "", {}, "/dir/file%20name.txt"},
      {"query characters in name",
       "POST",
       "a?b#c%d",
       {{"activate", ""}},
       true,
       true,
       "",
       {},
       "/a%3Fb%23c%25d?activate="},
      {"non-ASCII name",
       "PUT",
       "\xc3\xa9t\xc3\xa9",
       {},
       true,
       false,
       "text/plain",
       {{"Content-Type", "text/plain"}},
       "/%C3%A9t%C3%A9"},
      {"query signature, range",
       "GET",
       "x",
       {{"Signature", "s/+="}},
       false,
       true,
       "",
       {{"Range", "bytes=0-9"}},
       "/x?Signature=s%2F%2B%3D"},
  };
  Answering srv;
  config::Config cfg = ConfigFor(srv.server->Port());
  for (const auto& c : cases) {
    ProxyRequest req;
    req.method = c.method;
    req.vault = "v1";
    req.archive = c.archive;
    req.query = c.query;
    req.authorization = c.authorization;
    req.user_agent = c.user_agent;
    req.sign_content_type = c.sign_type;
    req.headers = c.extra;
    ProxyReply r = DoProxyRequest(req, cfg);
    ASSERT_TRUE(r.Ok()) << c.name << ": " << r.err.Message();
    ASSERT_FALSE(srv.server->Requests().empty());
    // One server serves all rows and its list keeps growing, so the last entry is the request just
    // made.
    Request got = srv.server->Requests().back();
    EXPECT_EQ(got.method, c.method) << c.name;
    EXPECT_EQ(got.target, c.target) << c.name;
    // Over plain http the reported URL names the address that was connected to, while the Host
    // header names the vault.
    EXPECT_EQ(r.url, "http://127.0.0.1:" + std::to_string(srv.server->Port()) + c.target) << c.name;
    EXPECT_EQ(got.Header("Host"), "v1.local") << c.name;
    if (c.authorization) {
      // The resource is the vault and the raw archive name, for example "/v1/a?b#c%d" where the
      // request line has "/a%3Fb%23c%25d". A listing has no archive and signs "/v1/".
      EXPECT_EQ(got.Header("Authorization"), Auth(c.method, c.sign_type, std::string("/v1/") + c.archive)) << c.name;
    } else {
      EXPECT_FALSE(got.Has("Authorization")) << c.name;
    }
    EXPECT_EQ(got.Header("User-Agent"), c.user_agent ? "Zephlore Manager:0.0.5" : "") << c.name;
    for (const auto& h : c.extra) EXPECT_EQ(got.Header(h.name), h.value) << c.name;
    // These methods normally carry a body, so an empty one is stated as length 0 instead of being
    // left open.
    if (std::string(c.method) == "POST" || std::string(c.method) == "PUT") {
      EXPECT_EQ(got.Header("Content-Length"), "0") << c.name;
    }
    // An Expect header would make the client wait for the server's go-ahead before it sends a
    // body.
    EXPECT_FALSE(got.Has("Expect")) << c.name;
  }
}

TEST(ProxyRequest, NamePathUsesVaultHostAndConfiguredPortFallback) {
  Answering srv;
  config::Config cfg = ConfigFor(0);
  // A name, not an address: the Host is the vault name followed by
  // proxy_host from its first dot, and without a port the configured one.
  cfg.proxy_host = "127.0.1";
  // Must be empty here: a set indicated_host would be taken as the Host and hide the derived name.
  cfg.indicated_host = "";
  cfg.port = srv.server->Port();
  ProxyRequest req;
  req.vault = "vx";
  req.archive = "k";
  ProxyReply r = DoProxyRequest(req, cfg);
  ASSERT_TRUE(r.Ok()) << r.err.Message();
  // From "127.0.1" the part ".0.1" is kept and put after "vx". That the request arrived at all
  // shows that the configured port was used.
  EXPECT_EQ(srv.server->Requests().at(0).Header("Host"), "vx.0.1");
}

TEST(ProxyRequest, Outcomes) {
  Answering srv;
  srv.status = 503;
  srv.body = "{\"RetCode\":1}";
  config::Config cfg = ConfigFor(srv.server->Port());

  ProxyRequest req;
  req.method = "DELETE";
  req.vault = "v1";
  req.archive = "a";
  // Only 204 counts as success, so the server's 503 becomes an error although the exchange itself
  // worked.
  req.accept = {204};
  ProxyReply r = DoProxyRequest(req, cfg);
  EXPECT_EQ(r.err.Kind(), util::ErrorKind::kHttp);
  EXPECT_EQ(r.err.HttpStatus(), 503);
  // No step is named, because the request ran to its end and only the status was refused. That is
  // also why Answered() holds below and the body stays available for judging.
  EXPECT_EQ(r.step, ProxyStep::kNone);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.session_id, "sess-9");
  EXPECT_EQ(r.err.Message(), "503 X-SessionId: sess-9");
  EXPECT_EQ(r.response.body, "{\"RetCode\":1}");
  EXPECT_TRUE(r.Answered());

  // An empty accept list takes any status.
  req.accept = {};
  r = DoProxyRequest(req, cfg);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.status, 503);

  // Compared again after the loop, to show that none of the stopped requests was sent.
  const size_t sent = srv.server->Requests().size();
  static const struct {
    const char* name;
    // Null selects a proxy_host that leads to the live server.
    const char* proxy_host;
    const char* indicated;
    const char* vault;
    ProxyStep step;  // where it stopped
    int status;
    const char* err_prefix;
  } stops[] = {
      {"address without indicated_host", "127.0.0.1:1", "", "v1", ProxyStep::kHostName, 0,
       "host is IP,then should use indicated_host"},
      {"name without a dot", "localhost:1", "", "v1", ProxyStep::kHostName, 0, "invalid proxy_host in config"},
      {"unresolvable name", "nonexistent.invalid:1", "", "v1", ProxyStep::kResolve, 0, ""},
      {"line break in the vault name", nullptr, "", "v1\r\nX-Evil: 1", ProxyStep::kCreate, 0, ""},
  };
  for (const auto& c : stops) {
    config::Config bad = cfg;
    if (c.proxy_host) bad.proxy_host = c.proxy_host;
    // Empty in all rows, so the Host has to come from proxy_host and the vault name.
    bad.indicated_host = c.indicated;
    // "127.0.1" counts as a name, so the vault name with its line break becomes the start of the
    // Host header, where it would open a header line of its own. The server is reachable this
    // time, so it is the refusal in kCreate that keeps the request from it.
    if (!c.proxy_host) bad.proxy_host = "127.0.1:" + std::to_string(srv.server->Port());
    ProxyRequest q;
    q.vault = c.vault;
    q.archive = "a";
    ProxyReply out = DoProxyRequest(q, bad);
    EXPECT_EQ(out.step, c.step) << c.name;
    // A stop before sending is a local error with status 0, in contrast to the 600 of a failed
    // connection.
    EXPECT_EQ(out.err.Kind(), util::ErrorKind::kLocal) << c.name;
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_TRUE(out.err) << c.name;
    EXPECT_EQ(out.err.Message().rfind(c.err_prefix, 0), 0u) << c.name << ": " << out.err.Message();
    EXPECT_FALSE(out.Answered()) << c.name;
  }
  EXPECT_EQ(srv.server->Requests().size(), sent) << "a stopped request reached the server";
}

TEST(ProxyRequest, TransportFailureIs600) {
  testsrv::ClosedPort closed;
  ProxyRequest req;
  req.vault = "v1";
  req.archive = "a";
  ProxyReply r = DoProxyRequest(req, ConfigFor(closed.Port()));
  EXPECT_EQ(r.err.Kind(), util::ErrorKind::kTransport);
  EXPECT_EQ(r.step, ProxyStep::kSend);
  // 600 lies outside the HTTP range and stands for a request that was sent off but got no reply.
  EXPECT_EQ(r.status, 600);
  EXPECT_EQ(r.session_id, "");
  // The request sets no method, so this also shows that GET is the default.
  EXPECT_EQ(r.err.Message().rfind("Get \"http://127.0.0.1:", 0), 0u) << r.err.Message();
}

TEST(ProxyRequest, UrlIsReportedAtDebugLevelOnly) {
  Answering srv;
  config::Config cfg = ConfigFor(srv.server->Port());
  ProxyRequest req;
  req.vault = "v1";
  req.archive = "a b";
  req.report = &logging::StdReporter();
  LogCapture log;
  // Has to follow the LogCapture, whose constructor sets level 2 and would hide the debug line.
  logging::SetOutputLevel(1);
  logging::Std().SetFlags(logging::kHeaderLevel | logging::kHeaderShortFile);
  // The line names the caller, not the request code.
  const int line = __LINE__ + 1;
  ASSERT_TRUE(DoProxyRequest(req, cfg).Ok());
  // The expected number relies on the request standing directly below the __LINE__ + 1 line;
  // anything put between the two, even a comment, breaks the comparison. The archive name appears
  // in its escaped form.
  EXPECT_EQ(log.All(), "[DEBUG]proxy_request_test.cpp:" + std::to_string(line) +
                           ": http://127.0.0.1:" + std::to_string(srv.server->Port()) + "/a%20b\n");
  // Drops the line already checked, so the empty results below speak for the later requests alone.
  log.rec->Clear();
  logging::SetOutputLevel(2);
  ASSERT_TRUE(DoProxyRequest(req, cfg).Ok());
  EXPECT_EQ(log.All(), "");
  // Without a reporter nothing is reported, whatever the level.
  logging::SetOutputLevel(1);
  req.report = nullptr;
  ASSERT_TRUE(DoProxyRequest(req, cfg).Ok());
  EXPECT_EQ(log.All(), "");
  // LogCapture does not restore the level, so it is set back here for the tests that follow.
  logging::SetOutputLevel(2);
}

TEST(ProxyRequest, JudgeReplyReportsTheUsualFailureLines) {
  // log: the exact lines, or for a decoding failure nullptr (one line of
  // the decode text, the joining blank and the decoder's own text).
  static const struct {
    const char* name;
    const char* body;
    bool ok;
    const char* log;
  } cases[] = {
      {"not JSON", "<html>bad gateway</html>", false, nullptr},
      {"empty body", "", false, nullptr},
      {"wrong type", "{\"RetCode\":\"x\"}", false, nullptr},
      {"reason and session", "{\"RetCode\":170,\"ErrMsg\":\"no such archive\"}", false,
       "[ERROR]why:  no such archive\n[ERROR]sid: sess-9\n"},
      {"small-letter keys", "{\"retcode\":5,\"errmsg\":\"lower\"}", false, "[ERROR]why:  lower\n[ERROR]sid: sess-9\n"},
      {"RetCode 0", "{\"RetCode\":0,\"ErrMsg\":\"ignored\"}", true, ""},
      // A message cannot start a line of its own or drive the terminal.
      {"control characters", "{\"RetCode\":3,\"ErrMsg\":\"a\\n[ERROR]forged\\u001b[2J\"}", false,
       "[ERROR]why:  a\\x0a[ERROR]forged\\x1b[2J\n[ERROR]sid: sess-9\n"},
      {"empty object", "{}", true, ""},
  };
  for (const auto& c : cases) {
    ProxyReply reply;
    // The reply is built by hand with status 500 throughout. The rows with RetCode 0 and "{}"
    // still count as success, so the verdict comes from the body and not from this error.
    reply.err = util::Error::Http(500, "500 X-SessionId: sess-9");
    reply.session_id = "sess-9";
    reply.response.body = c.body;
    DeleteArchiveRetMessage msg;
    // A new capture for each row starts with an empty record.
    LogCapture log;
    // The three labels introduce the decoding error, the service's message and the session. A
    // blank is added after each label, so "why: " shows two blanks in the log and "sid:" one.
    EXPECT_EQ(JudgeReply(logging::StdReporter(), reply, {"dec: ", "why: ", "sid:"}, msg), c.ok) << c.name;
    std::string got = log.All();
    if (c.log == nullptr) {
      EXPECT_EQ(got.rfind("[ERROR]dec:  ", 0), 0u) << c.name << ": " << got;
      // The prefix has 13 characters and the line end is one more, so a length above 14 means that
      // some text of the decoder is there.
      EXPECT_GT(got.size(), 14u) << c.name;
      // The first line break is also the last character, so exactly one line was written.
      EXPECT_EQ(got.find('\n'), got.size() - 1) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.log) << c.name;
    }
  }
}

TEST(ProxyRequest, SessionIdIsEscaped) {
  Answering srv;
  srv.status = 500;
  // Holds the raw bytes 0x1b and 0x7f. Each must come back as four printable characters, both in
  // session_id and in the error text, so that printing them cannot change the terminal's state.
  srv.headers = "X-SessionId: s\x1b[31mred\x7f\r\n";
  ProxyRequest req;
  req.vault = "v1";
  req.archive = "a";
  ProxyReply r = DoProxyRequest(req, ConfigFor(srv.server->Port()));
  EXPECT_EQ(r.err.Kind(), util::ErrorKind::kHttp);
  EXPECT_EQ(r.session_id, "s\\x1b[31mred\\x7f");
  EXPECT_EQ(r.err.Message(), "500 X-SessionId: s\\x1b[31mred\\x7f");
}

TEST(ProxyRequest, ReplyTooLargeToKeepFailsWithItsStatus) {
  // A body kept in memory stops at 64 MiB; the service did answer, so the
  // status stays (a 200 is not retried like a broken connection).
  Server server([](Conn& c) {
    Request r;
    if (!c.ReadRequest(r)) return;
    // One byte over the limit, the smallest body that must be refused.
    const size_t total = http::kMaxReplyBody + 1;
    if (!c.Write("HTTP/1.1 200 OK\r\nX-SessionId: big\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n")) {
      return;
    }
    const std::string chunk(1 << 20, 'x');
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
      // The last piece is cut to what remains: after 64 chunks of 1 MiB a single byte is left. A
      // failed write means that the client has hung up, which is expected here.
      if (!c.Write(chunk.substr(0, std::min(chunk.size(), total - sent)))) return;
    }
  });
  ProxyRequest req;
  req.vault = "v1";
  req.archive = "a";
  ProxyReply r = DoProxyRequest(req, ConfigFor(server.Port()));
  EXPECT_EQ(r.step, ProxyStep::kSend);
  // Not counted as answered although the status is 200, because the body did not arrive whole.
  // Callers therefore cannot take the status alone as success.
  EXPECT_FALSE(r.Answered());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.session_id, "big");
  EXPECT_EQ(r.err.Kind(), util::ErrorKind::kInvalidReply);
  EXPECT_NE(r.err.Message().find("reply body larger than 64 MiB"), std::string::npos) << r.err.Message();
  EXPECT_LE(r.response.body.size(), http::kMaxReplyBody);
}

// The limit is in bytes, not characters. A two-byte character that starts at the last allowed byte
// would be split, so it is dropped, while one that ends exactly at the limit is kept. The dots
// come on top of the limit and appear only when something was left out.
TEST(ProxyRequest, BodyStartIsShortEscapedAndWholeCharacters) {
  const std::string two_byte = "\xc3\xa9";  // one character
  static const struct {
    std::string body, want;
  } cases[] = {
      {"", ""},
      {"<html>bad\r\ngateway</html>", "<html>bad\\x0d\\x0agateway</html>"},
      {std::string(kBodyStartBytes, 'a'), std::string(kBodyStartBytes, 'a')},
      {std::string(kBodyStartBytes + 1, 'a'), std::string(kBodyStartBytes, 'a') + "..."},
      // A character cut in two is left out whole.
      {std::string(kBodyStartBytes - 1, 'a') + two_byte, std::string(kBodyStartBytes - 1, 'a') + "..."},
      {std::string(kBodyStartBytes - 2, 'a') + two_byte + "b",
       std::string(kBodyStartBytes - 2, 'a') + two_byte + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyStart(c.body), c.want) << c.body.size();
  // The three extra characters are the "..." after the cut.
  EXPECT_EQ(BodyStart(std::string(1 << 20, 'z')).size(), kBodyStartBytes + 3);
}

TEST(ProxyRequest, EnvelopeRepliesSucceedOnlyWith2xxAndRetCode0) {
  // status, body; the DecodeEnvelope error (prefix, "" for none); then, for
  // a RetCode of 0, the EnvelopeStatusError ("" for none).
  static const struct {
    int status;
    const char* body;
    const char* decode_err;
    int64_t retcode;
    // Null has two meanings: with a retcode of 0 the decoding itself must fail, with another
    // retcode the status check does not apply because the service has already refused.
    const char* status_err;
  } cases[] = {
      {200, "{\"RetCode\":0,\"NextMarker\":\"\"}", "", 0, ""},
      {204, "{\"retcode\":0}", "", 0, ""},
      {200, "{\"RetCode\":7,\"ErrMsg\":\"no\"}", "", 7, nullptr},
      {403, "{\"RetCode\":40300,\"ErrMsg\":\"denied\"}", "", 40300, nullptr},
      {500, "{\"RetCode\":0}", "", 0, "reply with status 500 (body: {\"RetCode\":0})"},
      {302, "{\"RetCode\":0}", "", 0, "reply with status 302 (body: {\"RetCode\":0})"},
      // Bodies that do not say they succeeded.
      {200, "{}", "reply without RetCode (status 200, body: {})", 0, nullptr},
      {200, "{\"RetCode\":null}", "reply without RetCode (status 200, body: {\"RetCode\":null})", 0, nullptr},
      {503, "{\"message\":\"no healthy upstream\"}",
       "reply without RetCode (status 503, body: {\"message\":\"no healthy upstream\"})", 0, nullptr},
      {200, "[1,2]", "json: cannot unmarshal", 0, nullptr},
      {502, "<html>bad\ngateway</html>", "parse error", 0, nullptr},
      {200, "", "", 0, nullptr},  // the decoder's own text; checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    GetArchiveListRetMessage page;
    util::Error err = DecodeEnvelope(c.status, c.body, page);
    // Picks the rows whose body must not decode. Their retcode of 0 is only a filler and is not
    // compared.
    if (c.status_err == nullptr && c.retcode == 0) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Kind(), util::ErrorKind::kInvalidReply);
      EXPECT_EQ(err.Message().rfind(c.decode_err, 0), 0u) << err.Message();
      // Whatever the cause, the error ends with the status and the start of the body, so a page
      // from a gateway in between can be recognised. For "{}" with status 200 this is " (status
      // 200, body: {})".
      const std::string tail = " (status " + std::to_string(c.status) + ", body: " + BodyStart(c.body) + ")";
      EXPECT_TRUE(err.Message().ends_with(tail)) << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    // A refusal such as 40300 is not a decoding error: the call succeeds and leaves the code for
    // the caller to check.
    EXPECT_EQ(page.ret_code, c.retcode);
    if (c.status_err != nullptr) {
      // RetCode 0 alone is not enough. 200 and 204 give no error, while 302 and 500 are reported
      // in spite of the 0 in the body.
      EXPECT_EQ(EnvelopeStatusError(c.status, c.body).Message(), c.status_err);
    }
  }
}

TEST(ProxyRequest, HttpsProxyHostGoesOverTlsToTheResolvedAddress) {
  // The port of an https proxy_host that names none: 443, unless the file
  // gave one.
  static const struct {
    const char* proxy_host;
    // Tells a port from the file apart from the default 80, which would be wrong for https.
    bool port_given;
    int port;
    bool tls;
    int32_t want_port;
  } ports[] = {
      {"https://10.0.0.5", false, 80, true, 443},
      {"https://10.0.0.5", true, 8443, true, 8443},
      {"https://10.0.0.5:9443", true, 8443, true, 9443},
      {"http://10.0.0.5", false, 80, false, 80},
      {"10.0.0.5:81", false, 80, false, 81},
  };
  for (const auto& c : ports) {
    config::Config cfg = ConfigFor(1);
    cfg.proxy_host = c.proxy_host;
    cfg.port = c.port;
    cfg.port_given = c.port_given;
    ProxyEndpoint ep;
    ASSERT_TRUE(ResolveProxyEndpoint("v1", cfg, ep).Ok()) << c.proxy_host;
    // A port in proxy_host wins, as 9443 does over 8443. Next comes a configured port that was
    // really given, and otherwise https takes 443 and plain http the default 80.
    EXPECT_EQ(ep.port, c.want_port) << c.proxy_host;
    EXPECT_EQ(ep.tls, c.tls) << c.proxy_host;
    EXPECT_EQ(ep.address, "10.0.0.5") << c.proxy_host;
  }

  // On the wire: a TLS handshake to the address, naming the vault's host,
  // and not one byte of the request in plain text.
  std::mutex mu;
  // Written on the server's side and read by the test, hence the mutex around both.
  std::string first_bytes;
  Server server([&](Conn& c) {
    char buf[4096];
    // Reads once and returns without answering, so the handshake cannot complete and the request
    // has to fail.
    ssize_t n = ::recv(c.Fd(), buf, sizeof buf, 0);
    std::lock_guard<std::mutex> lock(mu);
    if (n > 0) first_bytes.assign(buf, static_cast<size_t>(n));
  });
  config::Config cfg = ConfigFor(server.Port());
  cfg.proxy_host = "https://127.0.0.1:" + std::to_string(server.Port());
  cfg.indicated_host = "v1.example.test";
  ProxyRequest req;
  req.method = "DELETE";
  req.vault = "v1";
  req.archive = "secret name";
  ProxyReply r = DoProxyRequest(req, cfg);
  EXPECT_TRUE(r.err && !r.Answered());
  // With TLS the URL carries the vault's host name instead of the address, although the connection
  // goes to 127.0.0.1.
  EXPECT_EQ(r.url, "https://v1.example.test:" + std::to_string(server.Port()) + "/secret%20name");
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(first_bytes.size(), 3u);
  // A TLS record opens with its content type, 0x16 for a handshake, followed by the major version
  // byte 0x03.
  EXPECT_EQ(first_bytes[0], '\x16') << "not a TLS handshake record";
  EXPECT_EQ(first_bytes[1], '\x03');
  // The client names the server in its first message, before encryption starts, so the host can be
  // found as plain text.
  EXPECT_NE(first_bytes.find("v1.example.test"), std::string::npos) << "no server name sent";
  // The method and the start of the Authorization value would both be readable here if the request
  // had gone out unencrypted.
  EXPECT_EQ(first_bytes.find("DELETE"), std::string::npos);
  EXPECT_EQ(first_bytes.find("Quorix"), std::string::npos);
}

// The name used for TLS must not contain a port. A colon is cut only when a number follows:
// "v.0.1:9381" becomes "v.0.1", while "odd:name" stays whole.
TEST(ProxyRequest, ServerNameDropsOnlyAPort) {
  static const struct {
    const char* host;
    const char* name;
  } cases[] = {
      {"v.example.com", "v.example.com"},
      {"v.example.com:8443", "v.example.com"},
      {"v.local", "v.local"},
      {"v.0.1:9381", "v.0.1"},
      {"odd:name", "odd:name"},
  };
  for (const auto& c : cases) {
    ProxyEndpoint ep;
    ep.host = c.host;
    EXPECT_EQ(ep.ServerName(), c.name) << c.host;
  }
}

}  // namespace
}  // namespace service
