#include "http.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "codec.h"
#include "tls.h"
#include "util/strings.h"

namespace emu {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

void Stopper::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool Stopper::Stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

bool Stopper::SleepMs(int64_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopped_; });
}

void Stopper::HoldMs(int64_t ms, int64_t seq) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopped_ || (seq > 0 && seq <= released_upto_); });
}

void Stopper::Release(int64_t seq) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_upto_ = std::max(released_upto_, seq);
  }
  cv_.notify_all();
}

void SocketRegistry::Add(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  fds_.push_back(fd);
}

void SocketRegistry::Close(int fd, const std::function<void()>& closer) {
  std::lock_guard<std::mutex> lock(mu_);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  closer();
}

void SocketRegistry::ShutdownAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

size_t SocketRegistry::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fds_.size();
}

bool IsKnownStatus(int status) { return bhttp::int_to_status(static_cast<unsigned>(status)) != bhttp::status::unknown; }

// The socket and the bytes read ahead of the current request's body.
//
// Reads and writes block with the idle limit as the socket's receive and send
// time-outs (SO_RCVTIMEO, SO_SNDTIMEO), so a peer that goes quiet, or stops
// reading a reply, ends the connection instead of holding its thread and
// descriptor for ever, at no cost per call.
class Connection {
 public:
  Connection(Tcp::socket sock, SocketRegistry& registry, const ConnectionSettings& settings)
      : sock_(std::move(sock)), registry_(registry), settings_(settings), fd_(sock_.native_handle()) {
    registry_.Add(fd_);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(settings.idle_timeout_ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>(settings.idle_timeout_ms % 1000 * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
      closed_ = true;  // never serve a connection that could wait for ever
  }
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);  // the socket is not the session's to close
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static inline std::atomic<uint64_t> last_id{0};
  const uint64_t id_ = ++last_id;
  Tcp::socket sock_;
  SocketRegistry& registry_;
  const ConnectionSettings& settings_;
  int fd_;
  beast::flat_buffer buf_;
  // Present while a chunked body is being read through Beast's parser.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  bool closed_ = false;       // unusable: nothing more is sent
  bool close_after_ = false;  // ends after the current reply
  // The TLS session on the socket (null for plain HTTP); set by StartTls.
  SSL* ssl_ = nullptr;
  std::string server_name_;  // the SNI name of the handshake

  int Fd() { return fd_; }
  bool Tls() const { return ssl_ != nullptr; }

  // Makes the TLS session on the socket and runs the server side of the
  // handshake, within the idle limit of each read and write. False when it
  // fails (the client refused the certificate, spoke no TLS, went quiet).
  bool StartTls(const TlsContext& ctx) {
    ERR_clear_error();
    ssl_ = SSL_new(ctx.Native());
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    for (;;) {
      ERR_clear_error();
      const int r = SSL_accept(ssl_);
      if (r == 1) break;
      if (SSL_get_error(ssl_, r) == SSL_ERROR_SYSCALL && errno == EINTR) continue;
      return false;
    }
    if (const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) server_name_ = name;
    return true;
  }

  // The error of a failed TLS read or write: the socket's time-out shows as
  // a want-read or want-write (the socket is blocking, so nothing else
  // makes OpenSSL ask again), a close as eof.
  boost::system::error_code TlsError(int r) {
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return boost::asio::error::timed_out;
    if (e == SSL_ERROR_SYSCALL && errno != 0) return CallError();
    return boost::asio::error::connection_reset;
  }

  // The error of a failed socket call: the time-out shows as EAGAIN.
  static boost::system::error_code CallError() {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return boost::asio::error::timed_out;
    return {errno, boost::system::system_category()};
  }

  // One read of at most `n` bytes; 0 with eof when the peer has closed.
  size_t RecvSome(void* dst, size_t n, boost::system::error_code& ec) {
    ec = {};
    if (n == 0) return 0;
    if (ssl_ != nullptr) {
      for (;;) {
        ERR_clear_error();
        errno = 0;
        const int r = SSL_read(ssl_, dst, static_cast<int>(std::min<size_t>(n, INT_MAX)));
        if (r > 0) return static_cast<size_t>(r);
        if (SSL_get_error(ssl_, r) == SSL_ERROR_SYSCALL && errno == EINTR) continue;
        ec = TlsError(r);
        return 0;
      }
    }
    for (;;) {
      const ssize_t r = ::recv(fd_, dst, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = CallError();
      return 0;
    }
  }

  // One write of what the socket takes from `iov`.
  size_t SendSome(iovec* iov, size_t count, boost::system::error_code& ec) {
    ec = {};
    if (count == 0) return 0;
    if (ssl_ != nullptr) return TlsSendSome(iov, count, ec);
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = count;
    for (;;) {
      const ssize_t r = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      ec = CallError();
      return 0;
    }
  }

  // SendSome over TLS. Pieces (a reply head comes in several) are gathered
  // first, so that they leave in one record rather than one each.
  size_t TlsSendSome(iovec* iov, size_t count, boost::system::error_code& ec) {
    const char* data = static_cast<const char*>(iov[0].iov_base);
    size_t len = iov[0].iov_len;
    if (count > 1 && len < kTlsGather) {
      gather_.clear();
      for (size_t i = 0; i < count && gather_.size() < kTlsGather; ++i) {
        gather_.append(static_cast<const char*>(iov[i].iov_base),
                       std::min(iov[i].iov_len, kTlsGather - gather_.size()));
      }
      data = gather_.data();
      len = gather_.size();
    }
    if (len == 0) return 0;
    for (;;) {
      ERR_clear_error();
      errno = 0;
      const int r = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(len, INT_MAX)));
      if (r > 0) return static_cast<size_t>(r);
      if (SSL_get_error(ssl_, r) == SSL_ERROR_SYSCALL && errno == EINTR) continue;
      ec = TlsError(r);
      return 0;
    }
  }
  static constexpr size_t kTlsGather = 16384;  // one TLS record
  std::string gather_;

  bool WriteAll(const char* data, size_t n) { return WriteAll(data, n, nullptr, 0); }

  // Writes `a` and then `b` as one stream of bytes, handing both to one
  // system call where the socket takes them (a reply's head and a small body
  // then leave together).
  bool WriteAll(const char* a, size_t an, const char* b, size_t bn) {
    while ((an > 0 || bn > 0) && !closed_) {
      iovec v[2];
      size_t count = 0;
      if (an > 0) v[count++] = {const_cast<char*>(a), an};
      if (bn > 0) v[count++] = {const_cast<char*>(b), bn};
      boost::system::error_code ec;
      size_t done = SendSome(v, count, ec);
      if (ec) closed_ = true;
      const size_t from_a = std::min(done, an);
      a += from_a;
      an -= from_a;
      done -= from_a;
      b += done;
      bn -= done;
    }
    return !closed_;
  }

  // Ends the connection after a reply: no more bytes go out, and what the
  // peer still sends (a body not taken, requests after a refused one) is
  // read and dropped until it closes, for a moment at most. Closing with
  // unread bytes would make the system reset the connection, and a reset can
  // destroy the reply before the peer reads it.
  void CloseGently() {
    if (closed_ || !sock_.is_open()) return Close();
    if (ssl_ != nullptr) {
      // Says the end in TLS too (close_notify), without waiting for the
      // client's: a client that checks for it then knows the reply is whole.
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);
    }
    ::shutdown(fd_, SHUT_WR);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    char sink[16384];
    for (size_t budget = 8u << 20; budget > 0;) {
      const ssize_t r = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (r == 0) break;
      if (r > 0) {
        budget -= std::min(budget, static_cast<size_t>(r));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) == 0) break;
    }
    Close();
  }

  void Close() {
    closed_ = true;
    if (!sock_.is_open()) return;
    registry_.Close(fd_, [&] {
      boost::system::error_code ec;
      sock_.shutdown(Tcp::socket::shutdown_both, ec);
      sock_.close(ec);
    });
  }
};

namespace {

// The connection as a Beast stream: Beast's parser reads and its serializer
// writes through the connection's waits with the idle limit.
class TimedStream {
 public:
  explicit TimedStream(Connection& conn) : conn_(conn) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return conn_.RecvSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    iovec iov[16];
    size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < 16; ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() > 0) iov[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    return conn_.SendSome(iov, count, ec);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Connection& conn_;
};

// Collects what Beast's serializer writes, so that a reply's head can leave
// together with its body.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out) {}

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      out_.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    return write_some(buffers, ec);
  }

 private:
  std::string& out_;
};

}  // namespace

uint64_t Exchange::ConnectionId() const { return conn_.id_; }

Exchange::Exchange(Connection& conn, Request req) : conn_(conn), req_(std::move(req)), session_id_(NewSessionId()) {
  body_complete_ = !req_.HasBody();
}

util::Error Exchange::ReadBody(char* dst, size_t cap, size_t& got) {
  got = 0;
  if (body_complete_ || cap == 0) return {};
  if (!body_error_.empty()) return util::Error(body_error_);
  if (conn_.closed_) return util::Error("connection closed");
  if (req_.expect_continue && !continue_sent_) {
    static const char k_continue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    continue_sent_ = true;
    if (!conn_.WriteAll(k_continue, sizeof k_continue - 1)) return util::Error("connection closed");
  }
  if (!req_.chunked) {
    int64_t remaining = *req_.content_length - body_received_;
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(cap)));
    if (conn_.buf_.size() > 0) {
      // Bytes that arrived together with the header.
      size_t n = std::min(want, conn_.buf_.size());
      std::memcpy(dst, conn_.buf_.data().data(), n);
      conn_.buf_.consume(n);
      got = n;
    } else {
      boost::system::error_code ec;
      got = conn_.RecvSome(dst, want, ec);
      if (ec) {
        // At a clean end of stream the peer may still read the reply; after
        // the idle limit or a broken connection nobody will.
        if (ec == boost::asio::error::eof) conn_.close_after_ = true;
        else conn_.closed_ = true;
        body_complete_ = false;
        std::string why =
            ec == boost::asio::error::timed_out ? "nothing arrived for the idle limit" : "the request body ended";
        return util::Error(why + " after " + std::to_string(body_received_ + static_cast<int64_t>(got)) + " of " +
                           std::to_string(*req_.content_length) + " bytes");
      }
    }
    body_received_ += static_cast<int64_t>(got);
    if (body_received_ == *req_.content_length) body_complete_ = true;
    return {};
  }
  auto& parser = *conn_.parser_;
  TimedStream stream(conn_);
  while (got == 0 && !parser.is_done()) {
    parser.get().body().data = dst;
    parser.get().body().size = cap;
    boost::system::error_code ec;
    bhttp::read_some(stream, conn_.buf_, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    got = cap - parser.get().body().size;
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
        // Bad framing (a size that is not hex or overflows, no terminator
        // before the peer closed): the peer can still read why, but nothing
        // more of this connection can be trusted.
        conn_.close_after_ = true;
        body_error_ = ec == bhttp::error::body_limit
                          ? "the chunked request body is larger than 9223372036854775807 bytes"
                          : "the chunked request body is malformed or ended early: " + ec.message();
        return util::Error(body_error_);
      }
      conn_.closed_ = true;
      return util::Error(ec == boost::asio::error::timed_out
                             ? "nothing arrived for the idle limit in the chunked request body"
                             : "the chunked request body ended: " + ec.message());
    }
  }
  body_received_ += static_cast<int64_t>(got);
  if (parser.is_done()) body_complete_ = true;
  return {};
}

util::Error Exchange::DrainBody(int64_t max) {
  std::vector<char> buf(1 << 18);
  int64_t done = 0;
  while (!body_complete_ && done < max) {
    size_t got = 0;
    size_t cap = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), max - done));
    if (auto err = ReadBody(buf.data(), cap, got)) return err;
    if (got == 0 && !body_complete_) break;
    done += static_cast<int64_t>(got);
  }
  return {};
}

void Exchange::PrepareReply() {
  if (body_complete_) return;
  if (!body_error_.empty()) {
    conn_.close_after_ = true;
    return;
  }
  if (req_.expect_continue && !continue_sent_) {
    // The client holds the body back until told to send it: answer now and
    // end the connection so the unsent body cannot be mistaken for a request.
    conn_.close_after_ = true;
    return;
  }
  if (DrainBody()) conn_.close_after_ = true;
}

bool Exchange::AnswerMalformedBody(int status) {
  if (body_error_.empty()) return false;
  if (status == 400) return false;  // the handler's own 400 says why
  // 40000: the RetCode of a bad request on both listeners.
  std::string body = conn_.settings_.envelope(40000, body_error_, session_id_);
  std::string head;
  if (RenderHead(400, static_cast<int64_t>(body.size()), {}, "application/json", head) &&
      conn_.WriteAll(head.data(), head.size(), body.data(), req_.method == "HEAD" ? 0 : body.size()))
    status_ = 400;
  return true;
}

bool Exchange::WriteHead(int status, int64_t content_length, const HeaderList& extra, const std::string& content_type) {
  std::string head;
  return RenderHead(status, content_length, extra, content_type, head) && conn_.WriteAll(head.data(), head.size());
}

bool Exchange::RenderHead(int status, int64_t content_length, const HeaderList& extra, const std::string& content_type,
                          std::string& head) {
  if (conn_.closed_) return false;
  if (before_reply) before_reply();
  bhttp::response<bhttp::empty_body> res;
  res.version(req_.version);
  res.result(static_cast<unsigned>(status));
  if (!IsKnownStatus(status)) res.reason("Status " + std::to_string(status));
  res.set(bhttp::field::server, "zephlore-emulator");
  res.set("X-SessionId", session_id_);
  if (!content_type.empty()) res.set(bhttp::field::content_type, content_type);
  for (const auto& h : extra) res.set(h.first, h.second);
  // A 204 reply has no body and must not declare one.
  if (status != 204 && status != 304) res.content_length(static_cast<uint64_t>(content_length));
  bool keep = req_.keep_alive && !conn_.close_after_ && !fault_close;
  res.keep_alive(keep);
  if (!keep) conn_.close_after_ = true;
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  boost::system::error_code ec;
  head.reserve(256);
  TextSink sink(head);
  bhttp::write_header(sink, sr, ec);
  return !ec;
}

void Exchange::Send(int status, const std::string& body, const HeaderList& extra, const std::string& content_type) {
  if (replied_) return;
  replied_ = true;
  PrepareReply();
  if (AnswerMalformedBody(status)) return;
  if (fault_close && (req_.method == "HEAD" || body.empty())) {
    // Nothing to cut short: a dropped connection is the failure.
    Drop();
    return;
  }
  std::string head;
  if (!RenderHead(status, static_cast<int64_t>(body.size()), extra, content_type, head)) return;
  if (req_.method == "HEAD") {
    if (conn_.WriteAll(head.data(), head.size())) status_ = status;
    return;
  }
  if (fault_close) {
    conn_.WriteAll(head.data(), head.size(), body.data(), body.size() / 2);
    Drop();
    return;
  }
  // Head and body in one write: one system call and, for a small body, one
  // segment for the client to wake up for.
  if (conn_.WriteAll(head.data(), head.size(), body.data(), body.size())) status_ = status;
}

void Exchange::SendHead(int status, int64_t content_length, const HeaderList& extra) {
  if (replied_) return;
  replied_ = true;
  PrepareReply();
  if (AnswerMalformedBody(status)) return;
  if (fault_close) {
    Drop();
    return;
  }
  if (WriteHead(status, content_length, extra, "")) status_ = status;
}

// Bytes a kLong body fault adds.
constexpr int64_t kLongBodyExtra = 1024;

void Exchange::SendFile(int status, const platform::File& file, int64_t offset, int64_t length,
                        const HeaderList& extra) {
  if (replied_) return;
  replied_ = true;
  PrepareReply();
  if (AnswerMalformedBody(status)) return;
  if (fault_close && length == 0) {
    Drop();
    return;
  }
  int64_t declared = length;
  if (body_fault == BodyFault::kShort) declared = length / 2;
  if (body_fault == BodyFault::kLong) declared = length + kLongBodyExtra;
  if (!WriteHead(status, declared, extra, "")) return;
  int64_t limit = fault_close ? length / 2 : body_fault == BodyFault::kShort ? declared : length;
  off_t off = static_cast<off_t>(offset);
  int64_t left = limit;
  int sock = conn_.Fd();
  if (body_fault == BodyFault::kCorrupt && left > 0) {
    char first = 0;
    size_t got = 0;
    if (file.ReadAt(&first, 1, off, got) || got != 1 || !conn_.WriteAll(&(first = static_cast<char>(~first)), 1)) {
      conn_.closed_ = true;
      return;
    }
    ++off;
    --left;
  }
  if (conn_.Tls()) {
    // No sendfile through TLS: the bytes are read here and written through
    // the session.
    std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(left, 256 * 1024)));
    while (left > 0) {
      size_t n = 0;
      if (file.ReadAt(buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())), off, n) || n == 0 ||
          !conn_.WriteAll(buf.data(), n)) {
        conn_.closed_ = true;
        return;
      }
      off += static_cast<off_t>(n);
      left -= static_cast<int64_t>(n);
    }
  }
  while (left > 0) {
    ssize_t n = ::sendfile(sock, static_cast<int>(file.NativeHandle()), &off,
                           static_cast<size_t>(std::min<int64_t>(left, 1 << 30)));
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The peer went away or took nothing for the idle limit (EAGAIN after
    // the send time-out), or the file shrank under us (it cannot: bodies are
    // never rewritten in place).
    conn_.closed_ = true;
    return;
  }
  if (fault_close) {
    Drop();
    return;
  }
  if (body_fault == BodyFault::kLong) {
    const std::string extra_bytes(kLongBodyExtra, static_cast<char>(0xAA));
    if (!conn_.WriteAll(extra_bytes.data(), extra_bytes.size())) return;
  }
  status_ = status;
}

void Exchange::Drop() {
  replied_ = true;
  status_ = 0;
  conn_.Close();
}

namespace {

void SetSocketBuffers(int fd) {
  // Large kernel buffers keep loopback transfers close to line rate.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Answers a request that cannot be framed (or uses a transfer coding that is
// not served) and marks the connection to end: what follows its header on the
// connection can no longer be told apart from a next request.
void RefuseFraming(Connection& conn, int status, const std::string& message) {
  const std::string sid = NewSessionId();
  const std::string body = conn.settings_.envelope(status * 100, message, sid);
  const char* reason = status == 501 ? "Not Implemented" : "Bad Request";
  const std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nServer: zephlore-emulator\r\nX-SessionId: " + sid +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  if (conn.WriteAll(head.data(), head.size())) conn.WriteAll(body.data(), body.size());
  conn.close_after_ = true;
}

// The transfer codings of every Transfer-Encoding header, in order, lower-cased.
std::vector<std::string> TransferCodings(const bhttp::request_parser<bhttp::buffer_body>::value_type& h) {
  std::vector<std::string> out;
  for (const auto& f : h) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    std::string_view v(f.value().data(), f.value().size());
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view item = v.substr(0, comma);  // "chunked" takes no parameters: kept whole
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) out.push_back(util::LowerAscii(item));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

constexpr uint64_t kMaxBodyLength = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

void ServeConnection(Tcp::socket sock, SocketRegistry& registry, const ConnectionSettings& settings,
                     const std::function<void(Exchange&)>& on_request) {
  Connection conn(std::move(sock), registry, settings);
  SetSocketBuffers(conn.Fd());
  boost::system::error_code ec;
  conn.sock_.set_option(Tcp::no_delay(true), ec);
  // A failed handshake (a client that refused the certificate, spoke plain
  // HTTP or went quiet) ends the connection: no request was read. What the
  // client still sends is read and dropped, as after a reply, so that it
  // sees the connection end rather than a reset.
  if (settings.tls != nullptr && !conn.closed_ && !conn.StartTls(*settings.tls)) {
    SSL_free(conn.ssl_);
    conn.ssl_ = nullptr;
    conn.CloseGently();
    return;
  }
  TimedStream stream(conn);
  while (!conn.closed_ && !conn.close_after_) {
    conn.parser_.emplace();
    conn.parser_->header_limit(64 * 1024);
    // Bodies stream to disk, so the only bound is what a signed 64-bit
    // length can count: a larger Content-Length, or chunks adding up to more,
    // fail with body_limit.
    conn.parser_->body_limit(kMaxBodyLength);
    bhttp::read_header(stream, conn.buf_, *conn.parser_, ec);
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        RefuseFraming(conn, 400, "Content-Length is larger than 9223372036854775807");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
                 ec != bhttp::error::end_of_stream) {
        // A request that does not parse as HTTP: say so and end. (An end of
        // stream before any byte is the peer closing between requests.)
        RefuseFraming(conn, 400, "malformed HTTP request: " + ec.message());
      } else if (ec != bhttp::error::end_of_stream && ec != boost::asio::error::eof) {
        // The idle limit, a reset or a stop: nobody is waiting for a reply.
        conn.closed_ = true;
      }
      break;
    }
    auto& h = conn.parser_->get();
    // Only "chunked" alone is served, and only when the parser frames the
    // body by it: any other coding would store coded bytes as the archive,
    // and one the parser does not frame would leave the body to be read as
    // the next request.
    const std::vector<std::string> codings = TransferCodings(h);
    if (!codings.empty() && !(codings.size() == 1 && codings[0] == "chunked" && conn.parser_->chunked())) {
      std::string list;
      for (const auto& c : codings) list += (list.empty() ? "" : ", ") + c;
      RefuseFraming(conn, 501,
                    "Transfer-Encoding [" + list +
                        "] is not supported: send the body as it is, with Content-Length or "
                        "Transfer-Encoding: chunked");
      break;
    }
    Request req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    req.host = std::string(h[bhttp::field::host]);
    for (const auto& f : h) {
      std::string name = util::LowerAscii(std::string(f.name_string()));
      req.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    req.version = h.version();
    req.tls = conn.Tls();
    req.tls_server_name = conn.server_name_;
    req.keep_alive = h.keep_alive();
    req.chunked = conn.parser_->chunked();
    // The parser's body limit keeps the length within int64_t.
    if (auto cl = conn.parser_->content_length()) req.content_length = static_cast<int64_t>(*cl);
    req.expect_continue = beast::iequals(h[bhttp::field::expect], "100-continue");
    if (!req.chunked) conn.parser_.reset();  // the body is read straight from the socket

    Exchange ex(conn, std::move(req));
    on_request(ex);
    if (!ex.Replied()) ex.Send(500, settings.envelope(50000, "the request was not answered", ex.SessionId()));
    if (!ex.BodyComplete()) conn.close_after_ = true;
  }
  conn.CloseGently();
}

void RefuseConnection(Tcp::socket& sock, EnvelopeFn envelope, const std::string& message, bool tls) {
  const int fd = sock.native_handle();
  if (tls) {
    boost::system::error_code ec;
    sock.close(ec);
    return;
  }
  const std::string sid = NewSessionId();
  const std::string body = envelope(50300, message, sid);
  const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nServer: zephlore-emulator\r\nX-SessionId: " + sid +
                            "\r\nRetry-After: 1\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // A fresh socket's buffer takes this whole; if it does not, the peer sees
  // a closed connection, which says the same.
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // Drop what already arrived (the request, usually) so that closing does not
  // reset the connection under the reply; nothing is waited for.
  char sink[16384];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
  boost::system::error_code ec;
  sock.close(ec);
}

}  // namespace emu
