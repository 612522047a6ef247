/*
 * Turns C library error numbers into message text; ClearCReason zeroes errno beforehand so that
 * LastCReason, which reads 0 as EIO, picks up no stale value.
 */
#include "platform/reason.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace platform {

std::string ReasonText(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string ErrnoReason(int errnum) { return ReasonText(std::strerror(errnum)); }

std::string LastCReason() { return ErrnoReason(errno != 0 ? errno : EIO); }

void ClearCReason() { errno = 0; }

}  // namespace platform
