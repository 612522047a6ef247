// Error values: the one error type of the program.
//
// Operations report failure by returning an Error (a message text; empty means
// success) and, where a caller decides on retries, a status number beside it
// (see Status). Nothing is thrown across module boundaries.
#pragma once

#include <string>
#include <utility>

namespace util {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}
  Error(const char* message) : Error(std::string(message)) {}

  // True when this value carries a failure.
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }

  // The failure's text, as shown to the user ("" on success).
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  bool failed_ = false;
};

// An error with the status number the retry rules look at: an HTTP status when
// the service answered, 600 for a transport failure, -1 or 0 for a failure
// before any request was sent.
struct Status {
  int code = 0;
  Error err;
};

}  // namespace util
