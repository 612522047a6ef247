// Storage proxy: listing, upload (single and multipart), download, size,
// ranged download, deletion and activation of archives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ctime>
#include <vector>

#include "body_sink.h"
#include "etag.h"
#include "service.h"
#include "util/strings.h"

namespace emu {

using json = nlohmann::json;

namespace {

constexpr int64_t kMaxPartNumber = 1048575;   // 4 TiB in parts of one block
constexpr size_t kMaxArchiveName = 1024;
constexpr int64_t kMaxListLimit = 10000;
constexpr int64_t kMaxFinishBody = 64 << 20;  // ETag lists of the largest uploads fit

void fail(Exchange& ex, int status, int retcode, const std::string& message, const HeaderList& extra = {}) {
  ex.send(status, proxy_envelope(retcode, message, ex.session_id()), extra);
}

void ok(Exchange& ex, json body, const HeaderList& extra = {}) {
  body["RetCode"] = 0;
  body["ErrMsg"] = "";
  body["SessionId"] = ex.session_id();
  ex.send(200, json_text(body), extra);
}

void fail_store(Exchange& ex, const StoreResult& r) {
  switch (r.code) {
    case StoreCode::kNotFound: {
      int code = r.message.rfind("vault", 0) == 0    ? kRetNoVault
                 : r.message.rfind("upload", 0) == 0 ? kRetNoUpload
                                                     : kRetNoArchive;
      return fail(ex, 404, code, r.message);
    }
    case StoreCode::kBadRequest: return fail(ex, 400, kRetBadRequest, r.message);
    case StoreCode::kConflict: return fail(ex, 409, kRetConflict, r.message);
    case StoreCode::kExists: return fail(ex, 409, kRetExists, r.message);
    case StoreCode::kNotEmpty: return fail(ex, 409, kRetNotEmpty, r.message);
    default: return fail(ex, 500, kRetInternal, r.message);
  }
}

std::string quote_etag(const std::string& etag) { return "\"" + etag + "\""; }

std::string http_date(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Refuses a body without a length (411) or one declared longer than
// `max_size` (400); true when the body may be received.
bool body_acceptable(Exchange& ex, int64_t max_size) {
  const Request& req = ex.req();
  if (!req.chunked && !req.content_length) {
    fail(ex, 411, kRetLength, "Content-Length is required");
    return false;
  }
  if (req.content_length && *req.content_length > max_size) {
    fail(ex, 400, kRetTooLarge, "the body of " + std::to_string(*req.content_length) +
                                    " bytes exceeds the limit of " + std::to_string(max_size) + " bytes");
    return false;
  }
  return true;
}

// Why a body was not received: the reply to send ("" message: received).
struct BodyFailure {
  int status = 500;
  int retcode = kRetInternal;
  std::string error;
};

// Receives the request body into `fd` from `offset` on, computing its ETag on
// the way; at most `max_size` bytes are accepted. Neither syncs nor closes
// `fd` and sends no reply: on failure the caller sends the one returned.
BodyFailure receive_into(Context& ctx, Exchange& ex, int64_t max_size, int fd, int64_t offset, EtagBuilder& etag) {
  const Request& req = ex.req();
  BodyFailure f;
  std::string& error = f.error;
  int& status = f.status;
  int& retcode = f.retcode;
  {
    BodySink sink(fd, etag, req.content_length ? *req.content_length : -1, ctx.store.syncs(), offset);
    int64_t received = 0;
    while (error.empty() && !ex.body_complete() && !sink.failed()) {
      // Fill the buffer whole before handing it over: a body that fits in
      // one buffer is then stored inline, without a second thread.
      char* buf = sink.buffer();
      size_t filled = 0;
      while (filled < sink.capacity() && !ex.body_complete()) {
        size_t got = 0;
        if (auto err = ex.read_body(buf + filled, sink.capacity() - filled, got)) {
          error = err.message();
          status = 400;
          retcode = kRetBadRequest;
          break;
        }
        if (got == 0) break;
        if (received + static_cast<int64_t>(got) > max_size) {
          error = "the body exceeds the limit of " + std::to_string(max_size) + " bytes";
          status = 400;
          retcode = kRetTooLarge;
          break;
        }
        received += static_cast<int64_t>(got);
        filled += got;
      }
      if (filled > 0 && error.empty()) sink.commit(filled);
      if (filled == 0) break;
    }
    if (auto err = sink.close(); err && error.empty()) {
      error = err.message();
      status = 500;
      retcode = kRetInternal;
    }
  }
  return f;
}

// Receives the request body into a new file under tmp/ (see receive_into).
// On success the file is synced (unless the store runs without syncs) and
// closed, and `temp` names it; on failure it is removed and the reply has
// been sent.
bool receive_body(Context& ctx, Exchange& ex, int64_t max_size, std::string& temp, EtagBuilder& etag) {
  if (!body_acceptable(ex, max_size)) return false;
  temp = ctx.store.new_temp_path();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    fail(ex, 500, kRetInternal, std::string("cannot create a file for the body: ") + std::strerror(errno));
    return false;
  }
  BodyFailure f = receive_into(ctx, ex, max_size, fd, 0, etag);
  if (f.error.empty()) {
    if (auto err = ctx.store.sync_body(fd)) f = BodyFailure{500, kRetInternal, err.message()};
  }
  ::close(fd);
  if (f.error.empty()) return true;
  ::unlink(temp.c_str());
  fail(ex, f.status, f.retcode, f.error);
  return false;
}

// ---- operations ----

void do_list(Context& ctx, Exchange& ex, const QueryParams& q, const VaultRecord& vault) {
  int64_t limit = 20;
  if (const std::string* s = query_get(q, "Limit"); s && !s->empty()) {
    auto n = parse_int64(*s);
    if (!n || *n < 1 || *n > kMaxListLimit)
      return fail(ex, 400, kRetBadRequest, "Limit must be a whole number from 1 to 10000, got [" + *s + "]");
    limit = *n;
  }
  const std::string* marker = query_get(q, "Marker");
  const std::string* prefix = query_get(q, "Prefix");
  std::vector<ArchiveRecord> list;
  std::string next;
  auto r = ctx.store.list_archives(vault.name, marker ? *marker : "", prefix ? *prefix : "", limit, list, next);
  if (!r.ok()) return fail_store(ex, r);
  // A page of thousands of archives is written straight into the reply, in
  // the text a json object would give (keys in order, strings escaped alike):
  // building one object per archive cost more than the rest of the request.
  const std::string vault_text = json_text(vault.name);
  std::string body = "{\"DataSet\":[";
  body.reserve(64 + list.size() * 192);
  for (size_t i = 0; i < list.size(); ++i) {
    const ArchiveRecord& a = list[i];
    if (i > 0) body += ',';
    body += "{\"ArchiveName\":";
    body += json_text(a.name);
    body += ",\"CreateTime\":";
    body += std::to_string(a.created);
    body += ",\"Hash\":";
    body += json_text(ctx.opts.no_list_hash ? std::string() : a.etag);
    body += ",\"MimeType\":";
    body += json_text(a.mime);
    body += ",\"ModifyTime\":";
    body += std::to_string(a.modified);
    body += ",\"Size\":";
    body += std::to_string(a.size);
    body += ",\"VaultName\":";
    body += vault_text;
    body += '}';
  }
  body += "],\"ErrMsg\":\"\",\"NextMarker\":";
  body += json_text(next);
  body += ",\"RetCode\":0,\"SessionId\":";
  body += json_text(ex.session_id());
  body += ",\"VaultId\":";
  body += json_text(vault.id);
  body += ",\"VaultName\":";
  body += vault_text;
  body += '}';
  ex.send(200, body);
}

void do_put(Context& ctx, Exchange& ex, const std::string& vault, const std::string& archive) {
  std::string temp;
  EtagBuilder builder;
  if (!receive_body(ctx, ex, INT64_MAX, temp, builder)) return;
  int64_t size = builder.size();
  std::string etag = builder.finish();
  ArchiveRecord rec;
  auto r = ctx.store.commit_archive(vault, archive, temp, size, etag,
                                    header_value(ex.req().headers, "content-type"), rec);
  if (!r.ok()) return fail_store(ex, r);
  ok(ex, json::object(), {{"Etag", quote_etag(etag)}});
}

void do_init(Context& ctx, Exchange& ex, const std::string& vault, const std::string& archive) {
  UploadRecord u;
  auto r = ctx.store.init_upload(vault, archive, kBlockSize, u);
  if (!r.ok()) return fail_store(ex, r);
  ok(ex, {{"UploadId", u.id}, {"BlkSize", u.blk_size}, {"Vault", vault}});
}

void do_part(Context& ctx, Exchange& ex, const QueryParams& q, const std::string& vault,
             const std::string& archive) {
  const std::string* id = query_get(q, "uploadId");
  const std::string* num = query_get(q, "partNumber");
  if (!id || !num) return fail(ex, 400, kRetBadRequest, "a part upload needs both partNumber and uploadId");
  auto n = parse_int64(*num);
  if (!n || *n < 0 || *n > kMaxPartNumber)
    return fail(ex, 400, kRetBadRequest, "partNumber must be a whole number from 0 to " +
                                             std::to_string(kMaxPartNumber) + ", got [" + *num + "]");
  UploadRecord u;
  auto r = ctx.store.get_upload(*id, vault, archive, u);
  if (!r.ok()) return fail_store(ex, r);
  if (!body_acceptable(ex, u.blk_size)) return;
  // The part goes straight to its place in the upload's body file.
  std::unique_ptr<PartSlot> slot;
  r = ctx.store.open_part(*id, vault, archive, *n, slot);
  if (!r.ok()) return fail_store(ex, r);
  EtagBuilder builder;
  BodyFailure f = receive_into(ctx, ex, u.blk_size, slot->fd(), slot->offset(), builder);
  PartRecord part;
  if (f.error.empty()) {
    part.number = *n;
    part.size = builder.size();
    part.etag = builder.finish();
    if (!builder.block_digests().empty()) part.digest = builder.block_digests().front();
    r = ctx.store.commit_part(*slot, part);
  }
  // The part is released before any reply: a client that has its answer may
  // send the part again or finish the upload at once.
  slot.reset();
  if (!f.error.empty()) return fail(ex, f.status, f.retcode, f.error);
  if (!r.ok()) return fail_store(ex, r);
  ok(ex, json::object(), {{"Etag", quote_etag(part.etag)}});
}

void do_finish(Context& ctx, Exchange& ex, const QueryParams& q, const std::string& vault,
               const std::string& archive) {
  const std::string* id = query_get(q, "uploadId");
  UploadRecord u;
  auto r = ctx.store.get_upload(*id, vault, archive, u);
  if (!r.ok()) return fail_store(ex, r);
  const Request& req = ex.req();
  if (req.content_length && *req.content_length > kMaxFinishBody)
    return fail(ex, 400, kRetTooLarge, "the ETag list is longer than " + std::to_string(kMaxFinishBody) + " bytes");
  std::string body;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    size_t got = 0;
    if (auto err = ex.read_body(buf.data(), buf.size(), got)) return fail(ex, 400, kRetBadRequest, err.message());
    if (got == 0) break;
    body.append(buf.data(), got);
    if (static_cast<int64_t>(body.size()) > kMaxFinishBody)
      return fail(ex, 400, kRetTooLarge, "the ETag list is longer than " + std::to_string(kMaxFinishBody) + " bytes");
  }
  std::vector<std::string> etags;
  std::string_view rest = util::Trim(body);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    etags.emplace_back(util::Trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  ArchiveRecord rec;
  r = ctx.store.finish_upload(*id, vault, archive, etags, header_value(req.headers, "content-type"), rec);
  if (!r.ok()) return fail_store(ex, r);
  ok(ex, {{"Etag", rec.etag}, {"Vault", vault}, {"Archive", archive}, {"ArchiveSize", rec.size}},
     {{"Etag", quote_etag(rec.etag)}});
}

void do_get(Context& ctx, Exchange& ex, const std::string& vault, const std::string& archive) {
  const Request& req = ex.req();
  ArchiveRecord a;
  int fd = -1;
  // A body replaced between the look-up and the open is gone: look again.
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    auto r = ctx.store.get_archive(vault, archive, a);
    if (!r.ok()) return fail_store(ex, r);
    fd = ::open(ctx.store.object_path(a.blob).c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return fail(ex, 500, kRetInternal, "cannot open the body of archive [" + archive + "]");
  if (ctx.opts.require_activation && !a.activated) {
    ::close(fd);
    return fail(ex, 403, kRetNotActivated,
                "archive [" + archive + "] is not activated; activate it (POST ?activate) before reading it");
  }
  if (ctx.opts.require_activation && ctx.opts.activation_delay_s > 0) {
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    if (now_ms < a.activated_ms + ctx.opts.activation_delay_s * 1000) {
      ::close(fd);
      return fail(ex, 403, kRetNotActivated, "archive [" + archive + "] is being activated; try again later");
    }
  }
  HeaderList headers = {{"Content-Type", a.mime.empty() ? "application/octet-stream" : a.mime},
                        {"Accept-Ranges", "bytes"},
                        {"Last-Modified", http_date(a.modified)}};
  if (!ctx.opts.no_etag) headers.emplace_back("Etag", quote_etag(a.etag));
  if (req.method == "HEAD") {
    ex.send_head(200, a.size, headers);
  } else if (has_header(req.headers, "range") && !ex.ignore_range) {
    RangeSpec range = parse_range(header_value(req.headers, "range"), a.size);
    if (!range.error.empty()) {
      fail(ex, 416, kRetRange, range.error, {{"Content-Range", "bytes */" + std::to_string(a.size)}});
    } else {
      if (ex.body_fault == Exchange::BodyFault::kWrongRange) {
        // The same number of bytes, one byte further on (or back, at the end).
        const int64_t shift = range.last + 1 < a.size ? 1 : (range.first > 0 ? -1 : 0);
        range.first += shift;
        range.last += shift;
      }
      headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.last) + "/" + std::to_string(a.size));
      ex.send_file(206, fd, range.first, range.last - range.first + 1, headers);
    }
  } else {
    ex.send_file(200, fd, 0, a.size, headers);
  }
  ::close(fd);
}

}  // namespace

RangeSpec parse_range(const std::string& header, int64_t size) {
  RangeSpec r;
  std::string_view v = util::Trim(header);
  if (v.size() < 6 || util::LowerAscii(v.substr(0, 6)) != "bytes=") {
    r.error = "malformed Range header [" + header + "]: expected bytes=FIRST-LAST";
    return r;
  }
  v.remove_prefix(6);
  v = util::Trim(v);
  if (v.find(',') != std::string_view::npos) {
    r.error = "Range [" + header + "] asks for several ranges; ask for one range per request";
    return r;
  }
  auto dash = v.find('-');
  if (dash == std::string_view::npos) {
    r.error = "malformed Range header [" + header + "]: expected bytes=FIRST-LAST";
    return r;
  }
  auto a = util::Trim(v.substr(0, dash)), b = util::Trim(v.substr(dash + 1));
  auto first = parse_int64(a), last = parse_int64(b);
  if ((!a.empty() && (!first || *first < 0)) || (!b.empty() && (!last || *last < 0)) || (a.empty() && b.empty()) ||
      (first && last && *last < *first)) {
    r.error = "malformed Range header [" + header + "]: expected bytes=FIRST-LAST";
    return r;
  }
  if (a.empty()) {  // the last N bytes
    if (*last == 0 || size == 0) {
      r.error = "Range [" + header + "] is outside the archive of " + std::to_string(size) + " bytes";
      return r;
    }
    r.first = size - std::min(*last, size);
    r.last = size - 1;
    return r;
  }
  if (*first >= size) {
    r.error = "Range [" + header + "] is outside the archive of " + std::to_string(size) + " bytes";
    return r;
  }
  r.first = *first;
  r.last = last ? std::min(*last, size - 1) : size - 1;
  return r;
}

ProxyTarget proxy_target(const Request& req) {
  ProxyTarget t;
  std::string host = req.host;
  if (!host.empty() && host.front() != '[') {
    host = host.substr(0, host.find(':'));
    t.vault = util::LowerAscii(host.substr(0, host.find('.')));
  }
  auto decoded = percent_decode_path(req.path);
  if (!decoded) {
    t.ok = false;
    return t;
  }
  t.decoded_path = *decoded;
  if (!t.decoded_path.empty() && t.decoded_path.front() == '/') t.archive = t.decoded_path.substr(1);
  return t;
}

void handle_proxy(Context& ctx, Exchange& ex) {
  const Request& req = ex.req();
  ProxyTarget t = proxy_target(req);
  if (!t.ok) return fail(ex, 400, kRetBadRequest, "malformed path: an escape is not \"%\" followed by two hex digits");
  if (req.path.empty() || req.path.front() != '/')
    return fail(ex, 400, kRetBadRequest, "the request target must be a path beginning with \"/\"");
  if (t.vault.empty())
    return fail(ex, 400, kRetBadRequest, "the Host header must name the vault as its first label (vault.host:port)");
  auto query = parse_query(req.query);
  if (!query) return fail(ex, 400, kRetBadRequest, "malformed query: an escape is not \"%\" followed by two hex digits");
  const QueryParams& q = *query;
  const std::string& m = req.method;
  const std::string& archive = t.archive;

  enum class Op { kList, kInit, kFinish, kActivate, kPart, kPut, kGet, kDelete };
  Op op;
  if (m == "POST") {
    if (query_get(q, "list") && archive.empty()) op = Op::kList;
    else if (query_get(q, "uploads")) op = Op::kInit;
    else if (query_get(q, "uploadId")) op = Op::kFinish;
    else if (query_get(q, "activate")) op = Op::kActivate;
    else
      return fail(ex, 400, kRetBadRequest,
                  "a POST needs one of the query keys list (on \"/\"), uploads, uploadId or activate");
  } else if (m == "PUT") {
    op = query_get(q, "uploadId") || query_get(q, "partNumber") ? Op::kPart : Op::kPut;
  } else if (m == "GET" || m == "HEAD") {
    op = Op::kGet;
  } else if (m == "DELETE") {
    op = Op::kDelete;
  } else {
    return fail(ex, 405, kRetMethod, "method " + m + " is not supported by the storage proxy",
                {{"Allow", "GET, HEAD, PUT, POST, DELETE"}});
  }
  if (op != Op::kList && archive.empty())
    return fail(ex, 400, kRetBadRequest, "the path must name an archive (/ARCHIVE)");
  if (archive.size() > kMaxArchiveName)
    return fail(ex, 400, kRetBadRequest, "the archive name is longer than " + std::to_string(kMaxArchiveName) + " bytes");

  AuthResult auth = verify_proxy(ctx.accounts, m, req.headers, q, "/" + t.vault + "/" + archive,
                                 op == Op::kGet, unix_now());
  if (!auth.ok) return fail(ex, 403, kRetAuth, auth.message);
  VaultRecord vault;
  if (auto r = ctx.store.get_vault(t.vault, vault); !r.ok()) return fail(ex, 404, kRetNoVault, r.message);
  if (!vault.usable_by(auth.public_key)) return fail(ex, 403, kRetNotOwner, not_owner_message(t.vault));

  switch (op) {
    case Op::kList: return do_list(ctx, ex, q, vault);
    case Op::kInit: return do_init(ctx, ex, t.vault, archive);
    case Op::kFinish: return do_finish(ctx, ex, q, t.vault, archive);
    case Op::kActivate: {
      auto r = ctx.store.activate_archive(t.vault, archive);
      if (!r.ok()) return fail_store(ex, r);
      return ok(ex, json::object());
    }
    case Op::kPart: return do_part(ctx, ex, q, t.vault, archive);
    case Op::kPut: return do_put(ctx, ex, t.vault, archive);
    case Op::kGet: return do_get(ctx, ex, t.vault, archive);
    case Op::kDelete: {
      auto r = ctx.store.delete_archive(t.vault, archive);
      if (!r.ok()) return fail_store(ex, r);
      return ex.send(204, "", {}, "");
    }
  }
}

}  // namespace emu
