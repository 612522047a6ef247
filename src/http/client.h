// HTTP transport on libcurl: the request and reply records, the transport
// interface the request code calls, and the ways to get a client.
//
// - NewTimeoutClient: a client for one request at a time, with a connect
//   time-out, a write stall time-out (no upload progress for that long
//   fails the request), a read stall time-out (no bytes received for that
//   long fails it) and a response-header time-out (once the request is
//   fully sent, the status line and headers must arrive within the read
//   time-out). No proxy, redirects not followed. A storage-proxy request
//   that brings no client of its own (service::ProxyRequest::client) gets
//   one.
// - A Client built from ClientOptions, for the requests that need other
//   settings: the gateway request (time-outs, redirects), the multipart
//   parts (one client per stall time-out), the downloads (the
//   environment's proxy, redirects, a read stall time-out).
// - SharedClient(), DownloadClient(): process-wide pooled clients without
//   time-outs, redirects followed (at most 10); the second takes its proxy
//   from the environment (http_proxy, https_proxy, no_proxy, ...). No
//   request of the program uses them yet.
// Every client takes its connections from one pool kept for the whole run
// and shared by all its threads (see Client); each request still applies
// its own client's time-outs. TLS always verifies the server's certificate
// and host name. Do() is safe from many threads at once on every client.
//
// A reply body kept in memory (no sink took it) is capped at kMaxReplyBody:
// a larger one fails the request (TransportFailure::kTooLarge) instead of
// growing without bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace http {

using Duration = std::chrono::nanoseconds;

// The values the commands use: 5 s to connect, 300 s per read or write
// stall; kNoTimeout (any value of 0 or less) switches a time-out off.
inline constexpr Duration kDialTimeout = std::chrono::seconds(5);
inline constexpr Duration kReadTimeout = std::chrono::seconds(300);
inline constexpr Duration kWriteTimeout = std::chrono::seconds(300);
inline constexpr Duration kNoTimeout = Duration(-1);

// The most bytes of a reply body held in memory.
inline constexpr size_t kMaxReplyBody = size_t{64} << 20;

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of header `name` (compared without regard to letter
// case) in `headers`, or "" when there is none.
std::string FindHeader(const Headers& headers, std::string_view name);

// A request body: none, bytes held by the body, or a stream of a known
// length read through a callback.
class Body {
 public:
  // Fills `buf` (capacity `cap`, never 0) with the next bytes and sets `n`;
  // n == 0 means the end. An error aborts the request
  // (TransportFailure::kAborted). Called from the thread that runs the
  // request.
  using Reader = std::function<util::Error(char* buf, size_t cap, size_t& n)>;
  // Puts the stream back to its start; false when it cannot. Used when a
  // request must be sent again (a pooled connection found closed, a 307).
  using Rewinder = std::function<bool()>;

  Body() = default;
  static Body Bytes(std::string data);
  static Body Stream(int64_t length, Reader read, Rewinder rewind = nullptr);

  bool Empty() const { return kind_ == Kind::kNone; }
  int64_t Length() const;

 private:
  friend class Client;
  enum class Kind { kNone, kBytes, kStream };
  Kind kind_ = Kind::kNone;
  std::string bytes_;
  int64_t length_ = 0;
  Reader read_;
  Rewinder rewind_;
};

struct HttpResponse {
  int status = 0;    // of the final response; 0 when none arrived
  Headers headers;   // of the final response, in the order received
  std::string body;  // the body, unless a sink took it

  // First value of the header, case-insensitive; "" when absent.
  std::string Header(std::string_view name) const { return FindHeader(headers, name); }
};

// Where a reply body goes. Without `write`, bodies are kept in
// HttpResponse::body. With it, `accept` (when set) is asked once the
// final status line and headers are in, before any body byte: true sends
// the body to `write`, false keeps it in HttpResponse::body (so an error
// reply can still be decoded). An error from `write` aborts the request
// (TransportFailure::kAborted).
struct ResponseSink {
  std::function<bool(const HttpResponse& head)> accept;
  std::function<util::Error(std::string_view chunk)> write;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. A "Host" header replaces the URL's host in the
  // request (the connection still goes to the URL's host). A header with an
  // empty value is sent empty. "Expect" and "Content-Type" are sent only
  // when given here. A name that is not a token or a value holding CR or LF
  // fails the request (TransportFailure::kInvalid) before anything is sent.
  Headers headers;
  Body body;
  ResponseSink sink;
  // When not empty, "address:port" the connection goes to instead of the
  // URL's host and port (an IPv6 address in brackets). The URL's host still
  // names the server for TLS: it is sent as the server name and the
  // certificate must be valid for it.
  std::string connect_to;
  // When not null: once it reads true, the request is abandoned within
  // about a second (TransportFailure::kAborted), whatever it waits for.
  // Lets the owner of several requests stop those still running when one
  // of them decided the outcome.
  const std::atomic<bool>* cancel = nullptr;
};

enum class TransportFailure {
  kNone,
  kTimeout,    // connect, read, write or response-header time-out
  kConnect,    // the connection could not be made (refused, unreachable, no such host)
  kAborted,    // the body reader or the reply sink returned an error
  kInvalid,    // the request itself is malformed (bad header text, bad URL)
  kTooLarge,   // a reply body to be kept in memory exceeded kMaxReplyBody
  kUntrusted,  // TLS: the server's certificate (chain, dates or name) was refused; nothing was sent
  kOther,      // any other transport failure (reset, TLS, protocol, too many redirects)
};

// The outcome of one request at the transport level. Empty when a reply
// arrived, whatever its status. The error's kind is kLocal for Invalid and
// Untrusted (no byte of the request was sent, and another attempt would
// meet the same refusal), kInvalidReply for kTooLarge (the reply's status is
// in the response), kTransport for every other failure.
struct TransportError {
  TransportFailure kind = TransportFailure::kNone;
  util::Error err;

  explicit operator bool() const { return static_cast<bool>(err); }
  bool TimedOut() const { return kind == TransportFailure::kTimeout; }
  const std::string& Message() const { return err.Message(); }
};

// What the request code calls to send a request.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `req` and fills `resp` with the reply (reset first). A reply of
  // any status is a success at this level. Error texts read
  // `Method "url": reason`, the method in the form "Get", "Put", ...
  virtual TransportError Do(const HttpRequest& req, HttpResponse& resp) const = 0;
};

struct ClientOptions {
  Duration connect_timeout = Duration::zero();  // 0 or less: none of our own
  Duration read_timeout = Duration::zero();     // 0 or less: none
  Duration write_timeout = Duration::zero();    // 0 or less: none
  bool env_proxy = false;                       // take the proxy from the environment; else no proxy
  bool pooled = true;      // take kept-alive connections from the run's pool; else a fresh one per request
  long max_redirects = 0;  // redirects followed; 0: a 3xx is the reply
};

// A libcurl client. A pooled client (the default) borrows a transfer handle
// from the run's pool, one for all clients: each handle keeps the live
// connections of its earlier requests and the CA store it loaded, and all
// handles share resolved names and TLS sessions, so a later request on any
// thread and through any client reuses a kept-alive connection (or at least
// resumes a TLS session). A request that failed in any way (refused, reset,
// timed out, stalled, cancelled, its reply cut short or its body not sent to
// the end) closes its handle's connections instead of returning them. A kept
// connection that the service closed while idle is found closed before use
// and replaced; one found closed only after a whole request body went out
// fails that request rather than sending the body again, since the service
// may have acted on it. Do() is safe to call from many threads at once.
class Client : public Transport {
 public:
  explicit Client(ClientOptions options);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  TransportError Do(const HttpRequest& req, HttpResponse& resp) const override;

  const ClientOptions& Options() const { return options_; }

 private:
  struct Shared;
  ClientOptions options_;
  Shared* pool_ = nullptr;  // the run's pool, for a pooled client
};

// A client for one request: connect within `dial_timeout`, fail a read
// that stalls for `read_timeout` (and a reply whose headers do not arrive
// within it after the request was sent), fail a write that stalls for
// `write_timeout`. A time-out of 0 or less is none.
std::unique_ptr<Client> NewTimeoutClient(Duration dial_timeout, Duration read_timeout, Duration write_timeout);

// The trusted roots of every TLS request of the run, on every client: PEM
// certificates that replace the system's trusted roots (the configuration's
// ca_file). Empty (the default): the system's roots. Call it before the
// first request, from one thread (the entry point does, once the
// configuration is read); it is read, never changed, while requests run.
void SetTrustedRoots(std::string pem);

// The shared pooled client `client`, created on first use, kept until exit.
Client& SharedClient();

// The download client, created on first use, kept until exit.
Client& DownloadClient();

}  // namespace http
