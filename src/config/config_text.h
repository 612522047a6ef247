// The text of a configuration file as editors and shells save it: the JSON
// reader takes UTF-8, while Windows tools often write UTF-16 (PowerShell 5.1's
// "> file", Notepad's "Unicode") or UTF-8 with a byte-order mark.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace config {

// The UTF-8 text of the file bytes `raw`: UTF-16 LE or BE with its byte-order
// mark converted, UTF-8 with its byte-order mark less the mark, anything
// else as it stands (FirstNonUtf8 then tells whether it is UTF-8). Fails
// with "UTF-16 text ..." when the UTF-16 text is cut in the middle of a
// character or holds half of a surrogate pair.
// Thread safety: a pure function.
util::Error ConfigText(std::string_view raw, std::string& out);

// The offset of the first byte of `text` that is not part of well-formed
// UTF-8 (an overlong form, a surrogate, a value above U+10FFFF, a sequence
// cut short) or is a NUL byte, which UTF-16 without a byte-order mark
// shows; npos when the whole text is UTF-8.
// Thread safety: a pure function.
size_t FirstNonUtf8(std::string_view text);

}  // namespace config
