/*
 * Runs one blocking accept loop per listener and hands each accepted socket to a detached thread
 * that serves it. A request enters OnRequest, which sends control paths to Control; the rest are
 * recorded in the request log, matched against the fault rules, passed to the proxy or gateway
 * handler unless already replied to, and closed off in the log. Bind must come before Start,
 * because Start makes one thread for each bound listener. active_, guarded by mu_, counts the
 * connection threads; being detached they cannot be joined, so Stop waits for that count to reach
 * zero before it destroys the listeners they use.
 */
#include "server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace emu {

using Json = nlohmann::json;

// Says something that can happen many times a second (a failing accept, a
// refused connection) at most once a second, with the number of times it
// was not said. Belongs to one listener thread.
class RateLimitedLog {
 public:
  // last_ moves only when a line is printed, so a steady stream still prints once a second. Calls
  // at 0, 0.3, 0.6 and 1.2 s print the first and the last, the last with "2 more". Held calls are
  // reported only by a later call that prints.
  void Say(const std::string& what) {
    const auto now = std::chrono::steady_clock::now();
    if (said_ && now - last_ < std::chrono::seconds(1)) {
      ++held_;
      return;
    }
    std::string line = "zephlore-emulator: " + what;
    if (held_ > 0) line += " (" + std::to_string(held_) + " more like this since the last such line)";
    line += "\n";
    std::fputs(line.c_str(), stderr);
    said_ = true;
    last_ = now;
    held_ = 0;
  }

 private:
  // Needed because last_ starts at the clock's epoch, which may be less than a second ago on a
  // machine that has just booted.
  bool said_ = false;
  std::chrono::steady_clock::time_point last_;
  int64_t held_ = 0;
};

struct Server::Listener {
  std::string name;  // "api" or "proxy"
  std::string addr;
  // Declared before the acceptor, which is built from it and must be destroyed first.
  boost::asio::io_context io;
  Tcp::acceptor acceptor{io};
  ConnectionSettings settings;
  RateLimitedLog accept_log;
  RateLimitedLog refuse_log;
};

// ---- shared helpers of the handlers ----

std::string JsonText(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Shares its signature with GatewayEnvelope so that Bind can store either in a listener's
// settings; the two differ in the key of the message.
std::string ProxyEnvelope(int retcode, const std::string& message, const std::string& session_id) {
  return JsonText({{"RetCode", retcode}, {"ErrMsg", message}, {"SessionId", session_id}});
}

std::string GatewayEnvelope(int retcode, const std::string& message, const std::string& session_id) {
  return JsonText({{"RetCode", retcode}, {"Message", message}, {"SessionId", session_id}});
}

int64_t RequestLog::Add(RequestRecord record) {
  std::lock_guard<std::mutex> lock(mu_);
  // The number is taken under the same lock as the append, which keeps records_ in ascending
  // order; the binary search in Update depends on that.
  int64_t seq = next_seq_++;
  record.seq = seq;
  records_.push_back(std::move(record));
  while (records_.size() > capacity_) records_.pop_front();
  return seq;
}

void RequestLog::Replying(int64_t seq) {
  std::lock_guard<std::mutex> lock(mu_);
  replying_.insert(seq);
}

void RequestLog::Update(int64_t seq, int status, int64_t body_size) {
  std::lock_guard<std::mutex> lock(mu_);
  // Comes before the lookup, so a reader waiting in All is released even when the record itself
  // has been cleared or pushed out. A request that never began a reply is not in the set, and
  // nobody is woken for it.
  if (replying_.erase(seq) != 0) replied_.notify_all();
  // Records are in ascending seq order; a cleared log no longer holds it.
  auto it = std::lower_bound(records_.begin(), records_.end(), seq,
                             [](const RequestRecord& r, int64_t s) { return r.seq < s; });
  // The search gives the first record not below seq: if the log now starts at 5, looking for 3
  // finds 5, which must not be changed.
  if (it == records_.end() || it->seq != seq) return;
  it->status = status;
  it->body_size = body_size;
  it->done = true;
}

Json RequestLog::All() const {
  std::unique_lock<std::mutex> lock(mu_);
  // A reply that hangs or trickles (a fault) must not hold the log: the wait
  // is bounded.
  replied_.wait_for(lock, kReplyWait, [this] { return replying_.empty(); });
  Json out = Json::array();
  for (const auto& r : records_) {
    Json headers = Json::object();
    for (const auto& h : r.headers) {
      // Two headers "a: x" and "a: y" become "a": "x, y"; plain assignment would keep only the
      // last.
      if (headers.contains(h.first)) headers[h.first] = headers[h.first].get<std::string>() + ", " + h.second;
      else headers[h.first] = h.second;
    }
    out.push_back({{"seq", r.seq},
                   {"listener", r.listener},
                   {"method", r.method},
                   {"target", r.target},
                   {"path", r.path},
                   {"query", r.query},
                   {"host", r.host},
                   {"headers", std::move(headers)},
                   {"body_size", r.body_size},
                   {"status", r.status},
                   {"done", r.done},
                   {"vault", r.vault},
                   {"archive", r.archive},
                   {"tls", r.tls},
                   {"sni", r.sni},
                   {"connection", r.connection}});
  }
  return out;
}

void RequestLog::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
  // Replies under way are forgotten too, so All does not wait for them; their later Update finds
  // neither entry nor record. next_seq_ stays, so a late Update cannot hit a newer record.
  replying_.clear();
  replied_.notify_all();
}

int64_t RequestLog::LastSeq() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_seq_ - 1;
}

// ---- the request log on standard error (--verbose) ----

namespace {

// Request targets and Host headers come from the network: control bytes,
// quotes and backslashes are shown as \xNN so a line stays one line and
// cannot drive the terminal.
std::string Printable(const std::string& s) {
  static const char k_hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  // Unsigned, because with a signed char bytes from 0x80 up would be negative, pass the test below
  // 0x20 and index k_hex out of range. Such bytes are copied as they are, which leaves UTF-8 text
  // readable.
  for (unsigned char c : s) {
    // A line feed (0x0a) becomes \x0a. Escaping the backslash as \x5c keeps a literal \x0a in the
    // input distinct from an escaped byte.
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += k_hex[c >> 4];
      out += k_hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One line per answered request:
//   2024/03/05 14:07:09.000042 proxy PUT "/a.txt" host="v.local" status=200 received=5 ms=0.4 session=ID
// status 0 means the connection was dropped without a reply (a fault, or
// the client went away). The line goes out in one write, so lines of
// concurrent connections never mix.
void LogRequest(const std::string& listener, const Exchange& ex, std::chrono::steady_clock::duration took) {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch() - secs);
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // The _r form fills the caller's tm; localtime shares one static buffer, which concurrent
  // connection threads would overwrite.
  localtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros.count()));
  // Only numbers go into this fixed buffer; text of any length from the request is joined in the
  // std::string below.
  char tail[160];
  std::snprintf(tail, sizeof tail, " status=%d received=%lld ms=%.1f session=", ex.Status(),
                static_cast<long long>(ex.BodyReceived()), std::chrono::duration<double, std::milli>(took).count());
  const Request& req = ex.Req();
  std::string line = std::string(stamp) + " " + listener + " " + Printable(req.method) + " \"" + Printable(req.target) +
                     "\" host=\"" + Printable(req.host) + "\"" + tail + ex.SessionId() + "\n";
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return;  // a closed standard error never stops the service
    off += static_cast<size_t>(n);
  }
}

}  // namespace

// ---- server ----

Server::Server(Context& ctx) : ctx_(ctx) {}

// Joins the accept threads, since destroying a joinable std::thread ends the process. After an
// explicit Stop the listener list is empty and this does nothing.
Server::~Server() { Stop(); }

// Stops at the first failure: if the proxy address fails, api_bound is already set and the api
// listener stays in listeners_ until Stop.
util::Error Server::Bind(std::string& api_bound, std::string& proxy_bound) {
  for (auto [name, addr, bound] :
       {std::tuple{"api", &ctx_.opts.api_addr, &api_bound}, std::tuple{"proxy", &ctx_.opts.proxy_addr, &proxy_bound}}) {
    auto l = std::make_unique<Listener>();
    l->name = name;
    std::string host;
    unsigned short port = 0;
    if (auto err = SplitHostPort(*addr, host, port)) return err;
    boost::system::error_code ec;
    Tcp::resolver resolver(l->io);
    // An empty host means all IPv4 interfaces. Only the first address resolved is used below.
    auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, std::to_string(port),
                                    Tcp::resolver::passive | Tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return util::Error("cannot resolve listen address " + *addr + ": " + ec.message());
    Tcp::endpoint ep = results.begin()->endpoint();
    l->acceptor.open(ep.protocol(), ec);
    // Must precede bind to have effect; it lets a restarted server take the port while old
    // connections are still in TIME_WAIT. Each step runs only if those before it succeeded, so ec
    // keeps the first error.
    if (!ec) l->acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
    if (!ec) l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) return util::Error(std::string("cannot listen on ") + *addr + " (" + name + "): " + ec.message());
    // Asked of the socket because with port 0 the system picks the port, known only after the
    // bind.
    Tcp::endpoint local = l->acceptor.local_endpoint(ec);
    std::string ip = local.address().to_string();
    // Brackets keep the address's colons apart from the port: ::1 with port 8080 gives [::1]:8080.
    if (local.address().is_v6()) ip = "[" + ip + "]";
    *bound = ip + ":" + std::to_string(local.port());
    l->addr = *bound;
    l->settings.idle_timeout_ms = ctx_.opts.idle_timeout_s * 1000;
    l->settings.envelope = l->name == "api" ? GatewayEnvelope : ProxyEnvelope;
    // A borrowed pointer, read once here: ctx_.tls must be set before Bind and outlive the
    // connections.
    l->settings.tls = ctx_.tls.get();
    listeners_.push_back(std::move(l));
  }
  return {};
}

void Server::Start() {
  // The raw pointer stays valid because the listeners are held by unique_ptr and cleared only
  // after Stop has joined these threads.
  for (auto& l : listeners_) acceptors_.emplace_back([this, p = l.get()] { AcceptLoop(*p); });
}

void Server::AcceptLoop(Listener& l) {
  for (;;) {
    Tcp::socket sock(l.io);
    boost::system::error_code ec;
    l.acceptor.accept(sock, ec);
    // Tested before ec, because Stop wakes this accept by shutting the socket down, and the
    // resulting error is not a failure to report.
    if (ctx_.stopper.Stopped()) return;
    if (ec) {
      // Out of descriptors, or a connection reset before accept: the cause
      // may last, so wait a little rather than spin, and say it once a second.
      l.accept_log.Say("accept on " + l.addr + " failed: " + ec.message());
      ctx_.stopper.SleepMs(100);
      continue;
    }
    {
      // Test and increment share one lock, since both accept loops use active_: with a limit of
      // 100 and 99 open, both could otherwise take the last place.
      std::lock_guard<std::mutex> lock(mu_);
      if (active_ >= ctx_.opts.max_connections) {
        const std::string why = "too many connections: " + std::to_string(active_) + " are open, the limit is " +
                                std::to_string(ctx_.opts.max_connections) + " (--max-connections)";
        RefuseConnection(sock, l.settings.envelope, why + "; try again", l.settings.tls != nullptr);
        l.refuse_log.Say("refused a connection on " + l.addr + ": " + why);
        continue;
      }
      ++active_;
    }
    // Shared so that the catch block can still close the socket when the thread does not start; a
    // socket moved into the lambda would be lost with it.
    auto sp = std::make_shared<Tcp::socket>(std::move(sock));
    try {
      std::thread([this, &l, sp]() mutable {
        ServeConnection(std::move(*sp), ctx_.sockets, l.settings, [&](Exchange& ex) { OnRequest(l.name, ex); });
        // The socket object refers to the listener's io_context, which stop()
        // destroys once no connection is active: release it first.
        sp.reset();
        // Notifies while holding mu_: Stop cannot see zero and let the server be destroyed until
        // this thread has finished with idle_.
        std::lock_guard<std::mutex> lock(mu_);
        if (--active_ == 0) idle_.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      l.accept_log.Say(std::string("cannot start a connection thread: ") + e.what());
      boost::system::error_code ignored;
      sp->close(ignored);
      {
        // Gives back the place counted above; without this Stop would wait forever for a thread
        // that never ran.
        std::lock_guard<std::mutex> lock(mu_);
        if (--active_ == 0) idle_.notify_all();
      }
      ctx_.stopper.SleepMs(100);
    }
  }
}

void Server::Stop() {
  if (listeners_.empty()) return;
  // Set before the sockets are shut down, so that a woken accept loop sees the stop and returns
  // instead of retrying.
  ctx_.stopper.Stop();
  for (auto& l : listeners_) ::shutdown(l->acceptor.native_handle(), SHUT_RDWR);
  // Joined before mu_ is taken, as the loops lock it themselves. Once they have ended active_ can
  // only fall.
  for (auto& t : acceptors_) t.join();
  acceptors_.clear();
  std::unique_lock<std::mutex> lock(mu_);
  while (active_ > 0) {
    // Connections accepted just before the stop may register after a pass.
    ctx_.sockets.ShutdownAll();
    idle_.wait_for(lock, std::chrono::milliseconds(100));
  }
  // Destroys the io_contexts, which is allowed only now that no thread holds a socket made from
  // them.
  listeners_.clear();
}

void Server::OnRequest(const std::string& listener, Exchange& ex) {
  const Request& req = ex.Req();
  // Control requests return before the log, the faults and the verbose line, so reading the log
  // adds nothing to it. On the proxy listener the same path is an ordinary target.
  if (listener == "api" && ctx_.opts.control && req.path.rfind("/_emulator/", 0) == 0) return Control(ex);
  const auto started = std::chrono::steady_clock::now();

  auto query = ParseQuery(req.query);
  // A malformed query counts as empty here, so the request is still logged and can match a fault
  // rule.
  QueryParams q = query ? *query : QueryParams{};
  std::string vault, archive, decoded;
  if (listener == "proxy") {
    ProxyTarget t = ParseProxyTarget(req);
    vault = t.vault;
    archive = t.archive;
    decoded = t.ok ? t.decoded_path : req.path;
  } else {
    auto d = PercentDecodePath(req.path);
    decoded = d ? *d : req.path;
    if (const std::string* v = QueryGet(q, "VaultName")) vault = *v;
  }

  // Stays -1 when the request is not logged; the hook and the Update below are then skipped.
  int64_t seq = -1;
  if (ctx_.opts.control) {
    RequestRecord record;
    record.listener = listener;
    record.method = req.method;
    record.target = req.target;
    record.path = req.path;
    record.query = req.query;
    record.host = req.host;
    record.headers = req.headers;
    record.vault = vault;
    record.archive = archive;
    record.tls = req.tls;
    record.sni = req.tls_server_name;
    record.connection = ex.ConnectionId();
    seq = ctx_.log.Add(std::move(record));
  }

  // Set before the fault switch, because an injected status also sends a reply. The Update at the
  // end takes the mark away again.
  if (seq >= 0) ex.before_reply = [this, seq] { ctx_.log.Replying(seq); };

  if (auto rule = ctx_.faults.Take(listener, req.method, decoded, q)) {
    switch (rule->action) {
      case FaultAction::kStatus: {
        std::string msg = "injected fault: status " + std::to_string(rule->status);
        // Follows the pattern of the RetCode values: status 404 gives 40400.
        int code = rule->status * 100;
        std::string body = rule->body            ? *rule->body
                           : listener == "proxy" ? ProxyEnvelope(code, msg, ex.SessionId())
                                                 : GatewayEnvelope(code, msg, ex.SessionId());
        HeaderList extra(rule->headers.begin(), rule->headers.end());
        ex.Send(rule->status, body, extra);
        break;
      }
      case FaultAction::kHang:
        // The fault drops the connection whatever reading the body met.
        (void)ex.DrainBody();
        // A rule with a negative delay holds for 600000 ms, ten minutes.
        ctx_.stopper.HoldMs(rule->delay_ms >= 0 ? rule->delay_ms : 600000, seq);
        ex.Drop();
        break;
      case FaultAction::kDelay: ctx_.stopper.HoldMs(rule->delay_ms, seq); break;
      case FaultAction::kClose:
        if (req.HasBody()) {
          // Half the body, then the connection drops: a read failure changes nothing.
          (void)ex.DrainBody(req.content_length ? *req.content_length / 2 : 64 * 1024);
          ex.Drop();
        } else {
          // With no body to cut short, only a flag is set and the handler below still runs, as it
          // does for the remaining actions.
          ex.fault_close = true;
        }
        break;
      case FaultAction::kIgnoreRange: ex.ignore_range = true; break;
      case FaultAction::kCorrupt: ex.body_fault = Exchange::BodyFault::kCorrupt; break;
      case FaultAction::kShortBody: ex.body_fault = Exchange::BodyFault::kShort; break;
      case FaultAction::kLongBody: ex.body_fault = Exchange::BodyFault::kLong; break;
      case FaultAction::kWrongRange: ex.body_fault = Exchange::BodyFault::kWrongRange; break;
    }
  }
  if (!ex.Replied()) {
    // A stop may have come while a fault held the request; no handler is started then.
    if (ctx_.stopper.Stopped()) ex.Drop();
    else if (listener == "proxy") HandleProxy(ctx_, ex);
    else HandleGateway(ctx_, ex);
  }
  if (seq >= 0) ctx_.log.Update(seq, ex.Status(), ex.BodyReceived());
  if (ctx_.opts.verbose) LogRequest(listener, ex, std::chrono::steady_clock::now() - started);
}

void Server::Control(Exchange& ex) {
  const Request& req = ex.Req();
  auto reply = [&](int status, const Json& body) { ex.Send(status, JsonText(body)); };
  auto query = ParseQuery(req.query);
  if (req.path == "/_emulator/requests") {
    if (req.method == "GET") return reply(200, ctx_.log.All());
    if (req.method == "DELETE") {
      ctx_.log.Clear();
      return reply(200, {{"cleared", true}});
    }
  } else if (req.path == "/_emulator/faults") {
    if (req.method == "GET") {
      Json out = Json::array();
      for (const auto& r : ctx_.faults.Armed()) out.push_back(r.ToJson());
      return reply(200, out);
    }
    if (req.method == "DELETE") {
      ctx_.faults.Clear();
      return reply(200, {{"cleared", true}});
    }
    if (req.method == "POST") {
      std::string body;
      std::vector<char> buf(64 * 1024);
      for (;;) {
        size_t got = 0;
        if (auto err = ex.ReadBody(buf.data(), buf.size(), got)) return reply(400, {{"error", err.Message()}});
        if (got == 0) break;
        body.append(buf.data(), got);
        // Checked after each chunk, so memory stays within 1 MiB plus one 64 KiB buffer; exactly 1
        // MiB is accepted.
        if (body.size() > (1 << 20)) return reply(400, {{"error", "fault rules larger than 1 MiB"}});
      }
      auto doc = Json::parse(body, nullptr, false);
      if (doc.is_discarded()) return reply(400, {{"error", "the body is not valid JSON"}});
      std::vector<FaultRule> rules;
      // The whole document is parsed before anything is added, so an error in it leaves the armed
      // rules unchanged.
      if (auto err = ParseFaultRules(doc, rules)) return reply(400, {{"error", err.Message()}});
      ctx_.faults.Add(rules);
      return reply(200, {{"added", rules.size()}});
    }
  } else if (req.path == "/_emulator/release") {
    if (req.method == "POST") {
      // Requests logged after this number is read carry higher ones.
      ctx_.stopper.Release(ctx_.log.LastSeq());
      return reply(200, {{"released", true}});
    }
  } else if (req.path == "/_emulator/archives") {
    if (req.method == "GET") {
      const std::string* v = query ? QueryGet(*query, "vault") : nullptr;
      if (!v) return reply(400, {{"error", "the query must name the vault: ?vault=NAME"}});
      VaultRecord rec;
      // Looked up first so that an unknown vault gives 404, while an existing empty one gives an
      // empty list.
      if (!ctx_.store.GetVault(*v, rec).Ok()) return reply(404, {{"error", "vault [" + *v + "] not found"}});
      Json out = Json::array();
      for (const auto& a : ctx_.store.AllArchives(*v))
        out.push_back(
            {{"name", a.name}, {"size", a.size}, {"etag", a.etag}, {"mime", a.mime}, {"activated", a.activated}});
      return reply(200, out);
    }
  } else {
    return reply(404, {{"error", "unknown control endpoint " + req.path}});
  }
  // Reached when the path is known but no branch took the method; unknown paths have already
  // returned 404.
  reply(405, {{"error", "method " + req.method + " is not allowed on " + req.path}});
}

}  // namespace emu
