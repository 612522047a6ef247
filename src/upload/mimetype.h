// MIME type of a file by its name: the program's built-in table first, then
// the platform's own registry of types.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace transfer {

// The built-in table: extension with its leading dot, exactly as stored
// (lower case), -> MIME type. 443 entries. Built on first use (thread-safe);
// the returned map is never changed afterwards.
const std::unordered_map<std::string, std::string>& CompleteMimeTypes();

// The extension of the last path element of `path` from its last "." on, dot
// included; "" when that element has no dot. "/" and "\" both separate
// elements.
std::string PathExtension(std::string_view path);

// The MIME type of `path`: the built-in entry for its extension (matched
// exactly, letter case included), else the platform's type for it (matched
// without regard to case), else "". Thread-safe.
std::string MimeType(std::string_view path);

}  // namespace transfer
