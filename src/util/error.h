// Error values: the one error type of the program.
//
// Operations report failure by returning an Error: a kind beside the message text (an empty,
// default-constructed Error means success). Callers decide on retries by the kind; the status
// numbers that log lines print (an HTTP status, 600 for a transport failure or a busy lock, -1 or
// 0 for a local failure) are derived from it where they are printed. Nothing is thrown across
// module boundaries.
#pragma once

#include <string>
#include <utility>

namespace util {

enum class ErrorKind {
  kNone,          // success
  kLocal,         // on this machine, before or beside any request: options, files, signing
  kBusy,          // a lock held by another process
  kTransport,     // no HTTP reply: connect, send, receive or time-out failure
  kHttp,          // the service answered with a status that the operation does not accept
  kInvalidReply,  // the service answered with an accepted status but an unusable reply
  kInterrupted,   // the user interrupted the run
};

// The status number printed for a transport failure or a busy lock.
inline constexpr int kStatusTransport = 600;

// [[nodiscard]]: a failure that nobody looks at is a failure nobody reports. Where dropping one is
// right, the call says so with (void) and a comment on why.
class [[nodiscard]] Error {
 public:
  Error() = default;
  // A local failure with this text.
  explicit Error(std::string message) : Error(ErrorKind::kLocal, std::move(message)) {}
  explicit Error(const char* message) : Error(std::string(message)) {}
  Error(ErrorKind kind, std::string message, int http_status = 0)
      : message_(std::move(message)), kind_(kind), http_status_(http_status) {}

  static Error Local(std::string m) { return Error(ErrorKind::kLocal, std::move(m)); }
  static Error Busy(std::string m) { return Error(ErrorKind::kBusy, std::move(m)); }
  static Error Transport(std::string m) { return Error(ErrorKind::kTransport, std::move(m)); }
  static Error Http(int status, std::string m) { return Error(ErrorKind::kHttp, std::move(m), status); }
  static Error InvalidReply(std::string m) { return Error(ErrorKind::kInvalidReply, std::move(m)); }
  static Error Interrupted(std::string m) { return Error(ErrorKind::kInterrupted, std::move(m)); }

  // True when this value carries a failure.
  explicit operator bool() const { return kind_ != ErrorKind::kNone; }
  bool Ok() const { return kind_ == ErrorKind::kNone; }

  ErrorKind Kind() const { return kind_; }
  // The service's HTTP status for kHttp; 0 otherwise.
  int HttpStatus() const { return http_status_; }

  // The status number a log line prints for this outcome: the HTTP status for kHttp, 600 for a
  // transport failure or a busy lock, `local_status` for every other failure (-1 or 0, as the
  // operation states), 0 on success.
  int Status(int local_status = -1) const {
    switch (kind_) {
      case ErrorKind::kNone: return 0;
      case ErrorKind::kHttp: return http_status_;
      case ErrorKind::kTransport:
      case ErrorKind::kBusy: return kStatusTransport;
      default: return local_status;
    }
  }

  // True for a failure that another attempt may not meet: a transport failure or a 5xx reply.
  // `with_timeout` adds 408 (the multipart and ranged transfers retry it).
  bool Transient(bool with_timeout = false) const {
    if (kind_ == ErrorKind::kTransport) return true;
    if (kind_ != ErrorKind::kHttp) return false;
    return (http_status_ >= 500 && http_status_ <= 599) || (with_timeout && http_status_ == 408);
  }

  // The failure's text, as shown to the user ("" on success).
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
  int http_status_ = 0;
};

}  // namespace util
