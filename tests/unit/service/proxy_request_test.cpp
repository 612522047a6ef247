// The storage-proxy request pattern against a real socket on loopback: what
// goes on the wire, where a request stops and what it reports, and the usual
// handling of a failure body.
#include "service/proxy_request.h"

#include <gtest/gtest.h>

#include <memory>

#include "service/replies.h"
#include "unit/logging/log_test_util.h"
#include "unit/service/local_server.h"

namespace service {
namespace {

using testsrv::Conn;
using testsrv::Request;
using testsrv::Server;

constexpr const char* kPub = "pub-key";
constexpr const char* kPriv = "private-key";

cli::Config ConfigFor(int port) {
  cli::Config c;
  c.PublicKey = kPub;
  c.PrivateKey = kPriv;
  c.ProxyHost = "127.0.0.1:" + std::to_string(port);
  c.IndicatedHost = "v1.local";
  c.Port = 80;
  return c;
}

// Records each request and answers with the status, body and headers given.
struct Answering {
  int status = 200;
  std::string body;
  std::string headers = "X-SessionId: sess-9\r\n";
  std::unique_ptr<Server> server;

  Answering() {
    server = std::make_unique<Server>([this](Conn& c) {
      Request r;
      while (c.ReadRequest(r)) {
        server->Record(r);
        if (!c.Reply(status, body, headers)) return;
      }
    });
  }
};

// Captures the standard logger's lines as "[LEVEL]message".
struct LogCapture {
  std::shared_ptr<logtest::Recorder> rec = std::make_shared<logtest::Recorder>();
  int flags = logging::Std().Flags();
  LogCapture() {
    logging::SetOutput(rec);
    logging::Std().SetFlags(logging::HeaderLevel);
    logging::SetOutputLevel(2);
  }
  ~LogCapture() {
    logging::SetOutput(2);
    logging::Std().SetFlags(flags);
  }
  std::string All() { return rec->All(); }
};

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
    const char* sign_type;
    Headers extra;
    const char* target;
  } cases[] = {
      {"listing", "POST", "", {{"list", ""}, {"Marker", ""}, {"Prefix", "a b"}, {"Limit", "20"}}, true, true, "", {},
       "/?Limit=20&Marker=&Prefix=a+b&list="},
      {"blank and slash", "DELETE", "dir/file name.txt", {}, true, true, "", {}, "/dir/file%20name.txt"},
      {"query characters in name", "POST", "a?b#c%d", {{"activate", ""}}, true, true, "", {}, "/a%3Fb%23c%25d?activate="},
      {"non-ASCII name", "PUT", "\xc3\xa9t\xc3\xa9", {}, true, false, "text/plain", {{"Content-Type", "text/plain"}},
       "/%C3%A9t%C3%A9"},
      {"query signature, range", "GET", "x", {{"Signature", "s/+="}}, false, true, "", {{"Range", "bytes=0-9"}},
       "/x?Signature=s%2F%2B%3D"},
  };
  Answering srv;
  cli::Config cfg = ConfigFor(srv.server->port());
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
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.err.message();
    ASSERT_FALSE(srv.server->requests().empty());
    Request got = srv.server->requests().back();
    EXPECT_EQ(got.method, c.method) << c.name;
    EXPECT_EQ(got.target, c.target) << c.name;
    EXPECT_EQ(r.url, "http://127.0.0.1:" + std::to_string(srv.server->port()) + c.target) << c.name;
    EXPECT_EQ(got.header("Host"), "v1.local") << c.name;
    if (c.authorization) {
      EXPECT_EQ(got.header("Authorization"), Auth(c.method, c.sign_type, std::string("/v1/") + c.archive)) << c.name;
    } else {
      EXPECT_FALSE(got.has("Authorization")) << c.name;
    }
    EXPECT_EQ(got.header("User-Agent"), c.user_agent ? "Zephlore Manager:0.0.5" : "") << c.name;
    for (const auto& h : c.extra) EXPECT_EQ(got.header(h.name), h.value) << c.name;
    if (std::string(c.method) == "POST" || std::string(c.method) == "PUT") {
      EXPECT_EQ(got.header("Content-Length"), "0") << c.name;
    }
    EXPECT_FALSE(got.has("Expect")) << c.name;
  }
}

TEST(ProxyRequest, NamePathUsesVaultHostAndConfiguredPortFallback) {
  Answering srv;
  cli::Config cfg = ConfigFor(0);
  // A name, not an address: the Host is the vault name followed by
  // proxy_host from its first dot, and without a port the configured one.
  cfg.ProxyHost = "127.0.1";
  cfg.IndicatedHost = "";
  cfg.Port = srv.server->port();
  ProxyRequest req;
  req.vault = "vx";
  req.archive = "k";
  ProxyReply r = DoProxyRequest(req, cfg);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(srv.server->requests().at(0).header("Host"), "vx.0.1");
}

TEST(ProxyRequest, Outcomes) {
  Answering srv;
  srv.status = 503;
  srv.body = "{\"RetCode\":1}";
  cli::Config cfg = ConfigFor(srv.server->port());

  ProxyRequest req;
  req.method = "DELETE";
  req.vault = "v1";
  req.archive = "a";
  req.accept = {204};
  ProxyReply r = DoProxyRequest(req, cfg);
  EXPECT_EQ(r.failed, ProxyStep::Status);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.session_id, "sess-9");
  EXPECT_EQ(r.err.message(), "503 X-SessionId: sess-9");
  EXPECT_EQ(r.response.body, "{\"RetCode\":1}");
  EXPECT_TRUE(r.answered());

  // An empty accept list takes any status.
  req.accept = {};
  r = DoProxyRequest(req, cfg);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.status, 503);

  const size_t sent = srv.server->requests().size();
  static const struct {
    const char* name;
    const char* proxy_host;
    const char* indicated;
    const char* vault;
    ProxyStep step;
    int status;
    const char* err_prefix;
  } stops[] = {
      {"address without indicated_host", "127.0.0.1:1", "", "v1", ProxyStep::HostName, 0,
       "host is IP,then should use indicated_host"},
      {"name without a dot", "localhost:1", "", "v1", ProxyStep::HostName, 0, "invalid proxy_host in config"},
      {"unresolvable name", "nonexistent.invalid:1", "", "v1", ProxyStep::Resolve, 0, ""},
      {"line break in the vault name", nullptr, "", "v1\r\nX-Evil: 1", ProxyStep::Create, 0, ""},
  };
  for (const auto& c : stops) {
    cli::Config bad = cfg;
    if (c.proxy_host) bad.ProxyHost = c.proxy_host;
    bad.IndicatedHost = c.indicated;
    if (!c.proxy_host) bad.ProxyHost = "127.0.1:" + std::to_string(srv.server->port());
    ProxyRequest q;
    q.vault = c.vault;
    q.archive = "a";
    ProxyReply out = DoProxyRequest(q, bad);
    EXPECT_EQ(out.failed, c.step) << c.name;
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_TRUE(out.err) << c.name;
    EXPECT_EQ(out.err.message().rfind(c.err_prefix, 0), 0u) << c.name << ": " << out.err.message();
    EXPECT_FALSE(out.answered()) << c.name;
  }
  EXPECT_EQ(srv.server->requests().size(), sent) << "a stopped request reached the server";
}

TEST(ProxyRequest, TransportFailureIs600) {
  testsrv::ClosedPort closed;
  ProxyRequest req;
  req.vault = "v1";
  req.archive = "a";
  ProxyReply r = DoProxyRequest(req, ConfigFor(closed.port()));
  EXPECT_EQ(r.failed, ProxyStep::Send);
  EXPECT_EQ(r.status, 600);
  EXPECT_EQ(r.session_id, "");
  EXPECT_EQ(r.err.message().rfind("Get \"http://127.0.0.1:", 0), 0u) << r.err.message();
}

TEST(ProxyRequest, UrlIsLoggedAtDebugLevelOnly) {
  Answering srv;
  cli::Config cfg = ConfigFor(srv.server->port());
  ProxyRequest req;
  req.vault = "v1";
  req.archive = "a b";
  LogCapture log;
  logging::SetOutputLevel(1);
  logging::Std().SetFlags(logging::HeaderLevel | logging::HeaderShortFile);
  // The line names the caller, not the request code.
  const int line = __LINE__ + 1;
  ASSERT_TRUE(DoProxyRequest(req, cfg).ok());
  EXPECT_EQ(log.All(), "[DEBUG]proxy_request_test.cpp:" + std::to_string(line) + ": http://127.0.0.1:" +
                           std::to_string(srv.server->port()) + "/a%20b\n");
  log.rec->Clear();
  logging::SetOutputLevel(2);
  ASSERT_TRUE(DoProxyRequest(req, cfg).ok());
  EXPECT_EQ(log.All(), "");
}

TEST(ProxyRequest, JudgeReplyLogsTheUsualFailureLines) {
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
      {"empty object", "{}", true, ""},
  };
  for (const auto& c : cases) {
    ProxyReply reply;
    reply.failed = ProxyStep::Status;
    reply.session_id = "sess-9";
    reply.response.body = c.body;
    DeleteArchiveRetMessage msg;
    LogCapture log;
    EXPECT_EQ(JudgeReply(reply, {"dec: ", "why: ", "sid:"}, msg), c.ok) << c.name;
    std::string got = log.All();
    if (c.log == nullptr) {
      EXPECT_EQ(got.rfind("[ERROR]dec:  ", 0), 0u) << c.name << ": " << got;
      EXPECT_GT(got.size(), 14u) << c.name;
      EXPECT_EQ(got.find('\n'), got.size() - 1) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.log) << c.name;
    }
  }
}

}  // namespace
}  // namespace service
