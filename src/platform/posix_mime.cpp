// The system MIME table on POSIX systems: /etc/mime.types.

#include "platform/mime.h"
#include "util/strings.h"

namespace platform {

std::string SystemMimeType(std::string_view ext) {
  // Read once; a function-local static is initialised thread-safely.
  static const MimeTypeTable table = LoadMimeTypesFile("/etc/mime.types");
  auto it = table.find(util::LowerAscii(ext));
  return it == table.end() ? std::string() : it->second;
}

}  // namespace platform
