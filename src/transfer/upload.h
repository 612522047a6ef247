// Single-request upload: one local file sent as one archive in one PUT
// through the storage proxy, with retries, and the outcome record shared by
// every upload kind.
//
//   transfer::putParam p;
//   p.Vault = "photos"; p.Archive = "2019/a.jpg"; p.FilePath = "/data/a.jpg";
//   p.Cfg = &cfg;
//   transfer::putWithRetry(p, nullptr, nullptr);   // logs a final failure itself
//
// Thread safety: put and putWithRetry keep no shared state of their own (the
// console width of the progress bar aside) and may run on many threads at
// once, each with its own parameters. Two uploads of the same archive, in one
// process or in two, exclude each other through the archive lock.
#pragma once

#include <cstdint>
#include <string>

#include "cli/config.h"
#include "service/client.h"
#include "util/chan.h"
#include "util/error.h"

namespace transfer {

// The outcome of one file's upload (single or multipart).
struct uploadRet {
  std::string Vault;
  std::string Archive;
  std::string FilePath;
  util::Error Err;        // empty on success
  std::string SessionId;  // "X-SessionId" of the failing reply, when the service answered
};

// What one single-request upload needs.
struct putParam {
  std::string Vault;
  std::string Archive;
  std::string FilePath;
  int64_t LimitSpeed = 0;       // bytes per second; 0 or less: no bound
  bool ShowProcessBar = false;  // draw the progress bar on standard output
  const cli::Config* Cfg = nullptr;  // keys, proxy_host, port, indicated_host; must outlive the call
  // How long the request may make no progress (nothing sent while sending,
  // no reply headers once the file is sent, no reply bytes) before it fails
  // as a transport failure, which is retried.
  service::Duration StallTimeout = service::READ_TIMEOUT;
};

// Status numbers beside the outcome.
inline constexpr int kStatusTransport = 600;  // transport failure or busy archive lock

// One attempt. Fills Vault, Archive and FilePath of the result first, then:
//   - takes the archive lock (busy: status 600, the lock's error, and
//     "another process is uploading this archive, we have to exit" logged);
//   - opens the file and streams it as the body of
//     PUT http://<proxy address>:<port>/<escaped archive> with Host = the
//     vault host name, "Authorization: Quorix <pub>:<sig>" signed over PUT,
//     the MIME type of the file and "/" + vault + "/" + archive,
//     "Content-Type" when a type is known, the file size as content length
//     and no User-Agent of ours; through a fresh time-out client (5 s to
//     connect, StallTimeout for a stalled write, for the reply headers
//     after the last byte and for a stalled read);
//   - a 200 logs "Put [ <path> ] success" at info level; any other status
//     sets SessionId from "X-SessionId" and Err from the reply envelope's
//     ErrMsg (or from the decoding error).
// `status`: the HTTP status, 600 for a transport failure or a busy lock, 0
// for a failure before anything was sent (file, host name, resolution,
// malformed request). The lock is released on every way out.
uploadRet put(const putParam& param, int& status);

// Up to three attempts of put, the next only after a status of 500..599 or
// 600. Then, with `results`, hands the last outcome to it (waiting until it
// is taken); without, logs a failure as
// "put [<path>] failed err=<text> sessionid=<id>". Then, with `tokens`, puts
// one token (1) into it. Always returns no error.
util::Error putWithRetry(const putParam& param, util::Chan<uploadRet>* results, util::Chan<int>* tokens);

}  // namespace transfer
