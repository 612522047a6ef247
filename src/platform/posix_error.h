// Error texts of system calls on POSIX systems, shared by the platform's
// POSIX units only (never included outside src/platform/).
#pragma once

#include <string>
#include <string_view>

#include "platform/reason.h"
#include "util/error.h"

namespace platform::posix {

// The system's reason with a lower-case first letter, matching the way the
// rest of the program's messages read ("no such file or directory").
inline std::string Reason(int errnum) { return ErrnoReason(errnum); }

// "<op> <path>: <reason>", the form of every file-system error.
inline util::Error OsError(std::string_view op, const std::string& path, int errnum) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += Reason(errnum);
  return util::Error(std::move(msg));
}

}  // namespace platform::posix
