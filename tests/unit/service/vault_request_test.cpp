// The API-gateway request of the vault commands against a loopback server:
// a gateway that stalls fails the request instead of holding it for ever,
// and a reply counts only with a 2xx status and RetCode 0.
#include "service/vault_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "service/replies.h"
#include "unit/http/local_server.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using testsrv::Conn;
using testsrv::Request;
using testsrv::Server;

// Points the gateway address at the test server's port on loopback. The proxy address is a
// different, fixed port, so a request sent there by mistake would not reach the server.
config::Config ConfigFor(int port) {
  config::Config c;
  c.public_key = "pub";
  c.private_key = "priv";
  c.api_host = "127.0.0.1:" + std::to_string(port);
  c.proxy_host = "127.0.0.1:1";
  return c;
}

TEST(GatewayRequest, StallsFailAsTransportFailures) {
  static const struct {
    const char* name;
    // A plain function pointer, so the handlers in this table cannot capture anything.
    void (*serve)(Conn&);
    const char* want;
  } cases[] = {
      {"accepts the request and never answers",
       [](Conn& c) {
         Request r;
         if (c.ReadRequest(r)) c.Stall();
       },
       "timeout awaiting response headers (1s)"},
      {"answers the headers, then falls silent",
       [](Conn& c) {
         Request r;
         // Announces 100 body bytes but sends 10, so the client has to go on waiting for the rest.
         if (c.ReadRequest(r)) c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"RetCode\"");
         c.Stall();
       },
       "read timeout: nothing received for 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.serve);
    service::QueryMap query = {{"Action", "DescribeVault"}};
    http::HttpResponse resp;
    const auto start = std::chrono::steady_clock::now();
    // The 1s limit also appears in the expected messages, so the two must change together.
    util::Error err = GatewayGet(ConfigFor(server.Port()), query, resp, 1s);
    // The bound is far above the 1s limit so that a slow machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(err.Kind(), util::ErrorKind::kTransport) << err.Message();
    // rfind with position 0 can match only at the start, which makes this a prefix check; it stops
    // before the port, which varies.
    EXPECT_EQ(err.Message().rfind("Get \"http://127.0.0.1:", 0), 0u) << err.Message();
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

TEST(GatewayRequest, SucceedsOnlyWith2xxAndRetCode0) {
  // status, body, the error's start ("" for none), the RetCode left for the
  // caller to report.
  static const struct {
    int status;
    const char* body;
    const char* err;
    // Compared only in rows without an error; in the others the 0 is a filler. A 403 with RetCode
    // 40300 gives no error here, while a 500 with RetCode 0 does, since nothing else would report
    // the failure.
    int64_t retcode;
  } cases[] = {
      {200, R"({"RetCode":0,"Message":"","DataSet":[]})", "", 0},
      {200, R"({"RetCode":170,"Message":"no such vault"})", "", 170},
      {403, R"({"RetCode":40300,"Message":"bad signature"})", "", 40300},
      {500, R"({"RetCode":0,"Message":""})", "reply with status 500 (body: {\"RetCode\":0,\"Message\":\"\"})", 0},
      {200, "{}", "reply without RetCode (status 200, body: {})", 0},
      {503, R"({"message":"no healthy upstream"})",
       "reply without RetCode (status 503, body: {\"message\":\"no healthy upstream\"})", 0},
      {502, "<html>bad gateway</html>", "parse error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The handler captures the row by reference, which stays valid because the table is static.
    Server server([&c](Conn& conn) {
      Request r;
      if (conn.ReadRequest(r)) conn.Reply(c.status, c.body);
    });
    service::QueryMap query = {{"Action", "DescribeVault"}};
    service::DescribeVaultRetMessage ret;
    util::Error err = GatewayRequest(ConfigFor(server.Port()), query, ret);
    // An empty expected text is recognised by its first character, as comparing the pointers would
    // not compare the texts.
    if (*c.err == '\0') {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(ret.ret_code, c.retcode);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
    }
  }
}

}  // namespace
}  // namespace service
