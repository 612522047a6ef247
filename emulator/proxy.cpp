// Storage proxy: listing, upload (single and multipart), download, size,
// ranged download, deletion and activation of archives.
#include <algorithm>
#include <chrono>
#include <memory>
#include <ctime>
#include <vector>

#include "body_sink.h"
#include "etag.h"
#include "platform/fs.h"
#include "service.h"
#include "util/clock.h"
#include "util/strings.h"

namespace emu {

using Json = nlohmann::json;

namespace {

constexpr int64_t kMaxPartNumber = 1048575;  // 4 TiB in parts of one block
constexpr size_t kMaxArchiveName = 1024;
// The error text in DoList spells this number out, so change both together.
constexpr int64_t kMaxListLimit = 10000;
constexpr int64_t kMaxFinishBody = 64 << 20;  // ETag lists of the largest uploads fit

void Fail(Exchange& ex, int status, int retcode, const std::string& message, const HeaderList& extra = {}) {
  ex.Send(status, ProxyEnvelope(retcode, message, ex.SessionId()), extra);
}

// One field of a success reply: a string or a number.
struct Field {
  // Views, not copies: the strings behind them must live until Ok has built the body.
  std::string_view key;
  std::string_view text;
  int64_t number = 0;
  bool is_number = false;
  Field(std::string_view k, std::string_view v) : key(k), text(v) {}
  Field(std::string_view k, int64_t v) : key(k), number(v), is_number(true) {}
};

// A success reply: `fields` and the envelope's (RetCode 0, ErrMsg "",
// SessionId), as the text of a JSON object, keys in byte order.
void Ok(Exchange& ex, std::vector<Field> fields = {}, const HeaderList& extra = {}) {
  fields.emplace_back("RetCode", int64_t{0});
  fields.emplace_back("ErrMsg", "");
  fields.emplace_back("SessionId", ex.SessionId());
  // With the three envelope fields added, DoInit's reply comes out as BlkSize, ErrMsg, RetCode,
  // SessionId, UploadId, Vault.
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.key < b.key; });
  std::string body = "{";
  for (const Field& f : fields) {
    if (body.size() > 1) body += ',';
    AppendJsonString(body, f.key);
    body += ':';
    if (f.is_number) body += std::to_string(f.number);
    else AppendJsonString(body, f.text);
  }
  body += '}';
  ex.Send(200, body, extra);
}

// Maps a store failure to an HTTP status and RetCode. For kNotFound the code depends on how the
// message starts, so the store's wording matters here: a message that begins with neither "vault"
// nor "upload" is reported as a missing archive.
void FailStore(Exchange& ex, const StoreResult& r) {
  switch (r.code) {
    case StoreCode::kNotFound: {
      int code = r.message.rfind("vault", 0) == 0    ? kRetNoVault
                 : r.message.rfind("upload", 0) == 0 ? kRetNoUpload
                                                     : kRetNoArchive;
      return Fail(ex, 404, code, r.message);
    }
    case StoreCode::kBadRequest: return Fail(ex, 400, kRetBadRequest, r.message);
    case StoreCode::kConflict: return Fail(ex, 409, kRetConflict, r.message);
    case StoreCode::kExists: return Fail(ex, 409, kRetExists, r.message);
    case StoreCode::kNotEmpty: return Fail(ex, 409, kRetNotEmpty, r.message);
    default: return Fail(ex, 500, kRetInternal, r.message);
  }
}

// Header values carry the quotes that HTTP requires of an entity tag; the JSON field in DoFinish's
// reply holds the bare text.
std::string QuoteEtag(const std::string& etag) { return "\"" + etag + "\""; }

// `t` is in Unix seconds: 0 gives Thu, 01 Jan 1970 00:00:00 GMT. gmtime_r fills the local struct,
// so requests on other threads cannot overwrite it. Day and month names follow the process locale,
// which must stay "C" for HTTP.
std::string HttpDate(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Refuses a body without a length (411) or one declared longer than
// `max_size` (400); true when the body may be received.
bool BodyAcceptable(Exchange& ex, int64_t max_size) {
  // A chunked body without a declared length passes here, since its size is not known yet;
  // ReceiveInto counts the bytes and applies its limit as they arrive.
  const Request& req = ex.Req();
  if (!req.chunked && !req.content_length) {
    Fail(ex, 411, kRetLength, "Content-Length is required");
    return false;
  }
  if (req.content_length && *req.content_length > max_size) {
    Fail(ex, 400, kRetTooLarge,
         "the body of " + std::to_string(*req.content_length) + " bytes exceeds the limit of " +
             std::to_string(max_size) + " bytes");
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

// Receives the request body into `file` from `offset` on, computing its ETag
// on the way; at most `max_size` bytes are accepted. Neither syncs nor closes
// `file` and sends no reply: on failure the caller sends the one returned.
BodyFailure ReceiveInto(Context& ctx, Exchange& ex, int64_t max_size, platform::WriteFile& file, int64_t offset,
                        EtagBuilder& etag) {
  // `error`, `status` and `retcode` are aliases into `f`, so setting them fills the result. The
  // inner loop fills one buffer and the outer one hands it to the sink, until the body ends, a
  // read fails, the limit is passed or the sink fails.
  const Request& req = ex.Req();
  BodyFailure f;
  std::string& error = f.error;
  int& status = f.status;
  int& retcode = f.retcode;
  {
    // -1 stands for a body whose length was not declared. The extra braces end the sink's life
    // before `f` is returned.
    BodySink sink(file, etag, req.content_length ? *req.content_length : -1, ctx.store.Syncs(), offset);
    int64_t received = 0;
    while (error.empty() && !ex.BodyComplete() && !sink.Failed()) {
      // Fill the buffer whole before handing it over: a body that fits in
      // one buffer is then stored inline, without a second thread.
      char* buf = sink.Buffer();
      size_t filled = 0;
      while (filled < sink.Capacity() && !ex.BodyComplete()) {
        size_t got = 0;
        if (auto err = ex.ReadBody(buf + filled, sink.Capacity() - filled, got)) {
          error = err.Message();
          status = 400;
          retcode = kRetBadRequest;
          break;
        }
        if (got == 0) break;
        // The check comes before the bytes are counted or committed: with a limit of 10, 8
        // received and 4 more read, 12 > 10 stops here. Earlier buffers may be in the file
        // already, so after an error the caller must not use what it holds.
        if (received + static_cast<int64_t>(got) > max_size) {
          error = "the body exceeds the limit of " + std::to_string(max_size) + " bytes";
          status = 400;
          retcode = kRetTooLarge;
          break;
        }
        received += static_cast<int64_t>(got);
        filled += got;
      }
      if (filled > 0 && error.empty()) sink.Commit(filled);
      if (filled == 0) break;
    }
    // Runs after a failed read too. A sink failure ends the loop without setting `error`, so this
    // is where it is picked up; an earlier read error is kept, being the first cause.
    if (auto err = sink.Close(); err && error.empty()) {
      error = err.Message();
      status = 500;
      retcode = kRetInternal;
    }
  }
  return f;
}

// Receives the request body into a new file under tmp/ (see ReceiveInto).
// On success the file is synced (unless the store runs without syncs) and
// closed, and `temp` names it; on failure it is removed and the reply has
// been sent.
bool ReceiveBody(Context& ctx, Exchange& ex, int64_t max_size, std::string& temp, EtagBuilder& etag) {
  if (!BodyAcceptable(ex, max_size)) return false;
  temp = ctx.store.NewTempPath();
  platform::WriteFile file;
  if (auto err = platform::WriteFile::CreateNew(temp, 0644, file)) {
    Fail(ex, 500, kRetInternal, "cannot create a file for the body: " + err.Message());
    return false;
  }
  BodyFailure f = ReceiveInto(ctx, ex, max_size, file, 0, etag);
  if (f.error.empty()) {
    if (auto err = ctx.store.SyncBody(file)) f = BodyFailure{500, kRetInternal, err.Message()};
  }
  (void)file.Close();
  if (f.error.empty()) return true;
  (void)platform::RemoveFile(temp);
  Fail(ex, f.status, f.retcode, f.error);
  return false;
}

// ---- operations ----

void DoList(Context& ctx, Exchange& ex, const QueryParams& q, const VaultRecord& vault) {
  int64_t limit = 20;
  if (const std::string* s = QueryGet(q, "Limit"); s && !s->empty()) {
    auto n = ParseInt64(*s);
    if (!n || *n < 1 || *n > kMaxListLimit)
      return Fail(ex, 400, kRetBadRequest, "Limit must be a whole number from 1 to 10000, got [" + *s + "]");
    limit = *n;
  }
  const std::string* marker = QueryGet(q, "Marker");
  const std::string* prefix = QueryGet(q, "Prefix");
  std::vector<ArchiveRecord> list;
  std::string next;
  auto r = ctx.store.ListArchives(vault.name, marker ? *marker : "", prefix ? *prefix : "", limit, list, next);
  if (!r.Ok()) return FailStore(ex, r);
  // A page of thousands of archives is written straight into the reply, in
  // the text a json object would give (keys in order, strings escaped alike):
  // building one object per archive cost more than the rest of the request.
  const std::string vault_text = JsonText(vault.name);
  // Keys are written by hand in byte order, so a new one has to go in its sorted place, and a
  // string value has to pass through JsonText to be escaped.
  std::string body = "{\"DataSet\":[";
  body.reserve(64 + list.size() * 192);
  for (size_t i = 0; i < list.size(); ++i) {
    const ArchiveRecord& a = list[i];
    if (i > 0) body += ',';
    body += "{\"ArchiveName\":";
    body += JsonText(a.name);
    body += ",\"CreateTime\":";
    body += std::to_string(a.created);
    body += ",\"Hash\":";
    body += JsonText(ctx.opts.no_list_hash ? std::string() : a.etag);
    body += ",\"MimeType\":";
    body += JsonText(a.mime);
    body += ",\"ModifyTime\":";
    body += std::to_string(a.modified);
    body += ",\"Size\":";
    body += std::to_string(a.size);
    body += ",\"VaultName\":";
    body += vault_text;
    body += '}';
  }
  body += "],\"ErrMsg\":\"\",\"NextMarker\":";
  body += JsonText(next);
  body += ",\"RetCode\":0,\"SessionId\":";
  body += JsonText(ex.SessionId());
  body += ",\"VaultId\":";
  body += JsonText(vault.id);
  body += ",\"VaultName\":";
  body += vault_text;
  body += '}';
  ex.Send(200, body);
}

// Stores a whole archive from one request. The body is received in full under a temporary name,
// and its size and ETag are computed, before CommitArchive is called, so an upload that breaks off
// does not get that far. INT64_MAX means that no practical size limit applies.
void DoPut(Context& ctx, Exchange& ex, const std::string& vault, const std::string& archive) {
  std::string temp;
  EtagBuilder builder;
  if (!ReceiveBody(ctx, ex, INT64_MAX, temp, builder)) return;
  int64_t size = builder.Size();
  std::string etag = builder.Finish();
  ArchiveRecord rec;
  auto r =
      ctx.store.CommitArchive(vault, archive, temp, size, etag, HeaderValue(ex.Req().headers, "content-type"), rec);
  if (!r.Ok()) return FailStore(ex, r);
  Ok(ex, {}, {{"Etag", QuoteEtag(etag)}});
}

void DoInit(Context& ctx, Exchange& ex, const std::string& vault, const std::string& archive) {
  UploadRecord u;
  auto r = ctx.store.InitUpload(vault, archive, kBlockSize, u);
  if (!r.Ok()) return FailStore(ex, r);
  Ok(ex, {{"UploadId", u.id}, {"BlkSize", u.blk_size}, {"Vault", vault}});
}

void DoPart(Context& ctx, Exchange& ex, const QueryParams& q, const std::string& vault, const std::string& archive) {
  const std::string* id = QueryGet(q, "uploadId");
  const std::string* num = QueryGet(q, "partNumber");
  // HandleProxy sends a PUT here when either key is present, so the other may be missing.
  if (!id || !num) return Fail(ex, 400, kRetBadRequest, "a part upload needs both partNumber and uploadId");
  auto n = ParseInt64(*num);
  if (!n || *n < 0 || *n > kMaxPartNumber)
    return Fail(
        ex, 400, kRetBadRequest,
        "partNumber must be a whole number from 0 to " + std::to_string(kMaxPartNumber) + ", got [" + *num + "]");
  UploadRecord u;
  auto r = ctx.store.GetUpload(*id, vault, archive, u);
  if (!r.Ok()) return FailStore(ex, r);
  // The limit is this upload's own block size, so the record must be read first; refusing now
  // avoids opening a slot for nothing.
  if (!BodyAcceptable(ex, u.blk_size)) return;
  // The part goes straight to its place in the upload's body file.
  std::unique_ptr<PartSlot> slot;
  r = ctx.store.OpenPart(*id, vault, archive, *n, slot);
  if (!r.Ok()) return FailStore(ex, r);
  EtagBuilder builder;
  BodyFailure f = ReceiveInto(ctx, ex, u.blk_size, slot->File(), slot->Offset(), builder);
  PartRecord part;
  if (f.error.empty()) {
    part.number = *n;
    part.size = builder.Size();
    part.etag = builder.Finish();
    if (!builder.BlockDigests().empty()) part.digest = builder.BlockDigests().front();
    r = ctx.store.CommitPart(*slot, part);
  }
  // The part is released before any reply: a client that has its answer may
  // send the part again or finish the upload at once.
  slot.reset();
  // The body error goes first: CommitPart was then skipped and `r` still holds the success of
  // OpenPart.
  if (!f.error.empty()) return Fail(ex, f.status, f.retcode, f.error);
  if (!r.Ok()) return FailStore(ex, r);
  Ok(ex, {}, {{"Etag", QuoteEtag(part.etag)}});
}

void DoFinish(Context& ctx, Exchange& ex, const QueryParams& q, const std::string& vault, const std::string& archive) {
  // `id` is used without a null check because HandleProxy chooses this operation only when
  // uploadId is present.
  const std::string* id = QueryGet(q, "uploadId");
  UploadRecord u;
  auto r = ctx.store.GetUpload(*id, vault, archive, u);
  if (!r.Ok()) return FailStore(ex, r);
  const Request& req = ex.Req();
  // Unlike BodyAcceptable, this lets a request without a declared length through; the loop below
  // holds such a body to the same limit.
  if (req.content_length && *req.content_length > kMaxFinishBody)
    return Fail(ex, 400, kRetTooLarge, "the ETag list is longer than " + std::to_string(kMaxFinishBody) + " bytes");
  std::string body;
  // A list names about 30 bytes per part: most fit this buffer whole.
  char buf[16 * 1024];
  for (;;) {
    size_t got = 0;
    if (auto err = ex.ReadBody(buf, sizeof buf, got)) return Fail(ex, 400, kRetBadRequest, err.Message());
    if (got == 0) break;
    body.append(buf, got);
    if (static_cast<int64_t>(body.size()) > kMaxFinishBody)
      return Fail(ex, 400, kRetTooLarge, "the ETag list is longer than " + std::to_string(kMaxFinishBody) + " bytes");
  }
  std::vector<std::string> etags;
  std::string_view rest = util::Trim(body);
  // Order is kept, and blanks around entries are cut. "a, b," gives a and b, since nothing is left
  // after the last comma; "a,,b" gives a, an empty entry and b. An empty body gives an empty list,
  // which FinishUpload has to judge.
  while (!rest.empty()) {
    auto comma = rest.find(',');
    etags.emplace_back(util::Trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  ArchiveRecord rec;
  r = ctx.store.FinishUpload(*id, vault, archive, etags, HeaderValue(req.headers, "content-type"), rec);
  if (!r.Ok()) return FailStore(ex, r);
  Ok(ex, {{"Etag", rec.etag}, {"Vault", vault}, {"Archive", archive}, {"ArchiveSize", rec.size}},
     {{"Etag", QuoteEtag(rec.etag)}});
}

void DoGet(Context& ctx, Exchange& ex, const std::string& vault, const std::string& archive) {
  const Request& req = ex.Req();
  ArchiveRecord a;
  platform::File body;
  // A body replaced between the look-up and the open is gone: look again.
  for (int attempt = 0; attempt < 3 && !body.IsOpen(); ++attempt) {
    // The record is read again on each try, so size, ETag and activation state belong to the blob
    // that was opened. A store failure ends the search at once; only a failed open is tried again.
    auto r = ctx.store.GetArchive(vault, archive, a);
    if (!r.Ok()) return FailStore(ex, r);
    (void)platform::File::Open(ctx.store.ObjectPath(a.blob), body);
  }
  if (!body.IsOpen()) return Fail(ex, 500, kRetInternal, "cannot open the body of archive [" + archive + "]");
  if (ctx.opts.require_activation && !a.activated) {
    return Fail(ex, 403, kRetNotActivated,
                "archive [" + archive + "] is not activated; activate it (POST ?activate) before reading it");
  }
  if (ctx.opts.require_activation && ctx.opts.activation_delay_s > 0) {
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Both sides are milliseconds. With activated_ms 1000000 and a delay of 5 s, reads are refused
    // up to 1004999 and allowed from 1005000 on.
    if (now_ms < a.activated_ms + ctx.opts.activation_delay_s * 1000) {
      return Fail(ex, 403, kRetNotActivated, "archive [" + archive + "] is being activated; try again later");
    }
  }
  HeaderList headers = {{"Content-Type", a.mime.empty() ? "application/octet-stream" : a.mime},
                        {"Accept-Ranges", "bytes"},
                        {"Last-Modified", HttpDate(a.modified)}};
  if (!ctx.opts.no_etag) headers.emplace_back("Etag", QuoteEtag(a.etag));
  // HEAD is tested first, so it reports the full size with 200 even when a Range header is
  // present.
  if (req.method == "HEAD") {
    ex.SendHead(200, a.size, headers);
  } else if (HasHeader(req.headers, "range") && !ex.ignore_range) {
    RangeSpec range = ParseRange(HeaderValue(req.headers, "range"), a.size);
    if (!range.error.empty()) {
      Fail(ex, 416, kRetRange, range.error, {{"Content-Range", "bytes */" + std::to_string(a.size)}});
    } else {
      // For 100 bytes, 0-9 turns into 1-10 and 90-99 into 89-98, while 0-99 has no room to move.
      // The shift comes before the Content-Range line is built, so header and body agree with each
      // other but not with the request.
      if (ex.body_fault == Exchange::BodyFault::kWrongRange) {
        // The same number of bytes, one byte further on (or back, at the end).
        const int64_t shift = range.last + 1 < a.size ? 1 : (range.first > 0 ? -1 : 0);
        range.first += shift;
        range.last += shift;
      }
      headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                                "/" + std::to_string(a.size));
      ex.SendFile(206, body, range.first, range.last - range.first + 1, headers);
    }
  } else {
    ex.SendFile(200, body, 0, a.size, headers);
  }
}

}  // namespace

// Turns a Range header into inclusive offsets that lie within the archive; when `error` is set
// they mean nothing, and DoGet answers 416. For 100 bytes, bytes=90- and bytes=-10 both give 90 to
// 99, and bytes=50-500 is cut to 50 to 99.
RangeSpec ParseRange(const std::string& header, int64_t size) {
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
  auto first = ParseInt64(a), last = ParseInt64(b);
  // Rejects a side that is present but not a whole number from 0 up, a range with neither side,
  // and a reversed one such as 5-2. After this an empty `a` guarantees that `last` has a value,
  // and a non-empty `a` that `first` has one.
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
    // min() covers a suffix longer than the archive: bytes=-500 of 100 bytes gives 0 to 99.
    r.first = size - std::min(*last, size);
    r.last = size - 1;
    return r;
  }
  // Also catches a range with a FIRST on an empty archive, as 0 >= 0, so size - 1 below is never
  // negative.
  if (*first >= size) {
    r.error = "Range [" + header + "] is outside the archive of " + std::to_string(size) + " bytes";
    return r;
  }
  r.first = *first;
  r.last = last ? std::min(*last, size - 1) : size - 1;
  return r;
}

// Takes the vault from the first label of the request's host and the archive from the decoded
// path. Photos.localhost:9381 with /a/b%20c gives vault photos and archive "a/b c"; slashes after
// the first are kept.
ProxyTarget ParseProxyTarget(const Request& req) {
  ProxyTarget t;
  std::string host = req.host;
  // A bracketed IPv6 host has no label to use, so `vault` stays empty and HandleProxy answers 400.
  // Cutting the port first matters for a host without a dot, such as photos:9381.
  if (!host.empty() && host.front() != '[') {
    host = host.substr(0, host.find(':'));
    t.vault = util::LowerAscii(host.substr(0, host.find('.')));
  }
  auto decoded = PercentDecodePath(req.path);
  if (!decoded) {
    t.ok = false;
    return t;
  }
  t.decoded_path = *decoded;
  if (!t.decoded_path.empty() && t.decoded_path.front() == '/') t.archive = t.decoded_path.substr(1);
  return t;
}

// Runs one proxy request: checks its form, picks the operation, authenticates the caller, loads
// the vault, checks that the account may use it, then runs the operation. A step that fails sends
// its reply and returns, so the operations can rely on the earlier checks.
void HandleProxy(Context& ctx, Exchange& ex) {
  const Request& req = ex.Req();
  ProxyTarget t = ParseProxyTarget(req);
  if (!t.ok) return Fail(ex, 400, kRetBadRequest, "malformed path: an escape is not \"%\" followed by two hex digits");
  // Looks at the raw path, because %2Fx decodes to /x and would pass a test on the decoded one.
  if (req.path.empty() || req.path.front() != '/')
    return Fail(ex, 400, kRetBadRequest, "the request target must be a path beginning with \"/\"");
  if (t.vault.empty())
    return Fail(ex, 400, kRetBadRequest, "the Host header must name the vault as its first label (vault.host:port)");
  auto query = ParseQuery(req.query);
  if (!query)
    return Fail(ex, 400, kRetBadRequest, "malformed query: an escape is not \"%\" followed by two hex digits");
  const QueryParams& q = *query;
  const std::string& m = req.method;
  const std::string& archive = t.archive;

  enum class Op { kList, kInit, kFinish, kActivate, kPart, kPut, kGet, kDelete };
  Op op;
  // Order decides when several keys are present: uploads wins over uploadId, and uploadId over
  // activate. `list` counts only when no archive is named; otherwise it is ignored.
  if (m == "POST") {
    if (QueryGet(q, "list") && archive.empty()) op = Op::kList;
    else if (QueryGet(q, "uploads")) op = Op::kInit;
    else if (QueryGet(q, "uploadId")) op = Op::kFinish;
    else if (QueryGet(q, "activate")) op = Op::kActivate;
    else
      return Fail(ex, 400, kRetBadRequest,
                  "a POST needs one of the query keys list (on \"/\"), uploads, uploadId or activate");
  } else if (m == "PUT") {
    op = QueryGet(q, "uploadId") || QueryGet(q, "partNumber") ? Op::kPart : Op::kPut;
  } else if (m == "GET" || m == "HEAD") {
    op = Op::kGet;
  } else if (m == "DELETE") {
    op = Op::kDelete;
  } else {
    return Fail(ex, 405, kRetMethod, "method " + m + " is not supported by the storage proxy",
                {{"Allow", "GET, HEAD, PUT, POST, DELETE"}});
  }
  if (op != Op::kList && archive.empty())
    return Fail(ex, 400, kRetBadRequest, "the path must name an archive (/ARCHIVE)");
  // Counted in bytes after decoding, so %20 counts as one.
  if (archive.size() > kMaxArchiveName)
    return Fail(ex, 400, kRetBadRequest,
                "the archive name is longer than " + std::to_string(kMaxArchiveName) + " bytes");

  // The resource is the lower-cased vault and the decoded archive name, as in /photos/a; for a
  // listing it is /photos/. The operation had to be chosen first because reads are flagged to
  // VerifyProxy. This runs before the vault look-up, so a caller who fails it is not told whether
  // the vault exists.
  AuthResult auth =
      VerifyProxy(ctx.accounts, m, req.headers, q, "/" + t.vault + "/" + archive, op == Op::kGet, util::UnixNow());
  if (!auth.ok) return Fail(ex, 403, kRetAuth, auth.message);
  VaultRecord vault;
  if (auto r = ctx.store.GetVault(t.vault, vault); !r.Ok()) return Fail(ex, 404, kRetNoVault, r.message);
  // The operations below do not repeat this check, so it has to come before the switch.
  if (!vault.UsableBy(auth.public_key)) return Fail(ex, 403, kRetNotOwner, NotOwnerMessage(t.vault));

  switch (op) {
    case Op::kList: return DoList(ctx, ex, q, vault);
    case Op::kInit: return DoInit(ctx, ex, t.vault, archive);
    case Op::kFinish: return DoFinish(ctx, ex, q, t.vault, archive);
    case Op::kActivate: {
      auto r = ctx.store.ActivateArchive(t.vault, archive);
      if (!r.Ok()) return FailStore(ex, r);
      return Ok(ex);
    }
    case Op::kPart: return DoPart(ctx, ex, q, t.vault, archive);
    case Op::kPut: return DoPut(ctx, ex, t.vault, archive);
    case Op::kGet: return DoGet(ctx, ex, t.vault, archive);
    case Op::kDelete: {
      auto r = ctx.store.DeleteArchive(t.vault, archive);
      if (!r.Ok()) return FailStore(ex, r);
      // A 204 reply has no body, so the JSON envelope of Ok cannot be used.
      return ex.Send(204, "", {}, "");
    }
  }
}

}  // namespace emu
