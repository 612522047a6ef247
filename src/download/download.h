// Downloads through signed URLs: the query that carries a download link's
// credentials, the link shown to the user, and the single-request download
// of an archive into a local file.
//
// A download never damages the file it is saved over: the body goes into a
// temporary file in the same folder, which replaces the target only once the
// whole body arrived (exactly the declared length, when the reply declared
// one) and, when the reply names the archive's ETag, once the body's ETag is
// that one. On every failure the temporary file is removed and the target is
// left as it was. A download that receives nothing for the stall time-out
// fails.
//
// Thread safety: every function may be called from several threads at once,
// each with its own parameters.
#pragma once

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "config/config.h"
#include "http/client.h"
#include "service/proxy_request.h"
#include "service/signing.h"
#include "util/error.h"
#include "util/report.h"

namespace transfer {

// The part of `text` from the first occurrence of `sep` (included) to the
// end; "" when `sep` does not occur.
std::string SuffixFromStr(std::string_view text, std::string_view sep);

// The query of a download link into `query` (cleared first). With `auth`:
// "QuorixPublicKey" = cfg.PublicKey, "Signature" = SignatureProxy over "GET",
// empty md5, content type and date, no headers, and the resource
// "/" + vault + "/" + archive (names as given, unescaped), and, when
// `expires` > 0, "Expires" = now + expires (seconds since 1970, decimal; it is
// not signed). Without `auth` the query stays empty. The signature is made
// either way; its error (none in practice) is returned and the query is then
// left empty.
util::Error SignedDownloadQuery(const config::Config& cfg, std::string_view vault, std::string_view archive,
                                int64_t expires, bool auth, int64_t now, service::QueryMap& query);

// The link shown instead of downloading: "http://" ("https://" for an
// https proxy_host) + vault + the configured proxy_host from its first "."
// on ("" without a ".") + ":" + the port (service::DefaultProxyPort) +
// the escaped path "/" + archive, then "?" and the encoded query when it is
// not empty. When that part of proxy_host already ends in ":" and a port, the
// port is not added a second time (a host with two ports is no usable link).
// No name is resolved.
std::string ShowDownloadURL(const config::Config& cfg, std::string_view vault, std::string_view archive,
                            const service::QueryMap& query);

// The archive's ETag from the value of an "Etag" reply header: the value
// without one pair of surrounding double quotes when that leaves 32
// characters, else "" (no usable ETag: nothing is checked against it).
std::string ArchiveEtagFromHeader(std::string_view value);

// The archive's ETag from the "Etag" header of a signed HEAD request, for a
// listing entry that carries no hash. Fails with the request's error or when
// the reply names no usable ETag; `status`, when given, receives the reply's
// status (ProxyReply::status). The URL is reported at debug level.
util::Error ArchiveEtagByHead(const service::ProxyEndpoint& endpoint, const config::Config& cfg, util::Reporter& report,
                              const std::string& vault, const std::string& archive, std::string& etag,
                              int* status = nullptr);

// How long a download may receive nothing (reply headers or body bytes)
// before it fails.
inline constexpr http::Duration kDownloadStallTimeout = std::chrono::seconds(300);

// One download.
struct DownloadParam {
  std::string vault;
  std::string archive;
  std::string save_as;      // local file written (replaced when it exists)
  service::QueryMap query;  // the link's query (SignedDownloadQuery)
  bool show_progress_bar = true;
  http::Duration stall_timeout = kDownloadStallTimeout;
  util::Reporter* report = nullptr;  // where the URL is reported at debug level
};

// The outcome of one download.
struct DownloadResult {
  // The failure; empty on success. kHttp for a reply whose status is not
  // 200 (the local file was not touched); kTransport when no reply came or
  // the body broke off; kInvalidReply for a reply that cannot be saved whole
  // or is not the archive its Etag names (the error names both ETags);
  // kLocal for what failed on this machine.
  util::Error err;
  // What the line that reports `err` puts before it: "DownloadArchive: "
  // for most failures, "DNS resolve error: " for the resolver, "Download: "
  // when the request could not be made, "DownloadArchive: write local file
  // [ <name> ], " when the body could not be received or written whole, ""
  // for a vault host name that cannot be derived (the error alone); "" for
  // a refused status, whose reply body the caller reads.
  std::string err_text;
  service::ProxyReply reply;  // status, X-SessionId, URL; the body of a non-200 reply
  int64_t written = 0;        // body bytes written to the local file
};

// GETs "/" + p.Archive with p.query from the storage proxy (Host: the vault
// host name, "User-Agent": kUserAgent, no Authorization) through a client
// that takes its proxy from the environment, follows up to 10 redirects and
// fails after p.stall_timeout without receiving anything. The URL is
// reported to p.report at debug level as from `where`; nothing else is
// reported. A 200 reply's body
// is written to p.save_as through a CountedReader (total: the declared
// length, -1 without one; the bar drawn when p.show_progress_bar), in pieces
// of up to 512 KiB, as above. A Content-Length that is not a number of bytes
// fails the download (kInvalidReply) before the file is made. When the
// reply carries the archive's ETag (ArchiveEtagFromHeader), the body is
// hashed as it is written and must have that ETag (upload rule, Etag) before
// it replaces the target. The
// temporary file is "." + the target's name + "." + a random part +
// ".download", in the target's folder.
// When p.save_as names something that exists but is no plain file (a device,
// a pipe), it is written directly, as there is nothing to keep. A link is
// followed: its target is replaced, the link stays. A replaced file keeps
// its permission bits; a new one gets 0744 (umask applies).
DownloadResult DownloadToFile(const DownloadParam& p, const config::Config& cfg,
                              std::source_location where = std::source_location::current());

// For the interrupt handler of a command that ends the process: removes the
// temporary file of every download in progress; from then on no download
// creates one (they fail at Open). Safe from any thread.
void AbandonDownloads();

}  // namespace transfer
