// zephlore-relay: a TCP relay for the latency rows of bench/run. It stands
// between a client and a server on loopback and makes the path between them
// look like a long one:
//
//   - every byte is delivered D after it was read, in each direction (the
//     round-trip time is 2 D);
//   - a new connection pays its handshake: bytes that arrive in its first
//     2 D after the accept wait until then (and D more, like every byte);
//   - optionally, each direction is a link of a given rate shared by all
//     connections (bytes leave one after another at that rate);
//   - each connection keeps at most a window of bytes in flight per
//     direction, as a TCP window would (a single stream then moves at most
//     window / RTT);
//   - it counts the connections it accepted (written to a file after each).
//
// One thread, epoll, edge-triggered, non-blocking sockets. Usage:
//
//   zephlore-relay [--delay-ms D] [--rate BYTES_PER_S] [--window BYTES]
//                  [--count-file FILE] LISTEN=TARGET...
//
// LISTEN and TARGET are IPv4 HOST:PORT; a LISTEN port of 0 picks a free one.
// Once all listeners are bound it prints one line on standard output:
//   zephlore-relay listening HOST:PORT HOST:PORT ...
// in the order given, and runs until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Ns = int64_t;

Ns Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "zephlore-relay: %s\n", what.c_str());
  std::exit(2);
}

bool ParseAddr(const std::string& s, sockaddr_in& out) {
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &out.sin_addr) != 1) return false;
  char* end = nullptr;
  const long port = std::strtol(s.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return false;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

struct Chunk {
  Ns due;
  std::string data;
  size_t off = 0;
};

// One direction of a connection: bytes read from `from`, waiting to be
// written to `to`.
struct Dir {
  int from = -1, to = -1;
  std::deque<Chunk> q;
  size_t queued = 0;  // bytes in q not yet written
  bool eof = false;   // `from` ended its sending
  bool shut = false;  // `to` was told so
  int link = 0;       // 0: client to server, 1: server to client
};

struct Conn {
  int client = -1, server = -1;
  bool client_readable = false, client_writable = true;
  bool server_readable = false, server_writable = false;  // until connected
  bool connected = false;
  Ns open_at = 0;  // handshake done: nothing is delivered before open_at + D
  Dir up, down;
  bool dead = false;
};

struct Listener {
  int fd;
  sockaddr_in target;
};

struct Relay {
  Ns delay = 0;
  double rate = 0;  // bytes per second per direction; 0: none
  size_t window = size_t{4} << 20;
  std::string count_file;
  long accepted = 0;
  Ns link_free[2] = {0, 0};  // when each direction's link is next free
  int ep = -1;
  std::vector<Listener> listeners;
  std::unordered_map<int, std::shared_ptr<Conn>> by_fd;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<char> buf = std::vector<char>(256 * 1024);

  void WriteCount() {
    if (count_file.empty()) return;
    const std::string tmp = count_file + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fprintf(f, "%ld\n", accepted);
      std::fclose(f);
      std::rename(tmp.c_str(), count_file.c_str());
    }
  }

  void Watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) Die("epoll_ctl: " + std::string(std::strerror(errno)));
  }

  void Accept(const Listener& l) {
    for (;;) {
      const int c = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (s < 0) {
        close(c);
        continue;
      }
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int rc = connect(s, reinterpret_cast<const sockaddr*>(&l.target), sizeof l.target);
      if (rc != 0 && errno != EINPROGRESS) {
        close(c);
        close(s);
        continue;
      }
      auto conn = std::make_shared<Conn>();
      conn->client = c;
      conn->server = s;
      conn->open_at = Now() + 2 * delay;
      conn->up.from = c;
      conn->up.to = s;
      conn->up.link = 0;
      conn->down.from = s;
      conn->down.to = c;
      conn->down.link = 1;
      by_fd[c] = conn;
      by_fd[s] = conn;
      conns.push_back(conn);
      Watch(c);
      Watch(s);
      ++accepted;
      WriteCount();
    }
  }

  void Kill(Conn& c) {
    if (c.dead) return;
    c.dead = true;
    // A reset on one side is passed on as a reset: no lingering.
    linger lg{1, 0};
    setsockopt(c.client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    setsockopt(c.server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    by_fd.erase(c.client);
    by_fd.erase(c.server);
    close(c.client);
    close(c.server);
  }

  void Schedule(Dir& d, const char* data, size_t n, Ns now) {
    Ns leave = now;
    if (rate > 0) {
      leave = std::max(now, link_free[d.link]);
      link_free[d.link] = leave + static_cast<Ns>(static_cast<double>(n) * 1e9 / rate);
      leave = link_free[d.link];
    }
    Chunk ch{leave + delay, std::string(data, n)};
    d.queued += n;
    d.q.push_back(std::move(ch));
  }

  // Moves what it can in one direction; false when the connection broke.
  bool Pump(Conn& c, Dir& d, bool& readable, bool& writable, Ns now, bool& progress) {
    while (readable && !d.eof && d.queued < window) {
      const size_t want = std::min(buf.size(), window - d.queued);
      const ssize_t n = recv(d.from, buf.data(), want, 0);
      if (n > 0) {
        // Nothing leaves before the handshake is over.
        Schedule(d, buf.data(), static_cast<size_t>(n), std::max(now, c.open_at));
        progress = true;
      } else if (n == 0) {
        d.eof = true;
        progress = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        readable = false;
      } else if (errno != EINTR) {
        return false;
      }
    }
    while (writable && !d.q.empty() && d.q.front().due <= now) {
      Chunk& ch = d.q.front();
      const ssize_t n = send(d.to, ch.data.data() + ch.off, ch.data.size() - ch.off, MSG_NOSIGNAL);
      if (n > 0) {
        ch.off += static_cast<size_t>(n);
        d.queued -= static_cast<size_t>(n);
        progress = true;
        if (ch.off == ch.data.size()) d.q.pop_front();
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        writable = false;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
    if (d.eof && d.q.empty() && !d.shut) {
      shutdown(d.to, SHUT_WR);
      d.shut = true;
      progress = true;
    }
    return true;
  }

  void Service(Conn& c, Ns now) {
    if (c.dead) return;
    bool progress = true;
    while (progress && !c.dead) {
      progress = false;
      if (!Pump(c, c.up, c.client_readable, c.server_writable, now, progress) ||
          !Pump(c, c.down, c.server_readable, c.client_writable, now, progress)) {
        Kill(c);
        return;
      }
    }
    if (c.up.shut && c.down.shut) Kill(c);
  }

  void OnEvent(int fd, uint32_t events) {
    auto it = by_fd.find(fd);
    if (it == by_fd.end()) return;
    Conn& c = *it->second;
    const bool in = events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR);
    const bool out = events & (EPOLLOUT | EPOLLHUP | EPOLLERR);
    if (fd == c.client) {
      c.client_readable |= in;
      c.client_writable |= out;
    } else {
      if (!c.connected && out) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          Kill(c);
          return;
        }
        c.connected = true;
      }
      c.server_readable |= in;
      if (c.connected) c.server_writable |= out;
    }
  }

  int NextWaitMs(Ns now) {
    Ns next = -1;
    for (const auto& c : conns) {
      for (const Dir* d : {&c->up, &c->down}) {
        if (!d->q.empty() && (next < 0 || d->q.front().due < next)) next = d->q.front().due;
      }
    }
    if (next < 0) return -1;
    if (next <= now) return 0;
    return static_cast<int>((next - now + 999999) / 1000000);
  }

  void Run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), NextWaitMs(Now()));
      if (n < 0 && errno != EINTR) Die("epoll_wait: " + std::string(std::strerror(errno)));
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        bool is_listener = false;
        for (const Listener& l : listeners) {
          if (l.fd == fd) {
            Accept(l);
            is_listener = true;
          }
        }
        if (!is_listener) OnEvent(fd, events[i].events);
      }
      const Ns now = Now();
      for (const auto& c : conns) Service(*c, now);
      conns.erase(std::remove_if(conns.begin(), conns.end(), [](const auto& c) { return c->dead; }), conns.end());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Relay r;
  std::vector<std::pair<std::string, std::string>> maps;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--delay-ms") {
      r.delay = static_cast<Ns>(std::atof(value().c_str()) * 1e6);
    } else if (a == "--rate") {
      r.rate = std::atof(value().c_str());
    } else if (a == "--window") {
      r.window = static_cast<size_t>(std::atoll(value().c_str()));
      if (r.window == 0) Die("--window must be above 0");
    } else if (a == "--count-file") {
      r.count_file = value();
    } else if (const size_t eq = a.find('='); eq != std::string::npos && a[0] != '-') {
      maps.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    } else {
      Die("unknown argument: " + a);
    }
  }
  if (maps.empty())
    Die("usage: zephlore-relay [--delay-ms D] [--rate B/s] [--window B] [--count-file F] LISTEN=TARGET...");
  r.ep = epoll_create1(EPOLL_CLOEXEC);
  std::string line = "zephlore-relay listening";
  for (const auto& [listen_s, target_s] : maps) {
    sockaddr_in la{}, ta{};
    if (!ParseAddr(listen_s, la) || !ParseAddr(target_s, ta)) Die("bad address in " + listen_s + "=" + target_s);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0 || listen(fd, 1024) != 0) {
      Die("cannot listen on " + listen_s + ": " + std::strerror(errno));
    }
    socklen_t len = sizeof la;
    getsockname(fd, reinterpret_cast<sockaddr*>(&la), &len);
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &la.sin_addr, host, sizeof host);
    line.append(" ").append(host).append(":").append(std::to_string(ntohs(la.sin_port)));
    r.listeners.push_back({fd, ta});
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(r.ep, EPOLL_CTL_ADD, fd, &ev);
  }
  r.WriteCount();
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  r.Run();
}
