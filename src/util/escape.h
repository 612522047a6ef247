// Escaping of text that did not come from this program (replies of the service, header values,
// archive names in listings, local file names) before it reaches a log line or the terminal.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Returns `text` with every control byte other than tab (0x00-0x08, 0x0a-0x1f and 0x7f) written
// as `\xNN` (two lower-case hex digits), so that a reply cannot start a forged log line or send
// terminal control sequences. All other bytes, UTF-8 sequences included, are kept as they are.
// Thread safety: a pure function.
std::string EscapeControl(std::string_view text);

}  // namespace util
