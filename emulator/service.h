// The emulated service: shared state and the two request handlers.
//
// HandleGateway answers API-gateway requests (vault management), and
// HandleProxy answers storage-proxy requests (archives). Both run on the
// connection threads at the same time; everything they share in Context is
// thread safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.h"
#include "faults.h"
#include "http.h"
#include "options.h"
#include "store.h"
#include "tls.h"

namespace emu {

// RetCode values of failure envelopes. 0 means success.
enum RetCode : int {
  kRetBadRequest = 40000,
  kRetAuth = 40300,
  kRetNotOwner = 40301,
  kRetNotActivated = 40302,
  kRetNoVault = 40400,
  kRetNoArchive = 40401,
  kRetNoUpload = 40402,
  kRetMethod = 40500,
  kRetConflict = 40900,
  kRetNotEmpty = 40901,
  kRetExists = 40902,
  kRetLength = 41100,
  kRetTooLarge = 41300,
  kRetRange = 41600,
  kRetInternal = 50000,
};

// One request as the control endpoint shows it (see RequestLog::All for
// its JSON form).
struct RequestRecord {
  int64_t seq = 0;
  std::string listener;
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::string host;
  HeaderList headers;  // as received: lower-case names, in order
  int64_t body_size = 0;
  int status = 0;
  bool done = false;
  std::string vault;
  std::string archive;
  bool tls = false;
  std::string sni;
  uint64_t connection = 0;
};

// The latest requests seen, for the control endpoint: a ring of at most
// `capacity` records (the oldest go first), so a long session holds it at a
// fixed size. Thread safe.
class RequestLog {
 public:
  static constexpr size_t kDefaultCapacity = 10000;
  explicit RequestLog(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Appends a record and returns its sequence number (1, 2, ... for the
  // process's life; a cleared or dropped record's number is not reused).
  int64_t Add(RequestRecord record);
  // Marks record `seq` as being replied to: its reply has begun to go out,
  // so the client may already hold it while its status is not recorded yet.
  void Replying(int64_t seq);
  // Updates fields of record `seq` if it is still held, and ends its reply.
  void Update(int64_t seq, int status, int64_t body_size);
  // Every record, as a JSON array of objects (the fields of RequestRecord;
  // "headers" an object of names, a repeated header's values joined with
  // ", "). Waits (at most kReplyWait) for the replies under way to be
  // recorded, so a reader that got its reply finds its status logged.
  nlohmann::json All() const;
  void Clear();
  // The number of the latest record added (0 before the first).
  int64_t LastSeq() const;

 private:
  const size_t capacity_;
  static constexpr std::chrono::seconds kReplyWait{5};
  mutable std::mutex mu_;
  mutable std::condition_variable replied_;  // signalled when `replying_` shrinks
  std::set<int64_t> replying_;               // protected by mu_: replies under way
  std::deque<RequestRecord> records_;        // protected by mu_, ascending seq
  int64_t next_seq_ = 1;                     // protected by mu_
};

struct Context {
  Options opts;
  Accounts accounts;
  Store store;
  FaultSet faults;
  RequestLog log;
  Stopper stopper;
  SocketRegistry sockets;
  // The listeners' TLS context (--tls-cert, --tls-key); null: plain HTTP.
  std::unique_ptr<TlsContext> tls;

  Context(Options o, const std::vector<Account>& a) : opts(std::move(o)), accounts(a) {}
};

// Names a storage-proxy request addresses: the vault from the first label of
// the Host header (port removed, lower-cased) and the decoded archive name.
// `ok` is false when the path holds a malformed escape.
struct ProxyTarget {
  std::string vault;
  std::string decoded_path;
  std::string archive;
  bool ok = true;
};
ProxyTarget ParseProxyTarget(const Request& req);

// The storage proxy's failure envelope.
std::string ProxyEnvelope(int retcode, const std::string& message, const std::string& session_id);
// The gateway's envelope.
std::string GatewayEnvelope(int retcode, const std::string& message, const std::string& session_id);

// JSON text that never throws on names that are not valid UTF-8 (such bytes
// become U+FFFD, as the service's own encoder does).
std::string JsonText(const nlohmann::json& j);

// One byte range of a "Range" header resolved against an archive of `size`
// bytes (the last position clamped to the end), or why it cannot be served
// (answered with 416): a malformed header, several ranges, or a range that
// starts past the end.
struct RangeSpec {
  int64_t first = 0;
  int64_t last = 0;
  std::string error;
};
RangeSpec ParseRange(const std::string& header, int64_t size);

void HandleGateway(Context& ctx, Exchange& ex);
void HandleProxy(Context& ctx, Exchange& ex);

// The message of the 403 (kRetNotOwner) that refuses a request on another
// account's vault `name`.
std::string NotOwnerMessage(const std::string& name);

// Checks a vault name: 1 to 63 lower-case letters, digits and "-", neither
// first nor last a "-" (it is a host-name label). Returns "" or the reason.
std::string CheckVaultName(const std::string& name);

}  // namespace emu
