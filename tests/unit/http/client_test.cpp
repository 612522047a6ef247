// The HTTP clients against real sockets on loopback: request shape, body
// streaming both ways, the time-outs (with short values through the same
// code path the commands use), pooling, proxies and redirects.
#include "http/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <cstdlib>
#include <thread>

#include "env_var.h"
#include "unit/http/local_server.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testsrv::Conn;
using testsrv::Request;
using testsrv::Server;

// Byte i of a generated body.
char Pattern(int64_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }

std::string PatternString(int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = Pattern(i);
  return s;
}

// A generated body of `n` bytes read through the callback, rewindable.
Body PatternBody(int64_t n) {
  auto pos = std::make_shared<int64_t>(0);
  return Body::Stream(
      n,
      [pos, n](char* buf, size_t cap, size_t& got) {
        got = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), n - *pos));
        for (size_t i = 0; i < got; ++i) buf[i] = Pattern(*pos + static_cast<int64_t>(i));
        *pos += static_cast<int64_t>(got);
        return util::Error();
      },
      [pos] {
        *pos = 0;
        return true;
      });
}

// Records every request and answers 200 with "ok:" + its body size.
void RecordAndAnswer(Server* server, Conn& c) {
  Request r;
  while (c.ReadRequest(r)) {
    server->Record(r);
    std::string body = r.method == "HEAD" ? "" : "ok:" + std::to_string(r.body.size());
    if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.method == "HEAD" ? 9 : body.size()) +
                 "\r\nX-SessionId: sess-1\r\nX-Twice: one\r\nx-twice: two\r\n\r\n" + body)) {
      return;
    }
  }
}

TEST(Client, SendsRequestAsGiven) {
  Server* self = nullptr;
  Server server([&self](Conn& c) { RecordAndAnswer(self, c); });
  self = &server;

  static const struct {
    const char* method;
    int64_t body;             // -1: no body
    const char* want_length;  // Content-Length the server must see ("" = none)
  } cases[] = {
      {"GET", -1, ""},        {"HEAD", -1, ""}, {"DELETE", -1, ""},          {"POST", -1, "0"},
      {"POST", 1000, "1000"}, {"PUT", -1, "0"}, {"PUT", 3 << 20, "3145728"},
  };
  auto client = NewTimeoutClient(kDialTimeout, kReadTimeout, kWriteTimeout);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.body));
    HttpRequest req;
    req.method = c.method;
    req.url = server.Url("/dir/a%20b?uploads=&x=1");
    req.headers = {{"Host", "v.example.com:8080"}, {"Authorization", "Quorix pk:sig"}, {"X-Empty", ""}};
    if (c.body >= 0) req.body = PatternBody(c.body);
    HttpResponse resp;
    TransportError err = client->Do(req, resp);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.Header("x-sessionid"), "sess-1");
    EXPECT_EQ(resp.Header("X-TWICE"), "one");
    EXPECT_EQ(resp.Header("Missing"), "");
    EXPECT_EQ(resp.body, std::string(c.method) == "HEAD" ? "" : "ok:" + std::to_string(std::max<int64_t>(c.body, 0)));

    auto seen = server.Requests();
    ASSERT_FALSE(seen.empty());
    const Request& r = seen.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, "/dir/a%20b?uploads=&x=1");
    EXPECT_EQ(r.Header("Host"), "v.example.com:8080");
    EXPECT_EQ(r.Header("Authorization"), "Quorix pk:sig");
    EXPECT_TRUE(r.Has("X-Empty"));
    EXPECT_EQ(r.Header("X-Empty"), "");
    EXPECT_FALSE(r.Has("Expect"));
    EXPECT_FALSE(r.Has("Content-Type"));  // nothing made up for a POST
    EXPECT_FALSE(r.Has("Transfer-Encoding"));
    EXPECT_EQ(r.Header("Content-Length"), c.want_length);
    if (c.body > 0) {
      EXPECT_TRUE(r.body == PatternString(c.body));
    }
  }
}

TEST(Client, RejectsHeaderTextThatWouldSplitTheRequest) {
  Server* self = nullptr;
  Server server([&self](Conn& c) { RecordAndAnswer(self, c); });
  self = &server;
  static const Header bad[] = {
      {"X-A", "v\r\nX-Injected: 1"},
      {"X-A", "v\nGET / HTTP/1.1"},
      {"X-A: b", "v"},
      {"", "v"},
  };
  for (const Header& h : bad) {
    HttpRequest req;
    req.url = server.Url();
    req.headers = {h};
    HttpResponse resp;
    TransportError err = SharedClient().Do(req, resp);
    EXPECT_EQ(err.kind, TransportFailure::kInvalid) << h.name;
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST(Client, StreamsReplyBodyThroughSinkOnlyWhenAccepted) {
  const std::string big = PatternString(5 << 20);
  Server server([&big](Conn& c) {
    Request r;
    while (c.ReadRequest(r)) {
      if (r.target == "/ok") {
        c.Reply(200, big, "Content-Type: application/octet-stream\r\n");
      } else {
        c.Reply(404, "{\"RetCode\":1,\"ErrMsg\":\"no such archive\"}");
      }
    }
  });
  for (const char* path : {"/ok", "/missing"}) {
    SCOPED_TRACE(path);
    std::string streamed;
    int asked = 0;
    HttpRequest req;
    req.url = server.Url(path);
    req.sink.accept = [&asked](const HttpResponse& head) {
      ++asked;
      EXPECT_TRUE(head.body.empty());
      return head.status == 200 && head.Header("content-type") == "application/octet-stream";
    };
    req.sink.write = [&streamed](std::string_view chunk) {
      streamed.append(chunk);
      return util::Error();
    };
    HttpResponse resp;
    TransportError err = DownloadClient().Do(req, resp);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(asked, 1);
    if (std::string(path) == "/ok") {
      EXPECT_EQ(resp.status, 200);
      EXPECT_TRUE(streamed == big);
      EXPECT_TRUE(resp.body.empty());
    } else {
      EXPECT_EQ(resp.status, 404);
      EXPECT_TRUE(streamed.empty());
      EXPECT_EQ(resp.body, "{\"RetCode\":1,\"ErrMsg\":\"no such archive\"}");
    }
  }
}

TEST(Client, CallbackFailuresAbortTheRequest) {
  Server server([](Conn& c) {
    Request r;
    while (c.ReadRequest(r)) c.Reply(200, std::string(1 << 20, 'x'));
  });
  auto client = NewTimeoutClient(kDialTimeout, kReadTimeout, kWriteTimeout);

  // The reader fails after the first chunk.
  HttpRequest failing_reader;
  failing_reader.method = "PUT";
  failing_reader.url = server.Url("/f");
  int reads = 0;
  failing_reader.body = Body::Stream(10 << 20, [&reads](char*, size_t cap, size_t& n) {
    if (reads++ > 0) return util::Error("disk on fire");
    n = cap;
    return util::Error();
  });

  // The reader ends before the promised length.
  HttpRequest short_reader;
  short_reader.method = "PUT";
  short_reader.url = server.Url("/f");
  short_reader.body = Body::Stream(100, [](char*, size_t, size_t& n) {
    n = 0;
    return util::Error();
  });

  // The sink refuses the reply body.
  HttpRequest failing_sink;
  failing_sink.url = server.Url("/f");
  failing_sink.sink.write = [](std::string_view) { return util::Error("disk full"); };

  static const struct {
    const char* name;
    HttpRequest* req;
    const char* want;
  } cases[] = {
      {"reader error", &failing_reader, "reading request body: disk on fire"},
      {"short body", &short_reader, "request body ended after 0 of 100 bytes"},
      {"sink error", &failing_sink, "writing reply body: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse resp;
    TransportError err = client->Do(*c.req, resp);
    EXPECT_EQ(err.kind, TransportFailure::kAborted) << err.Message();
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

// ---- time-outs ----------------------------------------------------------

struct TimeoutCase {
  const char* name;
  std::function<void(Conn&)> server;
  std::function<HttpRequest(const std::string& url)> request;
  Duration read, write;
  TransportFailure want_kind;  // None: the request must succeed
  const char* want_text;       // part of the error, or the full reply body
};

HttpRequest Delete(const std::string& url) {
  HttpRequest r;
  r.method = "DELETE";
  r.url = url;
  return r;
}

HttpRequest Upload(const std::string& url, int64_t size) {
  HttpRequest r;
  r.method = "PUT";
  r.url = url;
  r.body = PatternBody(size);
  return r;
}

TEST(TimeoutClient, StallsFailAndSlowTransfersSucceed) {
  const std::string slow_body = PatternString(12 * 4096);
  const TimeoutCase cases[] = {
      {"never answers: the reply headers are awaited for the read time-out",
       [](Conn& c) {
         Request r;
         c.ReadRequest(r);
         c.Stall();
       },
       Delete, 1s, 1s, TransportFailure::kTimeout, "timeout awaiting response headers"},
      {"answers after longer than the time-outs when reads have none",
       [](Conn& c) {
         Request r;
         c.ReadRequest(r);
         c.Sleep(2500ms);
         c.Reply(200, "late");
       },
       [](const std::string& url) { return Upload(url, 1 << 20); }, kNoTimeout, 1s, TransportFailure::kNone, "late"},
      {"headers then a stalled body",
       [](Conn& c) {
         Request r;
         c.ReadRequest(r);
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
         c.Stall();
       },
       Delete, 1s, 1s, TransportFailure::kTimeout, "read timeout: nothing received for 1s"},
      {"a slow but steady reply is read to the end",
       [&slow_body](Conn& c) {
         Request r;
         c.ReadRequest(r);
         c.Sleep(500ms);  // the reply head itself comes late, but in time
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(slow_body.size()) + "\r\n\r\n");
         for (size_t off = 0; off < slow_body.size(); off += 4096) {
           if (!c.Sleep(250ms) || !c.Write(slow_body.substr(off, 4096))) return;
         }
       },
       Delete, 2s, 2s, TransportFailure::kNone, slow_body.c_str()},
      {"a peer that stops reading the upload",
       [](Conn& c) {
         Request r;
         c.ReadRequest(r, /*read_body=*/false);
         c.Stall();
       },
       [](const std::string& url) { return Upload(url, int64_t{256} << 20); }, kNoTimeout, 1s,
       TransportFailure::kTimeout, "write timeout: nothing could be sent for 1s"},
      {"a peer that reads the upload slowly but steadily",
       [](Conn& c) {
         Request r;
         c.ReadRequest(r, /*read_body=*/false);
         if (c.Drain(std::stoul(r.Header("Content-Length")), 256 << 10, 50ms)) c.Reply(200, "got it");
       },
       // As the single-request upload: reads have no time-out, since the
       // peer may still be reading what sits in the socket buffers when
       // the last byte leaves the client.
       [](const std::string& url) { return Upload(url, 12 << 20); }, kNoTimeout, 1s, TransportFailure::kNone, "got it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.server);
    auto client = NewTimeoutClient(kDialTimeout, c.read, c.write);
    HttpResponse resp;
    TransportError err = client->Do(c.request(server.Url("/v/archive")), resp);
    EXPECT_EQ(err.kind, c.want_kind) << err.Message();
    if (c.want_kind == TransportFailure::kNone) {
      EXPECT_EQ(resp.status, 200);
      EXPECT_TRUE(resp.body == c.want_text) << resp.body.size() << " bytes";
    } else {
      EXPECT_TRUE(err.TimedOut());
      EXPECT_NE(err.Message().find(c.want_text), std::string::npos) << err.Message();
    }
  }
}

TEST(TimeoutClient, ConnectFailures) {
  {
    // Refused: fails at once, and is told apart from a time-out.
    testsrv::ClosedPort closed;
    auto client = NewTimeoutClient(kDialTimeout, kReadTimeout, kWriteTimeout);
    HttpResponse resp;
    const std::string url = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/v/a";
    TransportError err = client->Do(Delete(url), resp);
    EXPECT_EQ(err.kind, TransportFailure::kConnect) << err.Message();
    EXPECT_EQ(err.Message().rfind("Delete \"" + url + "\": ", 0), 0u) << err.Message();
  }
  {
    // A listener that never accepts, its backlog filled by idle
    // connections: the kernel drops further handshakes, so the connect
    // neither succeeds nor is refused until the connect time-out.
    Server full([](Conn&) {}, /*backlog=*/0, /*accept=*/false);
    int fillers[2];
    for (int& fd : fillers) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(full.Port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The queue is full once the first filler's handshake is done (the
    // second one waits behind it); wait for that rather than for a fixed
    // time, or the client's own connect could land in the queue instead.
    pollfd first{fillers[0], POLLOUT, 0};
    ASSERT_EQ(::poll(&first, 1, 10000), 1);
    auto client = NewTimeoutClient(1s, kReadTimeout, kWriteTimeout);
    HttpResponse resp;
    TransportError err = client->Do(Delete(full.Url("/v/a")), resp);
    EXPECT_EQ(err.kind, TransportFailure::kTimeout) << err.Message();
    for (int fd : fillers) ::close(fd);
  }
}

// ---- pooling, proxies, redirects ------------------------------------------

TEST(Client, EveryClientTakesItsConnectionsFromTheRunsPool) {
  Server* self = nullptr;
  Server server([&self](Conn& c) { RecordAndAnswer(self, c); });
  self = &server;
  auto send = [&](const Client& client) {
    HttpRequest req;
    req.url = server.Url("/p");
    HttpResponse resp;
    TransportError err = client.Do(req, resp);
    EXPECT_FALSE(err) << err.Message();
  };

  // Requests one after another through the shared client, time-out clients
  // made for one request each, and a client with options of its own all go
  // over one kept-alive connection, also those with a body.
  int before = server.Connections();
  for (int i = 0; i < 4; ++i) send(SharedClient());
  HttpRequest put = Upload(server.Url("/p"), 1000);
  HttpResponse resp;
  EXPECT_FALSE(SharedClient().Do(put, resp));
  for (int i = 0; i < 3; ++i) send(*NewTimeoutClient(kDialTimeout, kReadTimeout, kWriteTimeout));
  ClientOptions own;
  own.read_timeout = std::chrono::seconds(5);
  own.max_redirects = 3;
  send(Client(own));
  EXPECT_EQ(server.Connections() - before, 1);
  EXPECT_EQ(server.Requests().size(), 9u);

  // An unpooled client opens a connection per request.
  before = server.Connections();
  ClientOptions fresh;
  fresh.pooled = false;
  Client unpooled(fresh);
  for (int i = 0; i < 3; ++i) send(unpooled);
  EXPECT_EQ(server.Connections() - before, 3);
}

// A request that failed leaves its connection in an unknown state (a late
// reply, unread body bytes): the next request must never read from it.
TEST(Client, AFailedRequestsConnectionIsNeverReused) {
  // The server answers every request on a connection, "/late" only after
  // 1.5 s and "/big" with 4 MiB; the connection stays open after each.
  Server server([](Conn& c) {
    Request r;
    while (c.ReadRequest(r)) {
      if (r.target == "/late" && !c.Sleep(std::chrono::milliseconds(1500))) return;
      if (!c.Reply(200, r.target == "/big" ? std::string(4 << 20, 'b') : "answer to " + r.target)) return;
    }
  });
  ClientOptions stall;
  stall.read_timeout = std::chrono::milliseconds(400);
  const Client stalling(stall);
  const std::atomic<bool> cancelled{true};
  struct Case {
    const char* name;
    const char* target;
    const Client* client;
    bool cancel;
    bool failing_sink;
    TransportFailure want;
  };
  const Case cases[] = {
      {"stalled reply", "/late", &stalling, false, false, TransportFailure::kTimeout},
      {"interrupted", "/late", &SharedClient(), true, false, TransportFailure::kAborted},
      {"reply body not read to its end", "/big", &SharedClient(), false, true, TransportFailure::kAborted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest warm;
    warm.url = server.Url("/warm");
    HttpResponse resp;
    ASSERT_FALSE(SharedClient().Do(warm, resp));
    const int before = server.Connections();

    HttpRequest bad;
    bad.url = server.Url(c.target);
    if (c.cancel) bad.cancel = &cancelled;
    if (c.failing_sink) bad.sink.write = [](std::string_view) { return util::Error("disk full"); };
    TransportError err = c.client->Do(bad, resp);
    EXPECT_EQ(err.kind, c.want) << err.Message();
    EXPECT_EQ(server.Connections(), before) << "the failed request went over the kept connection";

    // The next requests get a new connection (and keep that one), and read
    // their own reply, not one left over from the failed request.
    for (int i = 0; i < 2; ++i) {
      HttpRequest next;
      next.url = server.Url("/next");
      err = SharedClient().Do(next, resp);
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(resp.body, "answer to /next");
    }
    EXPECT_EQ(server.Connections(), before + 1);
  }
}

TEST(Client, AConnectionClosedWhileIdleIsReplacedSilently) {
  // One request per connection, then the server closes it without saying so
  // in the reply (as a service does with a connection idle for too long).
  Server* self = nullptr;
  Server server([&self](Conn& c) {
    Request r;
    if (!c.ReadRequest(r)) return;
    self->Record(r);
    c.Reply(200, "ok:" + std::to_string(r.body.size()));
  });
  self = &server;
  const HttpRequest kinds[] = {HttpRequest{}, Upload(server.Url("/put"), 5000), Delete(server.Url("/del"))};
  int sent = 0;
  for (int round = 0; round < 2; ++round) {
    for (const HttpRequest& k : kinds) {
      HttpRequest req = k;
      if (req.url.empty()) req.url = server.Url("/get");
      if (req.method == "PUT") req.body = PatternBody(5000);
      // Give the close time to arrive before the connection is reused.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      HttpResponse resp;
      TransportError err = NewTimeoutClient(kDialTimeout, kReadTimeout, kWriteTimeout)->Do(req, resp);
      ++sent;
      EXPECT_FALSE(err) << req.method << ": " << err.Message();
      EXPECT_EQ(resp.status, 200);
    }
  }
  // Each request was sent once, on a connection of its own.
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(sent));
  EXPECT_EQ(server.Connections(), sent);
}

TEST(Client, ABodyIsNotSentAgainWhenAKeptConnectionDiesUnanswered) {
  // The first request on a connection is answered; the second is read in
  // full and the connection then closed without a reply, as when the
  // service closes it just as the request arrives.
  Server* self = nullptr;
  Server server([&self](Conn& c) {
    Request r;
    for (int n = 0; c.ReadRequest(r); ++n) {
      self->Record(r);
      if (n > 0) return;
      if (!c.Reply(200, "first")) return;
    }
  });
  self = &server;
  auto warm = [&] {
    HttpRequest req;
    req.url = server.Url("/warm");
    HttpResponse resp;
    ASSERT_FALSE(SharedClient().Do(req, resp));
  };

  // A PUT whose whole body went out fails, and the server saw it once: the
  // caller's retry rules decide whether it goes again.
  warm();
  HttpRequest put = Upload(server.Url("/put"), 3000);
  HttpResponse resp;
  TransportError err = SharedClient().Do(put, resp);
  EXPECT_EQ(err.kind, TransportFailure::kOther);
  EXPECT_NE(err.Message().find("the connection closed before a reply came"), std::string::npos) << err.Message();
  int puts = 0;
  for (const Request& r : server.Requests()) puts += r.method == "PUT";
  EXPECT_EQ(puts, 1);

  // A request without a body is sent again on a new connection.
  warm();
  HttpRequest get;
  get.url = server.Url("/get");
  err = SharedClient().Do(get, resp);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.body, "first");
}

TEST(Client, SharedClientServesManyThreads) {
  Server server([](Conn& c) {
    Request r;
    while (c.ReadRequest(r)) c.Reply(200, r.target + ":" + std::to_string(r.body.size()));
  });
  // Threads that send and end: the handles they used (and their connections)
  // stay with the client for later threads, and a thread's end cleans up
  // nothing that another one still needs.
  auto batch = [&server](int round) {
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          const std::string path = "/r" + std::to_string(round) + "/t" + std::to_string(t) + "/" + std::to_string(i);
          HttpRequest req = Upload(server.Url(path), 1000 * t + i);
          HttpResponse resp;
          if (!SharedClient().Do(req, resp) && resp.status == 200 &&
              resp.body == path + ":" + std::to_string(1000 * t + i)) {
            ++good;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    return good.load();
  };
  // Never more connections than threads sending at once: the second batch
  // opens new ones only where more of its threads overlapped than the
  // first one's did.
  EXPECT_EQ(batch(1), 60);
  EXPECT_LE(server.Connections(), 6);
  EXPECT_EQ(batch(2), 60);
  EXPECT_LE(server.Connections(), 6);
}

TEST(Client, OnlyTheDownloadClientTakesTheEnvironmentProxy) {
  Server* self = nullptr;
  Server proxy([&self](Conn& c) { RecordAndAnswer(self, c); });
  self = &proxy;
  testsrv::ClosedPort closed;
  const std::string target = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/v/a";
  EnvVar p("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  EnvVar n1("no_proxy", "");
  EnvVar n2("NO_PROXY", "");

  HttpRequest req;
  req.url = target;
  HttpResponse resp;
  TransportError err = DownloadClient().Do(req, resp);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, target);  // absolute form: sent to the proxy

  auto timeout_client = NewTimeoutClient(kDialTimeout, kReadTimeout, kWriteTimeout);
  for (const Client* client : {timeout_client.get(), &SharedClient()}) {
    EXPECT_EQ(client->Do(req, resp).kind, TransportFailure::kConnect);
  }
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST(Client, RedirectsFollowedUpToTen) {
  // "/r/N" redirects to "/r/N-1"; "/r/0" answers.
  Server server([](Conn& c) {
    Request r;
    while (c.ReadRequest(r)) {
      int n = std::stoi(r.target.substr(3));
      if (n == 0) {
        c.Reply(200, "arrived");
      } else {
        c.Reply(302, "", "Location: /r/" + std::to_string(n - 1) + "\r\n");
      }
    }
  });
  static const struct {
    int hops;
    bool want_ok;
  } cases[] = {{1, true}, {10, true}, {11, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hops);
    HttpRequest req;
    req.url = server.Url("/r/" + std::to_string(c.hops));
    HttpResponse resp;
    TransportError err = DownloadClient().Do(req, resp);
    if (c.want_ok) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.body, "arrived");
    } else {
      EXPECT_EQ(err.kind, TransportFailure::kOther);
      EXPECT_NE(err.Message().find("redirect"), std::string::npos) << err.Message();
    }
  }
  // The time-out client hands the redirect back as the reply.
  HttpRequest req;
  req.url = server.Url("/r/1");
  HttpResponse resp;
  ASSERT_FALSE(NewTimeoutClient(kDialTimeout, kReadTimeout, kWriteTimeout)->Do(req, resp));
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.Header("Location"), "/r/0");
}

// A TLS listener whose certificate is self-signed for 127.0.0.1: no trusted
// root vouches for it, so every client must refuse the handshake.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert_, name);
    X509_sign(cert_, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    server_ = std::make_unique<Server>([this](Conn& c) {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c.Fd());
      if (SSL_accept(ssl) == 1) {
        char buf[1024];
        if (SSL_read(ssl, buf, sizeof buf) > 0) ++requests_read_;
      }
      SSL_free(ssl);
    });
  }
  ~SelfSignedTlsServer() {
    server_.reset();
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(server_->Port()) + "/v/a"; }
  int Connections() const { return server_->Connections(); }
  int RequestsRead() const { return requests_read_.load(); }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<int> requests_read_{0};
  std::unique_ptr<Server> server_;
};

TEST(Client, EveryClientVerifiesTheServerCertificate) {
  SelfSignedTlsServer tls;
  auto timeout_client = NewTimeoutClient(kDialTimeout, kReadTimeout, kWriteTimeout);
  const Client* clients[] = {timeout_client.get(), &SharedClient(), &DownloadClient()};
  for (const Client* client : clients) {
    HttpRequest req;
    req.url = tls.Url();
    HttpResponse resp;
    TransportError err = client->Do(req, resp);
    EXPECT_EQ(err.kind, TransportFailure::kUntrusted) << err.Message();
    // Nothing was sent, and another attempt would meet the same certificate.
    EXPECT_EQ(err.err.Kind(), util::ErrorKind::kLocal);
    EXPECT_EQ(resp.status, 0);
  }
  EXPECT_EQ(tls.Connections(), 3);   // each one reached the server ...
  EXPECT_EQ(tls.RequestsRead(), 0);  // ... and sent it nothing
}

}  // namespace
}  // namespace http
