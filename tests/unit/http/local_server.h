// A small HTTP/1.1 test server on 127.0.0.1 with a free port. Each accepted
// connection runs the test's handler on its own thread with a Conn that
// reads requests and writes raw bytes, so a test can answer normally, stall,
// or trickle data. Stopping the server (destructor) wakes every handler.
#pragma once

#ifdef _WIN32
// Winsock: the same calls under other names; sockets are closed with
// closesocket and the library is started once per process.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <strings.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsrv {

#ifdef _WIN32
using ssize_t = long long;
inline constexpr int MSG_NOSIGNAL = 0;
inline constexpr int SHUT_RDWR = SD_BOTH;
inline int CloseSocket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
inline int NewSocket() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline int AcceptSocket(int lfd) {
  const SOCKET s = ::accept(static_cast<SOCKET>(lfd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline int SelectSocket(int fd, fd_set* set, timeval* tv, bool write = false) {
  (void)fd;
  return write ? ::select(0, nullptr, set, nullptr, tv) : ::select(0, set, nullptr, nullptr, tv);
}
// One send that never blocks: the bytes sent, 0 when the socket's buffer is
// full, -1 on an error.
inline ssize_t SendNow(int fd, const char* data, size_t n) {
  u_long on = 1, off = 0;
  const SOCKET s = static_cast<SOCKET>(fd);
  ::ioctlsocket(s, FIONBIO, &on);
  const int w = ::send(s, data, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
  const bool full = w < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
  ::ioctlsocket(s, FIONBIO, &off);
  return full ? 0 : w;
}
#else
inline int SelectSocket(int fd, fd_set* set, timeval* tv, bool write = false) {
  return write ? ::select(fd + 1, nullptr, set, nullptr, tv) : ::select(fd + 1, set, nullptr, nullptr, tv);
}
// One send that never blocks: the bytes sent, 0 when the socket's buffer is
// full, -1 on an error.
inline ssize_t SendNow(int fd, const char* data, size_t n) {
  const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : w;
}
inline int CloseSocket(int fd) { return ::close(fd); }
inline int NewSocket() { return ::socket(AF_INET, SOCK_STREAM, 0); }
inline int AcceptSocket(int lfd) { return ::accept(lfd, nullptr, nullptr); }
#endif

// Waits until `fd` has something to read (data, a connection, or its end) or
// `stopping` turns true; false in the second case. Blocking calls are made only
// once this says so: not every system wakes a blocked accept or recv when
// another thread shuts the socket down (Winsock under Wine does not).
// `write`: waits until `fd` can take more bytes instead.
inline bool WaitReadable(int fd, const std::atomic<bool>& stopping, bool write = false) {
  while (!stopping.load()) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 50000};
    const int r = SelectSocket(fd, &set, &tv, write);
    if (r != 0) return true;  // ready, or an error that the next call reports
  }
  return false;
}

struct Request {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // First value of a header, case-insensitive; "" when absent.
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
  bool Has(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

class Server;

class Conn {
 public:
  Conn(int fd, Server& server) : fd_(fd), server_(server) {}

  // The connection's socket, for handlers that speak another protocol on it.
  int Fd() const { return fd_; }

  // Reads one request head and, unless `read_body` is false, its
  // Content-Length body. False at end of stream or on a broken request.
  bool ReadRequest(Request& req, bool read_body = true) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    req = Request{};
    size_t pos = head.find("\r\n");
    std::string line = head.substr(0, pos);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(h.substr(0, colon), value);
    }
    if (read_body) {
      size_t len = std::stoul(req.Header("Content-Length").empty() ? "0" : req.Header("Content-Length"));
      while (buf_.size() < len) {
        if (!Fill()) return false;
      }
      req.body = buf_.substr(0, len);
      buf_.erase(0, len);
    }
    return true;
  }

  // Reads and drops `n` body bytes in chunks of at most `chunk`, pausing
  // `pause` between chunks. False when the stream ends first.
  bool Drain(size_t n, size_t chunk, std::chrono::milliseconds pause);

  // Sends every byte; false when the peer is gone or the server stops first
  // (a peer that stopped reading holds a writer only until then: a blocked
  // send is not woken by the server's shutdown everywhere).
  bool Write(const std::string& data);

  // A complete reply with a Content-Length body.
  bool Reply(int status, const std::string& body, const std::string& extra_headers = "") {
    return Write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n" + extra_headers + "\r\n" + body);
  }

  // Waits until the server stops or `d` passes; false when stopping.
  bool Sleep(std::chrono::milliseconds d);
  // Waits until the server stops: a peer that never answers.
  void Stall() {
    while (Sleep(std::chrono::milliseconds(1000))) {}
  }

 private:
  bool Fill();
  bool FillNow() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  Server& server_;
  std::string buf_;
};

class Server {
 public:
  using Handler = std::function<void(Conn&)>;

  // Listens on 127.0.0.1 at a free port with `backlog`; when `accept` is
  // false no connection is ever accepted (for a full backlog).
  explicit Server(Handler handler, int backlog = 64, bool accept = true) : handler_(std::move(handler)) {
    lfd_ = NewSocket();
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(lfd_, backlog);
    if (accept) acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~Server() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      stop_flag_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    for (int fd : fds_) CloseSocket(fd);
    CloseSocket(lfd_);
  }

  int Port() const { return port_; }
  std::string Url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Connections() const { return accepted_.load(); }

  // Requests recorded by handlers that call Record().
  void Record(const Request& r) {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(r);
  }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

  // WaitReadable above, ended by the server stopping.
  bool WaitReadable(int fd) const { return testsrv::WaitReadable(fd, stop_flag_); }
  bool WaitWritable(int fd) const { return testsrv::WaitReadable(fd, stop_flag_, /*write=*/true); }

  bool SleepFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    return !cv_.wait_for(l, d, [this] { return stopping_; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      if (!WaitReadable(lfd_)) return;
      int fd = AcceptSocket(lfd_);
      if (fd < 0) return;
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) {
        CloseSocket(fd);
        return;
      }
      ++accepted_;
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] {
        Conn c(fd, *this);
        handler_(c);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  Handler handler_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::atomic<bool> stop_flag_{false};  // stopping_, for waits that hold no lock
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};

inline bool Conn::Sleep(std::chrono::milliseconds d) { return server_.SleepFor(d); }

inline bool Conn::Fill() { return server_.WaitReadable(fd_) && FillNow(); }

inline bool Conn::Write(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t w = SendNow(fd_, data.data() + off, data.size() - off);
    if (w < 0) return false;
    if (w == 0 && !server_.WaitWritable(fd_)) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

inline bool Conn::Drain(size_t n, size_t chunk, std::chrono::milliseconds pause) {
  size_t got = std::min(n, buf_.size());
  buf_.erase(0, got);
  std::vector<char> tmp(chunk);
  while (got < n) {
    if (!server_.WaitReadable(fd_)) return false;
    ssize_t r = ::recv(fd_, tmp.data(), std::min(chunk, n - got), 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
    if (got < n && !Sleep(pause)) return false;
  }
  return true;
}

// A loopback port with nothing listening: bound, never listened on, so a
// connect to it is refused at once.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = NewSocket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { CloseSocket(fd_); }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_;
};

}  // namespace testsrv
