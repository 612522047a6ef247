// One HTTP/1.1 connection and the request/reply exchange the handlers see.
//
// A connection is served by one thread with blocking socket calls that give
// up after the idle limit (see ServeConnection). Request bodies are never
// buffered whole: a handler pulls them through Exchange::read_body in chunks
// of its choosing, and file bodies are sent with sendfile(2). An Exchange
// belongs to the connection's thread.
//
// Over TLS (ConnectionSettings::tls) the same code serves the connection:
// only the connection's lowest reads and writes go through the TLS session
// (on the same blocking socket, so the idle limit holds alike, the
// handshake included), and file bodies are read and written through it
// instead of sendfile.
//
// Framing is strict, so that no byte of one request is ever read as another:
// a Content-Length above 2^63-1, a malformed chunked body, or a transfer
// coding other than "chunked" alone ends the connection after a 400 (501 for
// the coding).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth.h"
#include "platform/fs.h"
#include "util/error.h"

namespace emu {

using Tcp = boost::asio::ip::tcp;

// Process-wide stop flag that sleeping handlers wait on. Thread safe.
class Stopper {
 public:
  void Stop();
  bool Stopped() const;
  // Sleeps up to `ms`; returns false when woken by stop().
  bool SleepMs(int64_t ms);
  // Holds the request of log number `seq` for a fault up to `ms`: ends early
  // at stop() or once a Release covers `seq` (before the hold began too), so
  // a test ends a hold when it has done what it waited for instead of
  // guessing a time. A request not in the log (`seq` < 1) is held the time.
  void HoldMs(int64_t ms, int64_t seq);
  // Ends the holds of every request numbered up to `seq`.
  void Release(int64_t seq);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  int64_t released_upto_ = 0;  // protected by mu_
};

// The sockets of live connections, so that a stop can wake every blocked
// read and write. Thread safe.
class SocketRegistry {
 public:
  void Add(int fd);
  // Forgets `fd` and runs `closer` (which closes it) under the lock, so that a
  // concurrent ShutdownAll never touches a number the system has reused.
  void Close(int fd, const std::function<void()>& closer);
  // Shuts every registered socket down (both directions).
  void ShutdownAll();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<int> fds_;  // protected by mu_
};

// Builds a failure envelope (the listener's JSON form) from a RetCode, a
// message and the session id.
using EnvelopeFn = std::string (*)(int retcode, const std::string& message, const std::string& session_id);

class TlsContext;

struct ConnectionSettings {
  // A read that gets nothing, or a write that cannot hand anything over, for
  // this long ends the connection without a reply.
  int64_t idle_timeout_ms = 60000;
  EnvelopeFn envelope = nullptr;  // required
  // When set, every connection starts with a TLS handshake (server side),
  // and one that fails ends the connection before any request is read.
  const TlsContext* tls = nullptr;
};

struct Request {
  std::string method;
  std::string target;  // raw, as received
  std::string path;    // raw (still encoded) path of the target
  std::string query;   // raw query ("" when none)
  std::string host;
  HeaderList headers;  // lower-case names, in order
  std::optional<int64_t> content_length;
  bool chunked = false;
  bool expect_continue = false;
  bool keep_alive = true;
  unsigned version = 11;
  bool tls = false;             // arrived over TLS
  std::string tls_server_name;  // the server name the client sent (SNI); "" when none

  bool HasBody() const { return chunked || (content_length && *content_length > 0); }
};

class Connection;

class Exchange {
 public:
  Exchange(Connection& conn, Request req);

  const Request& Req() const { return req_; }
  const std::string& SessionId() const { return session_id_; }
  // The number of the connection the request came on: connections are
  // numbered from 1 in the order they were accepted, over both listeners.
  uint64_t ConnectionId() const;

  // Reads the next body bytes into dst (at most cap). `got` is 0 once the
  // body is complete. Fails when the peer closes before the declared length,
  // goes quiet for the idle limit, the connection breaks, or a chunked body
  // is malformed; the connection then ends after the reply. Every reply to a
  // request whose body turned out malformed is a 400.
  util::Error ReadBody(char* dst, size_t cap, size_t& got);
  // Reads and discards up to `max` bytes of what is left of the body.
  util::Error DrainBody(int64_t max = INT64_MAX);
  int64_t BodyReceived() const { return body_received_; }
  bool BodyComplete() const { return body_complete_; }

  // Replies. Each adds X-SessionId. A body not yet read is drained first (or,
  // when the client still waits for "100 Continue", left unsent and the
  // connection closed afterwards).
  void Send(int status, const std::string& body, const HeaderList& extra = {},
            const std::string& content_type = "application/json");
  // Headers only, declaring `content_length` (replies to HEAD).
  void SendHead(int status, int64_t content_length, const HeaderList& extra);
  // Sends `length` bytes of `file` from `offset` as the body.
  void SendFile(int status, const platform::File& file, int64_t offset, int64_t length, const HeaderList& extra);
  // Closes the connection without (further) reply.
  void Drop();

  // The status sent; 0 while none was sent or when a fault dropped the reply.
  int Status() const { return status_; }
  bool Replied() const { return replied_; }

  // Called once the reply's head is about to go out (when set).
  std::function<void()> before_reply;

  // Fault switches set before the handler runs.
  bool fault_close = false;   // send half the reply body, then drop (no body: drop at once)
  bool ignore_range = false;  // answer a range request with the whole body
  // What happens to the body of a file reply (SendFile) on its way out.
  enum class BodyFault {
    kNone,
    kCorrupt,     // its first byte inverted
    kShort,       // only its first half, declared as the whole (Content-Length)
    kLong,        // 1024 bytes of 0xAA more, declared (Content-Length)
    kWrongRange,  // a range reply for other bytes: the range one byte further on (proxy.cpp)
  };
  BodyFault body_fault = BodyFault::kNone;

 private:
  friend class Connection;
  // Writes the reply's head (RenderHead, then the socket).
  bool WriteHead(int status, int64_t content_length, const HeaderList& extra, const std::string& content_type);
  // The reply's head as text in `head`; false when the connection is closed.
  // Marks the connection to end after the reply when the head says so.
  bool RenderHead(int status, int64_t content_length, const HeaderList& extra, const std::string& content_type,
                  std::string& head);
  void PrepareReply();
  // After PrepareReply: true when the body was malformed and the reply must
  // be the 400 about it (sent by this call unless `status` is already 400).
  bool AnswerMalformedBody(int status);

  Connection& conn_;
  Request req_;
  std::string session_id_;
  int64_t body_received_ = 0;
  bool body_complete_ = false;
  bool continue_sent_ = false;
  std::string body_error_;  // why a chunked body could not be read; "" while fine
  int status_ = 0;
  bool replied_ = false;
};

// Serves requests on `sock` until the peer closes, goes quiet for the idle
// limit, or a reply ends the connection; `on_request` answers each request.
// The socket is kept in `registry` while it is open. A connection that ends
// after a reply is closed gently: the sending side first, then what the peer
// still sends is read and dropped for a moment, so that closing never resets
// the connection before the peer has read the reply.
void ServeConnection(Tcp::socket sock, SocketRegistry& registry, const ConnectionSettings& settings,
                     const std::function<void(Exchange&)>& on_request);

// Answers a connection that cannot be served (too many are open) with a 503
// and closes it, without waiting for anything: the reply is written only if
// the socket takes it at once. With `tls` the connection is only closed: a
// reply would need a handshake, which waits for the client.
void RefuseConnection(Tcp::socket& sock, EnvelopeFn envelope, const std::string& message, bool tls = false);

// Reason phrase-free status check used for the log.
bool IsKnownStatus(int status);

}  // namespace emu
