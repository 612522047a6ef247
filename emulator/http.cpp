#include "http.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "codec.h"

namespace emu {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

void Stopper::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool Stopper::stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

bool Stopper::sleep_ms(int64_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopped_; });
}

void SocketRegistry::add(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  fds_.push_back(fd);
}

void SocketRegistry::close(int fd, const std::function<void()>& closer) {
  std::lock_guard<std::mutex> lock(mu_);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  closer();
}

void SocketRegistry::shutdown_all() {
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

size_t SocketRegistry::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fds_.size();
}

bool is_known_status(int status) {
  return bhttp::int_to_status(static_cast<unsigned>(status)) != bhttp::status::unknown;
}

// The socket and the bytes read ahead of the current request's body.
class Connection {
 public:
  Connection(tcp::socket sock, SocketRegistry& registry)
      : sock_(std::move(sock)), registry_(registry), fd_(sock_.native_handle()) {
    registry_.add(fd_);
  }

  tcp::socket sock_;
  SocketRegistry& registry_;
  int fd_;
  beast::flat_buffer buf_;
  // Present while a chunked body is being read through Beast's parser.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  bool closed_ = false;
  bool close_after_ = false;

  int fd() { return fd_; }

  bool write_all(const char* data, size_t n) {
    boost::system::error_code ec;
    boost::asio::write(sock_, boost::asio::buffer(data, n), ec);
    if (ec) closed_ = true;
    return !ec;
  }

  void close() {
    closed_ = true;
    if (!sock_.is_open()) return;
    registry_.close(fd_, [&] {
      boost::system::error_code ec;
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      sock_.close(ec);
    });
  }
};

Exchange::Exchange(Connection& conn, Request req)
    : conn_(conn), req_(std::move(req)), session_id_(new_session_id()) {
  body_complete_ = !req_.has_body();
}

util::Error Exchange::read_body(char* dst, size_t cap, size_t& got) {
  got = 0;
  if (body_complete_ || cap == 0) return {};
  if (conn_.closed_) return util::Error("connection closed");
  if (req_.expect_continue && !continue_sent_) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    continue_sent_ = true;
    if (!conn_.write_all(kContinue, sizeof kContinue - 1)) return util::Error("connection closed");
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
      got = conn_.sock_.read_some(boost::asio::buffer(dst, want), ec);
      if (ec) {
        // At a clean end of stream the peer may still read the reply.
        if (ec == boost::asio::error::eof) conn_.close_after_ = true;
        else conn_.closed_ = true;
        body_complete_ = false;
        return util::Error("the request body ended after " + std::to_string(body_received_ + static_cast<int64_t>(got)) +
                           " of " + std::to_string(*req_.content_length) + " bytes");
      }
    }
    body_received_ += static_cast<int64_t>(got);
    if (body_received_ == *req_.content_length) body_complete_ = true;
    return {};
  }
  auto& parser = *conn_.parser_;
  while (got == 0 && !parser.is_done()) {
    parser.get().body().data = dst;
    parser.get().body().size = cap;
    boost::system::error_code ec;
    bhttp::read_some(conn_.sock_, conn_.buf_, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    got = cap - parser.get().body().size;
    if (ec) {
      conn_.closed_ = true;
      return util::Error("the chunked request body is malformed or ended early: " + ec.message());
    }
  }
  body_received_ += static_cast<int64_t>(got);
  if (parser.is_done()) body_complete_ = true;
  return {};
}

util::Error Exchange::drain_body(int64_t max) {
  std::vector<char> buf(1 << 18);
  int64_t done = 0;
  while (!body_complete_ && done < max) {
    size_t got = 0;
    size_t cap = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), max - done));
    if (auto err = read_body(buf.data(), cap, got)) return err;
    if (got == 0 && !body_complete_) break;
    done += static_cast<int64_t>(got);
  }
  return {};
}

void Exchange::prepare_reply() {
  if (body_complete_) return;
  if (req_.expect_continue && !continue_sent_) {
    // The client holds the body back until told to send it: answer now and
    // end the connection so the unsent body cannot be mistaken for a request.
    conn_.close_after_ = true;
    return;
  }
  if (drain_body()) conn_.close_after_ = true;
}

bool Exchange::write_head(int status, int64_t content_length, const HeaderList& extra,
                          const std::string& content_type) {
  if (conn_.closed_) return false;
  bhttp::response<bhttp::empty_body> res;
  res.version(req_.version);
  res.result(static_cast<unsigned>(status));
  if (!is_known_status(status)) res.reason("Status " + std::to_string(status));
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
  bhttp::write_header(conn_.sock_, sr, ec);
  if (ec) {
    conn_.closed_ = true;
    return false;
  }
  return true;
}

void Exchange::send(int status, const std::string& body, const HeaderList& extra,
                    const std::string& content_type) {
  if (replied_) return;
  replied_ = true;
  prepare_reply();
  if (fault_close && (req_.method == "HEAD" || body.empty())) {
    // Nothing to cut short: a dropped connection is the failure.
    drop();
    return;
  }
  if (!write_head(status, static_cast<int64_t>(body.size()), extra, content_type)) return;
  if (req_.method == "HEAD") {
    status_ = status;
    return;
  }
  if (fault_close) {
    conn_.write_all(body.data(), body.size() / 2);
    drop();
    return;
  }
  if (conn_.write_all(body.data(), body.size())) status_ = status;
}

void Exchange::send_head(int status, int64_t content_length, const HeaderList& extra) {
  if (replied_) return;
  replied_ = true;
  prepare_reply();
  if (fault_close) {
    drop();
    return;
  }
  if (write_head(status, content_length, extra, "")) status_ = status;
}

void Exchange::send_file(int status, int fd, int64_t offset, int64_t length, const HeaderList& extra) {
  if (replied_) return;
  replied_ = true;
  prepare_reply();
  if (fault_close && length == 0) {
    drop();
    return;
  }
  if (!write_head(status, length, extra, "")) return;
  int64_t limit = fault_close ? length / 2 : length;
  off_t off = static_cast<off_t>(offset);
  int64_t left = limit;
  int sock = conn_.fd();
  while (left > 0) {
    ssize_t n = ::sendfile(sock, fd, &off, static_cast<size_t>(std::min<int64_t>(left, 1 << 30)));
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{sock, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    // The peer went away, or the file shrank under us (it cannot: bodies are
    // never rewritten in place).
    conn_.closed_ = true;
    return;
  }
  if (fault_close) {
    drop();
    return;
  }
  status_ = status;
}

void Exchange::drop() {
  replied_ = true;
  status_ = 0;
  conn_.close();
}

namespace {

void set_socket_buffers(int fd) {
  // Large kernel buffers keep loopback transfers close to line rate.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

const char kBadRequest[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nConnection: close\r\n";

}  // namespace

void serve_connection(tcp::socket sock, SocketRegistry& registry,
                      const std::function<void(Exchange&)>& on_request) {
  Connection conn(std::move(sock), registry);
  set_socket_buffers(conn.fd());
  boost::system::error_code ec;
  conn.sock_.set_option(tcp::no_delay(true), ec);
  while (!conn.closed_) {
    conn.parser_.emplace();
    conn.parser_->header_limit(64 * 1024);
    // No limit (bodies stream to disk). Beast 1.74 compares the declared
    // length against an empty optional as "exceeded", so give the largest
    // value instead of boost::none.
    conn.parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::read_header(conn.sock_, conn.buf_, *conn.parser_, ec);
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != boost::asio::error::eof &&
          ec != boost::asio::error::connection_reset && ec != boost::asio::error::bad_descriptor &&
          ec != boost::asio::error::operation_aborted && conn.sock_.is_open()) {
        // A request that does not parse as HTTP: say so and end.
        std::string sid = new_session_id();
        std::string body = "{\"RetCode\":40000,\"ErrMsg\":\"malformed HTTP request: " + ec.message() +
                           "\",\"SessionId\":\"" + sid + "\"}";
        std::string head = std::string(kBadRequest) + "X-SessionId: " + sid +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        conn.write_all(head.data(), head.size());
        conn.write_all(body.data(), body.size());
      }
      break;
    }
    auto& h = conn.parser_->get();
    Request req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    req.host = std::string(h[bhttp::field::host]);
    for (const auto& f : h) {
      std::string name = ascii_lower(std::string(f.name_string()));
      req.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    req.version = h.version();
    req.keep_alive = h.keep_alive();
    req.chunked = conn.parser_->chunked();
    if (auto cl = conn.parser_->content_length()) req.content_length = static_cast<int64_t>(*cl);
    req.expect_continue = beast::iequals(h[bhttp::field::expect], "100-continue");
    if (!req.chunked) conn.parser_.reset();  // the body is read straight from the socket

    Exchange ex(conn, std::move(req));
    on_request(ex);
    if (!ex.replied()) ex.send(500, "{\"RetCode\":50000,\"ErrMsg\":\"the request was not answered\",\"SessionId\":\"" + ex.session_id() + "\"}");
    if (conn.closed_) break;
    if (!ex.body_complete() || conn.close_after_) break;
  }
  conn.close();
}

}  // namespace emu
