// The platform's own extension-to-MIME-type table, the fallback of the
// program's built-in table.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace platform {

// Extension with its leading dot, in lower case -> MIME type.
using MimeTypeTable = std::unordered_map<std::string, std::string>;

// The MIME type the system registers for `ext` (".jpg"), matched without
// regard to letter case; "" when the system knows none. On POSIX the table is
// /etc/mime.types, read once on first use (absent file: an empty table).
// Thread-safe.
std::string SystemMimeType(std::string_view ext);

// Parses text in the mime.types format: one type per line followed by its
// extensions (without dots), blanks or tabs between fields, "#" starting a
// comment. A later line overrides an earlier one for the same extension.
MimeTypeTable ParseMimeTypes(std::string_view text);

// Reads and parses a mime.types file; an unreadable file gives an empty table.
MimeTypeTable LoadMimeTypesFile(const std::string& path);

}  // namespace platform
