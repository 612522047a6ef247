// The system's reason texts in the form the program's messages use, shared
// by the platform's units only (never included outside src/platform/).
#pragma once

#include <string>

namespace platform {

// `text` (a system's reason, "No such file or directory") with its first
// letter in lower case, unless the first word is an abbreviation ("RPC ...").
std::string ReasonText(std::string text);

// The reason of the C library's error number `errnum`, through ReasonText.
std::string ErrnoReason(int errnum);

}  // namespace platform
