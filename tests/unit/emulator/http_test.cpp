// The storage proxy over real sockets: "100 Continue", chunked bodies and
// several requests on one connection, as curl and other tools send them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "auth.h"
#include "etag.h"
#include "server.h"

namespace emu {
namespace {

// Runs a real server on loopback sockets and checks the raw HTTP/1.1 bytes it sends back. Each
// test starts with a new temporary data folder that holds one account's vault "v"; the helpers
// open a connection, sign a request, send it and cut the replies out of the stream one at a time.
// Bytes that arrive behind a reply wait in a buffer shared by all connections of the fixture, so a
// test reads every reply of one connection before it turns to the next.
class ProxyHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/emu-http-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Options o;
    // Port 0 lets the system choose a free port for each listener, so parallel test runs do not
    // collide. The chosen port is known only after Bind.
    o.api_addr = "127.0.0.1:0";
    o.proxy_addr = "127.0.0.1:0";
    o.data_dir = dir_;
    ctx_ = std::make_unique<Context>(o, std::vector<Account>{{"pub", "secret"}});
    ASSERT_FALSE(ctx_->store.Open(dir_));
    VaultRecord v;
    ASSERT_TRUE(ctx_->store.CreateVault("pub", "v", "", v).Ok());
    server_ = std::make_unique<Server>(*ctx_);
    std::string api, proxy;
    ASSERT_FALSE(server_->Bind(api, proxy));
    port_ = std::stoi(proxy.substr(proxy.rfind(':') + 1));
    server_->Start();
  }
  void TearDown() override {
    // The server is built on the context, so it is stopped and destroyed first; the folder is
    // removed once the store inside the context is gone.
    server_->Stop();
    server_.reset();
    ctx_.reset();
    std::filesystem::remove_all(dir_);
  }

  int ConnectProxy() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};  // a missing reply fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // One send call has to take the whole string, and a short write counts as a failure. The
  // assertion leaves only this helper, so the calling test goes on.
  static void SendAll(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), 0), ssize_t(s.size())); }

  // Reads one reply (headers and a Content-Length body); "" when the
  // connection ends first.
  std::string ReadReply(int fd) {
    // The buffer is searched before recv is called, because an earlier read may already have
    // brought the next reply whole.
    while (true) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = 0;
        auto cl = pending_.find("Content-Length: ");
        // The header counts only when it stands before the blank line; a match further on belongs
        // to a body or a later reply. Without one the length stays 0, which lets a bare "100
        // Continue" come back as a reply of its own.
        if (cl != std::string::npos && cl < end) len = std::stoul(pending_.substr(cl + 16));
        // With the blank line at offset 40 and a body of 5, the reply is complete at 49 bytes.
        if (pending_.size() >= end + 4 + len) {
          std::string reply = pending_.substr(0, end + 4 + len);
          pending_.erase(0, end + 4 + len);
          return reply;
        }
      }
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A closed connection, a socket error and the five second timeout all end here.
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // The signed text for PUT and "a" is "PUT\n\n\n\n/v/a". The content type field is left empty, so
  // requests signed here must not send a Content-Type header.
  static std::string Auth(const std::string& method, const std::string& archive, const std::string& key = "secret") {
    return "Authorization: Quorix pub:" + ProxySignature(key, method + "\n\n\n\n/v/" + archive) + "\r\n";
  }
  std::string Get(const std::string& archive) {
    int fd = ConnectProxy();
    SendAll(fd, "GET /" + archive + " HTTP/1.1\r\nHost: v.local\r\n" + Auth("GET", archive) + "\r\n");
    std::string r = ReadReply(fd);
    ::close(fd);
    return r.substr(r.find("\r\n\r\n") + 4);
  }

  std::string dir_;
  std::unique_ptr<Context> ctx_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::string pending_;
};

TEST_F(ProxyHttp, ContinueIsSentOnlyToAcceptedUploads) {
  int fd = ConnectProxy();
  // Only the headers go out; the five body bytes follow after the interim reply has been read.
  SendAll(fd, "PUT /a HTTP/1.1\r\nHost: v.local\r\n" + Auth("PUT", "a") +
                  "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(ReadReply(fd).rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);
  SendAll(fd, "hello");
  EXPECT_EQ(ReadReply(fd).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ::close(fd);
  EXPECT_EQ(Get("a"), "hello");

  // A refused upload is answered at once, without waiting for the body, and
  // the connection ends so the unsent body is never read as a request.
  fd = ConnectProxy();
  SendAll(fd, "PUT /b HTTP/1.1\r\nHost: v.local\r\n" + Auth("PUT", "b", "wrong") +
                  "Content-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
  std::string refused = ReadReply(fd);
  EXPECT_EQ(refused.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << refused;
  char c;
  // A return of 0 means an orderly close; -1 would mean a timeout with the connection still open,
  // or a reset.
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "connection closed after the refusal";
  ::close(fd);
}

TEST_F(ProxyHttp, ChunkedBodyIsStoredWhole) {
  int fd = ConnectProxy();
  SendAll(fd, "PUT /c HTTP/1.1\r\nHost: v.local\r\n" + Auth("PUT", "c") +
                  "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  std::string r = ReadReply(fd);
  ::close(fd);
  EtagBuilder b;
  b.Update("abcdefg", 7);
  // The expected tag is computed from the plain seven bytes, so chunk framing that slipped into
  // the stored body would change it.
  EXPECT_NE(r.find("Etag: \"" + b.Finish() + "\""), std::string::npos) << r;
  EXPECT_EQ(Get("c"), "abcdefg");
}

TEST_F(ProxyHttp, LargeChunkedBodyStreamsWhole) {
  // Larger than one buffer and of unknown length: stored through the worker
  // thread, in buffers filled from many chunks.
  std::string body;
  // Lines are added until the body has at least 3145733 bytes. Their running numbers make a lost,
  // repeated or swapped piece visible.
  for (int i = 0; body.size() < (3u << 20) + 5; ++i) body += "line " + std::to_string(i) + "\n";
  std::string wire;
  char size_line[32];
  for (size_t off = 0; off < body.size(); off += 100000) {
    size_t n = std::min<size_t>(100000, body.size() - off);
    // Chunk sizes are written in hexadecimal: a full chunk of 100000 bytes is announced as
    // "186a0", and the last one is shorter.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    wire += size_line + body.substr(off, n) + "\r\n";
  }
  wire += "0\r\n\r\n";
  int fd = ConnectProxy();
  SendAll(fd,
          "PUT /big HTTP/1.1\r\nHost: v.local\r\n" + Auth("PUT", "big") + "Transfer-Encoding: chunked\r\n\r\n" + wire);
  std::string r = ReadReply(fd);
  ::close(fd);
  EtagBuilder b;
  b.Update(body.data(), body.size());
  EXPECT_NE(r.find("Etag: \"" + b.Finish() + "\""), std::string::npos) << r;
  // The comparison is made as a bool, since EXPECT_EQ would print both bodies of over 3 MB on a
  // mismatch.
  EXPECT_TRUE(Get("big") == body) << "stored bytes differ";
}

TEST_F(ProxyHttp, RequestsSentBackToBackAreAnsweredInOrder) {
  int fd = ConnectProxy();
  // All three requests leave in one write, with "GET" directly behind "xyz". The server has to end
  // the first body by its Content-Length, and the GET has to see the stored bytes before the
  // DELETE removes them.
  SendAll(fd, "PUT /p HTTP/1.1\r\nHost: v.local\r\n" + Auth("PUT", "p") + "Content-Length: 3\r\n\r\nxyz" +
                  "GET /p HTTP/1.1\r\nHost: v.local\r\n" + Auth("GET", "p") + "\r\n" +
                  "DELETE /p HTTP/1.1\r\nHost: v.local\r\n" + Auth("DELETE", "p") + "\r\n");
  EXPECT_EQ(ReadReply(fd).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  std::string got = ReadReply(fd);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "xyz");
  EXPECT_EQ(ReadReply(fd).rfind("HTTP/1.1 204 No Content\r\n", 0), 0u);
  ::close(fd);
}

}  // namespace
}  // namespace emu
