#include "http/client.h"
#include "util/strings.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>
#include <utility>

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// Large transfer buffers keep the per-chunk work (progress, rate limiting,
// callbacks) cheap on multi-GiB transfers.
constexpr long kReceiveBuffer = 512 * 1024;
constexpr long kUploadBuffer = 2 * 1024 * 1024;
// libcurl's smallest upload buffer.
constexpr long kMinUploadBuffer = 16 * 1024;

void GlobalInit() {
  // curl_global_init must run once before any other libcurl call; a
  // function-local static gives exactly one call even with racing threads.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// Blanks at the start, blanks and the line end at the end.
std::string_view TrimBlanks(std::string_view s) { return util::TrimRight(util::TrimLeft(s), " \t\r\n"); }

// "DELETE" -> "Delete", the form error texts start with.
std::string OpName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) op += i == 0 ? method[i] : util::LowerAscii(method[i]);
  return op;
}

std::string DurationText(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
// Owns a libcurl header list.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* Get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace

// ---- Body, headers ---------------------------------------------------------

std::string FindHeader(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (util::EqualFoldAscii(h.name, name)) return h.value;
  }
  return "";
}

Body Body::Bytes(std::string data) {
  Body b;
  b.kind_ = Kind::kBytes;
  b.length_ = static_cast<int64_t>(data.size());
  b.bytes_ = std::move(data);
  return b;
}

Body Body::Stream(int64_t length, Reader read, Rewinder rewind) {
  Body b;
  b.kind_ = Kind::kStream;
  b.length_ = length < 0 ? 0 : length;
  b.read_ = std::move(read);
  b.rewind_ = std::move(rewind);
  return b;
}

int64_t Body::Length() const { return kind_ == Kind::kNone ? 0 : length_; }

// ---- The run's connection pool ----------------------------------------------

// Every request of the run borrows an easy handle from one process-wide pool
// and gives it back when its reply was read to the end, so the live
// connections each handle keeps are reused by later requests on any thread.
// libcurl cannot share one connection cache between threads running at once,
// so the connections stay with the handles, and a request prefers an idle
// handle whose last request went to the same place (and so likely holds a
// connection there). Each handle also keeps the CA store it loaded for its
// first https request; resolved names and TLS sessions are shared by all
// handles, so a new connection to a known host resumes its TLS session
// instead of making a full handshake.
//
// A handle whose request failed in any way (refused, reset, timed out,
// stalled, interrupted, a reply cut short, a body not sent to its end) is
// destroyed with its connections instead of going back: a connection in an
// unknown state is never used again.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  struct Idle {
    CURL* h;
    std::string origin;  // where its last request went (OriginOf)
  };
  // Handles not in use. A request takes one (or makes one when all are
  // busy), so there are never more than the most requests that ran at once.
  // They belong to the pool, not to threads: a handle per thread would have
  // to be cleaned up at every thread's end, and on Windows a thread-local
  // object with a destructor is destroyed after its storage was freed.
  std::mutex pool_mu;
  std::vector<Idle> idle;  // protected by pool_mu; most recently used last

  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    // The handles point to the share: they go first.
    for (const Idle& i : idle) curl_easy_cleanup(i.h);
    curl_share_cleanup(share);
  }

  // The run's pool, made on first use and never destroyed: worker threads
  // may still be sending when main returns.
  static Shared& Run() {
    static Shared* run = new Shared();
    return *run;
  }

  CURL* Take(const std::string& origin) {
    {
      std::lock_guard<std::mutex> lk(pool_mu);
      if (!idle.empty()) {
        auto it = idle.end() - 1;
        for (auto j = idle.rbegin(); j != idle.rend(); ++j) {
          if (j->origin == origin) {
            it = std::prev(j.base());
            break;
          }
        }
        CURL* h = it->h;
        idle.erase(it);
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h, std::string origin) {
    std::lock_guard<std::mutex> lk(pool_mu);
    idle.push_back(Idle{h, std::move(origin)});
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

namespace {

// The state of one transfer, reached from libcurl's callbacks. It lives on
// the stack of Client::Do and is touched only by the thread running it.
struct Transfer {
  const HttpRequest* req = nullptr;
  HttpResponse* resp = nullptr;
  const ClientOptions* opt = nullptr;

  // Request body: `bytes` for a body held in memory, else `reader`.
  const std::string* bytes = nullptr;
  const Body::Reader* reader = nullptr;
  const Body::Rewinder* rewinder = nullptr;
  int64_t body_length = 0;
  int64_t body_offset = 0;

  // Reply.
  bool replied = false;       // a status line arrived (of any response)
  bool headers_done = false;  // final status line and headers are in
  bool decided = false;       // the sink was asked about this reply's body
  bool to_sink = false;

  // Time-outs. "Started" is when the connection is ready and the request
  // begins to go out; "sent" when its last body byte was written.
  bool started = false;
  bool sent = false;
  Clock::time_point started_at, sent_at, last_up, last_down;
  curl_off_t last_ulnow = 0, last_dlnow = 0;

  // Why we aborted the transfer, when we did.
  TransportFailure fail_kind = TransportFailure::kNone;
  std::string fail_reason;

  void Fail(TransportFailure kind, std::string reason) {
    if (fail_kind != TransportFailure::kNone) return;
    fail_kind = kind;
    fail_reason = std::move(reason);
  }
};

size_t ReadBody(char* buf, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  int64_t remaining = t->body_length - t->body_offset;
  if (remaining <= 0) return 0;
  size_t cap = std::min<size_t>(size * nitems, static_cast<size_t>(remaining));
  if (t->bytes != nullptr) {
    std::memcpy(buf, t->bytes->data() + t->body_offset, cap);
    t->body_offset += static_cast<int64_t>(cap);
    return cap;
  }
  if (t->reader == nullptr || !*t->reader) {
    t->Fail(TransportFailure::kInvalid, "request body has no reader");
    return CURL_READFUNC_ABORT;
  }
  size_t n = 0;
  if (util::Error err = (*t->reader)(buf, cap, n)) {
    t->Fail(TransportFailure::kAborted, "reading request body: " + err.Message());
    return CURL_READFUNC_ABORT;
  }
  if (n > cap) {
    t->Fail(TransportFailure::kAborted, "request body reader returned more than asked for");
    return CURL_READFUNC_ABORT;
  }
  if (n == 0) {
    // A short body would leave the server waiting for bytes that never
    // come: stop here instead.
    t->Fail(TransportFailure::kAborted, "request body ended after " + std::to_string(t->body_offset) + " of " +
                                            std::to_string(t->body_length) + " bytes");
    return CURL_READFUNC_ABORT;
  }
  t->body_offset += static_cast<int64_t>(n);
  return n;
}

int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  if (!t->replied && t->body_length > 0 && t->body_offset >= t->body_length) {
    // libcurl sends a request again on a new connection when a kept one
    // turns out closed before any reply byte came. Once the whole body went
    // out the service may have received it and acted on it: that request
    // fails instead, and the caller's own retry rules decide. A body cut
    // short cannot have been acted on, and one answered by a redirect was
    // refused by the reply: both are sent again.
    t->Fail(TransportFailure::kOther,
            "the connection closed before a reply came (the request is not sent again by the transport)");
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (t->bytes == nullptr && t->body_length > 0) {
    if (t->rewinder == nullptr || !*t->rewinder || !(*t->rewinder)()) return CURL_SEEKFUNC_CANTSEEK;
  }
  t->body_offset = 0;
  return CURL_SEEKFUNC_OK;
}

size_t OnHeader(char* buf, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * nitems;
  std::string_view line(buf, total);
  t->last_down = Clock::now();
  if (line.substr(0, 5) == "HTTP/") {
    // A new response: an interim 1xx, a redirect being followed, or the
    // final one. Only the last one's status, headers and body are kept.
    t->replied = true;
    t->resp->headers.clear();
    t->resp->body.clear();
    t->resp->status = 0;
    t->headers_done = false;
    t->decided = false;
    t->to_sink = false;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      t->resp->status = status;
    }
    return total;
  }
  std::string_view trimmed = TrimBlanks(line);
  if (trimmed.empty()) {
    if (t->resp->status >= 200) t->headers_done = true;
    return total;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t->resp->headers.empty()) {
    // An obsolete folded continuation of the previous header.
    t->resp->headers.back().value += ' ';
    t->resp->headers.back().value += trimmed;
    return total;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  t->resp->headers.push_back(
      Header{std::string(TrimBlanks(line.substr(0, colon))), std::string(TrimBlanks(line.substr(colon + 1)))});
  return total;
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * nmemb;
  const ResponseSink& sink = t->req->sink;
  if (!t->decided) {
    t->decided = true;
    t->to_sink = sink.write && (!sink.accept || sink.accept(*t->resp));
  }
  if (!t->to_sink) {
    if (total > kMaxReplyBody - t->resp->body.size()) {
      t->Fail(TransportFailure::kTooLarge, "reply body larger than " + std::to_string(kMaxReplyBody >> 20) +
                                               " MiB (status " + std::to_string(t->resp->status) + ")");
      return 0;
    }
    t->resp->body.append(data, total);
    return total;
  }
  if (util::Error err = sink.write(std::string_view(data, total))) {
    t->Fail(TransportFailure::kAborted, "writing reply body: " + err.Message());
    return 0;  // anything but `total` makes libcurl stop with a write error
  }
  return total;
}

int OnConnectionReady(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  // Called again for a redirect or a retried connection: each restart of
  // the request restarts its clocks.
  t->started = true;
  t->started_at = t->last_up = Clock::now();
  t->last_ulnow = 0;
  // Without a body the request is out as soon as its headers are.
  t->sent = t->body_length == 0;
  t->sent_at = t->started_at;
  return CURL_PREREQFUNC_OK;
}

// libcurl has no per-read or per-write deadline; this callback, run after
// every chunk and about once a second while a transfer is idle, fails a
// transfer whose upload or download made no progress for too long.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->cancel != nullptr && t->req->cancel->load(std::memory_order_relaxed)) {
    t->Fail(TransportFailure::kAborted, "cancelled");
    return 1;
  }
  const Clock::time_point now = Clock::now();
  if (ulnow != t->last_ulnow) {
    t->last_ulnow = ulnow;
    t->last_up = now;
  }
  if (dlnow != t->last_dlnow) {
    t->last_dlnow = dlnow;
    t->last_down = now;
  }
  if (!t->started) return 0;  // still connecting: the connect time-out applies
  if (!t->sent && ulnow >= t->body_length) {
    t->sent = true;
    t->sent_at = now;
  }
  const Duration read_timeout = t->opt->read_timeout;
  const Duration write_timeout = t->opt->write_timeout;
  if (!t->sent && write_timeout > Duration::zero() && now - t->last_up > write_timeout) {
    t->Fail(TransportFailure::kTimeout, "write timeout: nothing could be sent for " + DurationText(write_timeout));
    return 1;
  }
  if (read_timeout > Duration::zero()) {
    if (t->sent && !t->headers_done && now - t->sent_at > read_timeout) {
      t->Fail(TransportFailure::kTimeout, "timeout awaiting response headers (" + DurationText(read_timeout) + ")");
      return 1;
    }
    if (t->headers_done && now - t->last_down > read_timeout) {
      t->Fail(TransportFailure::kTimeout, "read timeout: nothing received for " + DurationText(read_timeout));
      return 1;
    }
  }
  return 0;
}

TransportFailure KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return TransportFailure::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return TransportFailure::kConnect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return TransportFailure::kInvalid;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return TransportFailure::kUntrusted;
    default: return TransportFailure::kOther;
  }
}

}  // namespace

// ---- Client ----------------------------------------------------------------

Client::Client(ClientOptions options) : options_(options) {
  GlobalInit();
  if (options_.pooled) pool_ = &Shared::Run();
}

Client::~Client() = default;

namespace {

// A request that cannot be sent, with its kind and reason.
struct Refusal {
  TransportFailure kind = TransportFailure::kNone;
  std::string reason;
  explicit operator bool() const { return kind != TransportFailure::kNone; }
};

// The request's header lines for libcurl. A name that is no token, or a
// value with a line break, is refused: it would let a value start a header
// (or a request) of its own. No "Expect: 100-continue" round trip before a
// body, and no form content type made up for a POST (the content type is
// part of the signed text): both are sent as none unless the request has
// them.
Refusal BuildHeaders(const HttpRequest& req, HeaderList& list) {
  bool has_expect = false, has_type = false;
  for (const Header& h : req.headers) {
    if (!IsToken(h.name)) return {TransportFailure::kInvalid, "invalid header field name \"" + h.name + "\""};
    if (HasLineBreak(h.value)) return {TransportFailure::kInvalid, "invalid header field value for \"" + h.name + "\""};
    has_expect = has_expect || util::EqualFoldAscii(h.name, "Expect");
    has_type = has_type || util::EqualFoldAscii(h.name, "Content-Type");
    // libcurl reads "Name:" as "remove this header"; "Name;" sends it empty.
    if (!list.Append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return {TransportFailure::kOther, "out of memory"};
    }
  }
  if ((!has_expect && !list.Append("Expect:")) || (!has_type && !list.Append("Content-Type:"))) {
    return {TransportFailure::kOther, "out of memory"};
  }
  return {};
}

// The PEM bundle given to SetTrustedRoots; lives until exit, so that every
// handle can point to it instead of copying it.
std::string& TrustedRoots() {
  static std::string* roots = new std::string();
  return *roots;
}

// The connection settings of every request of a client: protocols, TLS
// checks, buffers, the proxy, connection reuse (`share` for a handle of the
// run's pool, fresh connections otherwise), redirects and the connect
// time-out.
void SetConnectionOptions(CURL* h, const ClientOptions& o, CURLSH* share) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const std::string& roots = TrustedRoots(); !roots.empty()) {
    // Only these roots: no CA file or folder of the system besides them.
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    // A private CA seldom publishes revocation lists: where the TLS library
    // checks revocation (Schannel), a list it cannot get is no failure, a
    // certificate it finds revoked still is.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  }
  // The path goes out as built: "." and ".." segments of an archive name are
  // part of the name the signature covers, never steps to another resource.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (!o.env_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");  // "" = no proxy, environment ignored
  if (share != nullptr) {
    curl_easy_setopt(h, CURLOPT_SHARE, share);
  } else {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (o.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.max_redirects);
  }
  if (o.connect_timeout > Duration::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.connect_timeout).count();
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }
}

// Transfer buffers sized to the request. A GET may bring a large body, so
// it gets the large receive buffer; every other request gets a small reply.
// The upload buffer is the body's size up to kUploadBuffer. Large buffers on
// every small request would each be a fresh allocation of megabytes whose
// first pages are touched at ever new places, which grows a long run's
// memory and costs page faults per request.
void SetBuffers(CURL* h, const HttpRequest& req, int64_t body_length) {
  if (req.method == "GET") curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (body_length > 0) {
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE,
                     static_cast<long>(std::clamp<int64_t>(body_length, kMinUploadBuffer, kUploadBuffer)));
  }
}

// Where a request's connection goes, as far as reusing it matters: the
// URL's scheme, host and port, the address it is sent to instead, and
// whether a proxy may come between. Idle handles whose last request went
// to the same place are lent first.
std::string OriginOf(const HttpRequest& req, const ClientOptions& o) {
  std::string_view url = req.url;
  const size_t scheme = url.find("://");
  const size_t end = url.find_first_of("/?#", scheme == std::string_view::npos ? 0 : scheme + 3);
  std::string origin(url.substr(0, end));
  origin += '|';
  origin += req.connect_to;
  if (o.env_proxy) origin += "|proxy";
  return origin;
}

// The method, the body's length and the callbacks that move bytes and watch
// progress, all reading and writing `t`.
void SetMethodAndCallbacks(CURL* h, const HttpRequest& req, Transfer& t) {
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    t.body_length = 0;
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_length));
  } else if (!req.body.Empty() || req.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body_length));
    if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody);
  curl_easy_setopt(h, CURLOPT_READDATA, &t);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &SeekBody);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &OnConnectionReady);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
}

}  // namespace

TransportError Client::Do(const HttpRequest& req, HttpResponse& resp) const {
  resp = HttpResponse{};
  const std::string op = OpName(req.method);
  auto failure = [&](TransportFailure kind, const std::string& reason) {
    util::ErrorKind ek = util::ErrorKind::kTransport;
    if (kind == TransportFailure::kInvalid || kind == TransportFailure::kUntrusted) ek = util::ErrorKind::kLocal;
    if (kind == TransportFailure::kTooLarge) ek = util::ErrorKind::kInvalidReply;
    return TransportError{kind, util::Error(ek, op + " \"" + req.url + "\": " + reason)};
  };

  if (!IsToken(req.method)) return failure(TransportFailure::kInvalid, "invalid method \"" + req.method + "\"");
  HeaderList list;
  if (Refusal r = BuildHeaders(req, list)) return failure(r.kind, r.reason);
  // "::address:port": any host and port of the URL (redirects included) are
  // reached at that address, while TLS still checks the URL's host name.
  HeaderList connect_to;
  if (!req.connect_to.empty() && (HasLineBreak(req.connect_to) || !connect_to.Append("::" + req.connect_to))) {
    return failure(TransportFailure::kInvalid, "invalid connection address \"" + req.connect_to + "\"");
  }

  // A pooled client borrows a handle from the run's pool; `own` holds it
  // (or, unpooled, a handle for this request only) until it goes back.
  const std::string origin = pool_ != nullptr ? OriginOf(req, options_) : std::string();
  std::unique_ptr<CURL, EasyDeleter> own(pool_ != nullptr ? pool_->Take(origin) : curl_easy_init());
  CURL* h = own.get();
  if (h == nullptr) return failure(TransportFailure::kOther, "cannot create a transfer handle");

  Transfer t;
  t.req = &req;
  t.resp = &resp;
  t.opt = &options_;
  t.body_length = req.body.Length();
  if (req.body.kind_ == Body::Kind::kBytes) t.bytes = &req.body.bytes_;
  t.reader = &req.body.read_;
  t.rewinder = &req.body.rewind_;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  if (!req.connect_to.empty()) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.Get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.Get());
  SetConnectionOptions(h, options_, pool_ != nullptr ? pool_->share : nullptr);
  SetMethodAndCallbacks(h, req, t);
  SetBuffers(h, req, t.body_length);

  const CURLcode rc = curl_easy_perform(h);

  // Only a request that ended well, its body sent and its reply read to the
  // end, leaves its connection fit for the next one; otherwise the handle
  // and its connections are closed when `own` goes.
  if (pool_ != nullptr && rc == CURLE_OK && t.fail_kind == TransportFailure::kNone && t.body_offset >= t.body_length) {
    // A kept handle must not hold pointers into this call's stack; a reset
    // keeps its live connections.
    curl_easy_reset(h);
    pool_->Give(own.release(), origin);
  }

  if (rc == CURLE_OK) return {};
  if (t.fail_kind != TransportFailure::kNone) return failure(t.fail_kind, t.fail_reason);
  std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return failure(KindOf(rc), reason);
}

std::unique_ptr<Client> NewTimeoutClient(Duration dial_timeout, Duration read_timeout, Duration write_timeout) {
  ClientOptions o;
  o.connect_timeout = dial_timeout;
  o.read_timeout = read_timeout;
  o.write_timeout = write_timeout;
  return std::make_unique<Client>(o);
}

void SetTrustedRoots(std::string pem) { TrustedRoots() = std::move(pem); }

Client& SharedClient() {
  // Never destroyed: worker threads may still be sending when main returns.
  static Client* client = [] {
    ClientOptions o;
    o.pooled = true;
    o.max_redirects = 10;
    return new Client(o);
  }();
  return *client;
}

Client& DownloadClient() {
  static Client* client = [] {
    ClientOptions o;
    o.pooled = true;
    o.env_proxy = true;
    o.max_redirects = 10;
    return new Client(o);
  }();
  return *client;
}

}  // namespace http
