#include "download/download.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/fs.h"
#include "platform/fs_download.h"
#include "etag/etag.h"
#include "http/url.h"
#include "stream/counted_reader.h"
#include "util/escape.h"
#include "util/format.h"
#include "util/strings.h"

namespace transfer {
namespace {

// Mode of a file the download creates (the umask applies).
constexpr unsigned kNewFilePerm = 0744;

// Temporary files of the downloads in progress, so that an interrupt can
// remove them before the process ends.
std::mutex g_temp_mu;
std::set<std::string> g_temp_files;  // protected by g_temp_mu
bool g_abandoned = false;            // protected by g_temp_mu

// Where the body goes: a temporary file beside the target, renamed over it
// by Commit; or, for a target that is no plain file (a device, a pipe), the
// target itself. Whatever was not committed is removed on destruction.
class SaveTarget {
 public:
  SaveTarget() = default;
  SaveTarget(const SaveTarget&) = delete;
  SaveTarget& operator=(const SaveTarget&) = delete;
  ~SaveTarget() { Discard(); }

  util::Error Open(const std::string& saveas) {
    // Writing through a link reaches its target: replace that, keep the link.
    if (util::Error err = platform::FinalLinkTarget(saveas, final_)) return err;
    platform::PathStatus st;
    if (util::Error err = platform::StatPath(final_, st)) return err;
    if (st.exists && !st.regular) {
      // Nothing to protect in a device or a pipe, and no temporary file may
      // be made beside one (think of /dev/null). A folder fails here.
      return platform::WriteFile::Create(final_, kNewFilePerm, file_);
    }
    const std::string dir = platform::DirName(final_);
    std::string prefix = ".";
    // Room for the random part and the suffix within a 255-byte name.
    prefix += platform::BaseName(final_).substr(0, 200);
    prefix += ".";
    {
      std::lock_guard<std::mutex> lock(g_temp_mu);
      if (g_abandoned) return util::Error("download of " + saveas + " interrupted");
      if (util::Error err = platform::WriteFile::CreateTemp(dir, prefix, ".download", kNewFilePerm, file_)) {
        return err;
      }
      g_temp_files.insert(file_.Path());
      temp_ = true;
    }
    // The replaced file keeps its mode, as it would if written in place.
    // Failing that, the file still arrives whole; not worth failing for.
    if (st.exists) (void)file_.SetPerm(st.perm);
    return {};
  }

  bool IsOpen() const { return file_.IsOpen(); }

  util::Error Write(std::string_view data) { return file_.Write(data); }

  util::Error Commit() {
    const std::string temp = file_.Path();
    if (util::Error err = file_.Close()) return err;
    if (temp_) {
      std::lock_guard<std::mutex> lock(g_temp_mu);
      if (util::Error err = platform::RenameReplacing(temp, final_)) return err;
      g_temp_files.erase(temp);
      temp_ = false;
    }
    return {};
  }

 private:
  void Discard() {
    const std::string temp = file_.Path();
    (void)file_.Close();
    if (temp_) {
      std::lock_guard<std::mutex> lock(g_temp_mu);
      (void)platform::RemoveFile(temp);
      g_temp_files.erase(temp);
      temp_ = false;
    }
  }

  platform::WriteFile file_;
  std::string final_;
  bool temp_ = false;  // file_ is a registered temporary file not yet renamed
};

// Hands out the bytes gathered for one write. Reading into their own memory
// copies nothing: the bytes are already in place.
class BatchReader : public Reader {
 public:
  void Set(std::string_view batch) { batch_ = batch; }
  std::string_view Rest() const { return batch_; }

  ReadResult Read(char* buf, size_t len) override {
    const size_t n = len < batch_.size() ? len : batch_.size();
    if (n == 0) return {};
    if (buf != batch_.data()) std::memcpy(buf, batch_.data(), n);
    batch_.remove_prefix(n);
    return ReadResult{n, {}};
  }

 private:
  std::string_view batch_;
};

// The length a reply declares for its body into `n`: -1 when it declares
// none (a chunked or close-delimited body). Fails when the declared length
// cannot be read as a number of bytes (not digits, or beyond 63 bits): the
// body's end would be unknown, so the reply cannot be saved whole.
util::Error DeclaredLength(const http::HttpResponse& head, int64_t& n) {
  n = -1;
  if (!head.Header("Transfer-Encoding").empty()) return {};
  bool present = false;
  for (const http::Header& h : head.headers) present = present || util::EqualFoldAscii(h.name, "Content-Length");
  if (!present) return {};
  const std::string text = head.Header("Content-Length");
  int64_t v = 0;
  if (!util::ParseDecimal64(text, v))
    return util::Error::InvalidReply(util::Sprintf("the reply declares an unreadable Content-Length %q", text));
  n = v;
  return {};
}

// The transport hands the body over in pieces of 16 KiB. Writing (and
// redrawing the bar) per piece costs two or three system calls each and
// floods a console with redraws; gathering pieces up to this size, or for at
// most kBatchTime while data trickles in, keeps both rare.
constexpr size_t kBatchSize = 512 * 1024;
constexpr auto kBatchTime = std::chrono::milliseconds(200);

// What the line reporting a download's failure puts before the error.
constexpr const char* kDownloadFailed = "DownloadArchive: ";

// The same, for a body that could not be received or written whole: it
// names the local file.
std::string CopyFailedText(const DownloadParam& p) {
  return "DownloadArchive: write local file [ " + util::EscapeControl(p.save_as) + " ], ";
}

// The copy of one 200 reply's body into the local file, driven by the
// transport's body callbacks on the thread that runs the request.
struct BodyCopy {
  bool accepted = false;  // a 200 reply's body is being saved
  int64_t declared = -1;
  SaveTarget target;
  std::string pending;  // received, not yet written
  std::chrono::steady_clock::time_point last_flush;
  BatchReader batch;
  std::optional<CountedReader> counted;
  int64_t written = 0;
  std::string expect_etag;      // the archive's, from the reply; "" for none
  BackgroundDigester digester;  // of what was written, when there is one
  util::Error err;              // a local failure or an unusable reply
  std::string err_text;         // what the line reporting err puts before it
  std::string copy_failed;      // err_text for a body not received or written whole

  void Begin(const http::HttpResponse& head, const DownloadParam& p) {
    accepted = true;
    expect_etag = ArchiveEtagFromHeader(head.Header("Etag"));
    // Checked before the local file is made: an unusable reply leaves the
    // old file as it was.
    if (util::Error e = DeclaredLength(head, declared)) {
      err = e;
      err_text = kDownloadFailed;
      return;
    }
    if (util::Error e = target.Open(p.save_as)) {
      err = e;
      err_text = kDownloadFailed;
      return;
    }
    counted.emplace(batch, declared, p.show_progress_bar);
    pending.reserve(kBatchSize);
    last_flush = std::chrono::steady_clock::now();
  }

  util::Error Take(std::string_view data) {
    if (err) return err;
    pending.append(data);
    if (pending.size() >= kBatchSize || std::chrono::steady_clock::now() - last_flush >= kBatchTime) return Flush();
    return {};
  }

  // Passes what was gathered through the counting reader into the file.
  util::Error Flush() {
    if (err) return err;
    last_flush = std::chrono::steady_clock::now();
    batch.Set(pending);
    while (!batch.Rest().empty()) {
      std::string_view rest = batch.Rest();
      // Read in place: the counting reader counts and draws, nothing moves.
      ReadResult r = counted->Read(pending.data() + (rest.data() - pending.data()), rest.size());
      if (r.n > 0) {
        if (util::Error e = target.Write(std::string_view(rest.data(), r.n))) return Fail(e);
        written += static_cast<int64_t>(r.n);
      }
      if (r.err) return Fail(r.err);
      if (r.n == 0) {
        // Only a declared length of 0 ends the reading early.
        return Fail(util::Error(util::Sprintf("the reply sent more than the %d bytes it declared", declared)));
      }
    }
    // Hashed while the next bytes arrive; `pending` comes back empty.
    if (!expect_etag.empty()) {
      digester.Submit(pending);
      pending.reserve(kBatchSize);
    } else {
      pending.clear();
    }
    return {};
  }

  util::Error Fail(util::Error e) {
    err = e;
    err_text = copy_failed;
    return e;
  }
};

// What the line reporting a request that stopped before a usable reply puts
// before its error.
std::string StepText(service::ProxyStep step) {
  switch (step) {
    case service::ProxyStep::kResolve: return "DNS resolve error: ";
    case service::ProxyStep::kSign:
    case service::ProxyStep::kCreate: return "Download: ";
    case service::ProxyStep::kSend: return kDownloadFailed;
    default: return "";
  }
}

}  // namespace

util::Error ArchiveEtagByHead(const service::ProxyEndpoint& endpoint, const config::Config& cfg, util::Reporter& report,
                              const std::string& vault, const std::string& archive, std::string& etag, int* status) {
  service::ProxyRequest req;
  req.method = "HEAD";
  req.vault = vault;
  req.archive = archive;
  req.accept = {200};
  req.report = &report;
  service::ProxyReply reply = service::SendProxyRequest(endpoint, req, cfg);
  if (status != nullptr) *status = reply.status;
  if (!reply.Ok()) return reply.err;
  etag = ArchiveEtagFromHeader(reply.response.Header("Etag"));
  if (etag.empty()) return util::Error::InvalidReply("the reply names no ETag");
  return {};
}

std::string ArchiveEtagFromHeader(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value.remove_prefix(1);
    value.remove_suffix(1);
  }
  return value.size() == 32 ? std::string(value) : std::string();
}

std::string SuffixFromStr(std::string_view text, std::string_view sep) {
  size_t pos = text.find(sep);
  if (pos == std::string_view::npos) return "";
  return std::string(text.substr(pos));
}

util::Error SignedDownloadQuery(const config::Config& cfg, std::string_view vault, std::string_view archive,
                                int64_t expires, bool auth, int64_t now, service::QueryMap& query) {
  query.clear();
  std::string resource = "/";
  resource.append(vault);
  resource += '/';
  resource.append(archive);
  std::string signature;
  if (util::Error err =
          service::SignatureProxy("GET", "", "", "", resource, cfg.private_key, service::HeaderMap{}, signature)) {
    return err;
  }
  if (!auth) return {};
  if (expires > 0) query["Expires"] = std::to_string(now + expires);
  query["QuorixPublicKey"] = cfg.public_key;
  query["Signature"] = signature;
  return {};
}

// True when the text ends in ":" followed by one or more digits.
static bool HasPort(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == host.size()) return false;
  for (size_t i = colon + 1; i < host.size(); ++i) {
    if (host[i] < '0' || host[i] > '9') return false;
  }
  return true;
}

std::string ShowDownloadURL(const config::Config& cfg, std::string_view vault, std::string_view archive,
                            const service::QueryMap& query) {
  // An https proxy gives an https link: the link is a credential for the
  // archive, and the archive travels over it.
  std::string url = service::ProxyUsesTls(cfg) ? "https://" : "http://";
  url.append(vault);
  const std::string domain = SuffixFromStr(cfg.proxy_host, ".");
  url += domain;
  if (!HasPort(domain)) {
    url += ':';
    url += std::to_string(service::DefaultProxyPort(cfg));
  }
  std::string path = "/";
  path.append(archive);
  url += http::EscapePath(path);
  const std::string q = http::EncodeQuery(query);
  if (!q.empty()) url += "?" + q;
  return url;
}

DownloadResult DownloadToFile(const DownloadParam& p, const config::Config& cfg, std::source_location where) {
  DownloadResult res;

  // The link's credentials are in the query; the client brings the proxy of
  // the environment and redirects, and a stall time-out so that a silent
  // peer cannot hold the download for ever.
  http::ClientOptions opts;
  opts.env_proxy = true;
  opts.max_redirects = 10;
  opts.read_timeout = p.stall_timeout;
  http::Client client(opts);

  BodyCopy copy;
  copy.copy_failed = CopyFailedText(p);
  service::ProxyRequest req;
  req.method = "GET";
  req.vault = p.vault;
  req.archive = p.archive;
  req.query = p.query;
  req.authorization = false;
  req.user_agent = true;
  req.accept = {200};
  req.client = &client;
  req.report = p.report;
  // Only a 200 reply's body reaches the file; any other is kept for its
  // reply envelope. The file is made when the body begins, so a refused
  // request never touches it.
  req.sink.accept = [&](const http::HttpResponse& head) {
    if (head.status != 200) return false;
    copy.Begin(head, p);
    return true;
  };
  req.sink.write = [&](std::string_view data) { return copy.Take(data); };

  res.reply = service::DoProxyRequest(req, cfg, where);
  res.written = copy.written;

  auto fail = [&](std::string text, util::Error err) {
    res.err = std::move(err);
    res.err_text = std::move(text);
    return std::move(res);
  };
  // A local failure aborts the transfer: report it rather than the abort.
  if (copy.err) return fail(copy.err_text, copy.err);
  if (res.reply.err) {
    // Once the body began, a broken or stalled connection is a copy that
    // failed part-way. A refused status has no text: the caller reads its
    // reply body.
    if (copy.accepted) return fail(copy.copy_failed, res.reply.err);
    return fail(StepText(res.reply.step), res.reply.err);
  }

  // An empty body never reached the callbacks.
  if (!copy.accepted) copy.Begin(res.reply.response, p);
  if (copy.accepted && !copy.err) (void)copy.Flush();
  if (copy.err) return fail(copy.err_text, copy.err);
  res.written = copy.written;
  if (copy.declared >= 0 && copy.written != copy.declared) {
    return fail(copy.copy_failed, util::Error(util::Sprintf("the reply ended after %d of the %d bytes it declared",
                                                            copy.written, copy.declared)));
  }
  if (!copy.expect_etag.empty()) {
    const std::string local = EtagFromDigests(copy.written, copy.digester.Finish());
    if (local != copy.expect_etag) {
      return fail(kDownloadFailed, util::Error::InvalidReply(util::Sprintf(
                                       "etag mismatch: the service's archive is [%s], the downloaded file is [%s]",
                                       util::EscapeControl(copy.expect_etag), local)));
    }
  }
  if (util::Error err = copy.target.Commit()) return fail(copy.copy_failed, err);
  return res;
}

void AbandonDownloads() {
  std::lock_guard<std::mutex> lock(g_temp_mu);
  g_abandoned = true;
  for (const std::string& path : g_temp_files) (void)platform::RemoveFile(path);
  g_temp_files.clear();
}

}  // namespace transfer
