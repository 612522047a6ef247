// Parsing of the mime.types format, shared by every platform that reads it.

#include "platform/mime.h"

#include <string>
#include <utility>

#include "platform/fs.h"
#include "util/strings.h"

namespace platform {

// Walks the text line by line and each line field by field, using views into `text` and copying
// only what the table stores: "image/jpeg jpeg JPG" yields ".jpeg" and ".jpg", both mapped to
// "image/jpeg".
MimeTypeTable ParseMimeTypes(std::string_view text) {
  MimeTypeTable table;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;

    // Split into fields at blanks, stopping at a comment.
    std::string_view type;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
      // A "#" starts a comment only at the beginning of a field; inside one, as in "a#b", it stays
      // part of it.
      if (i >= line.size() || line[i] == '#') break;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') j++;
      std::string_view field = line.substr(i, j - i);
      i = j;
      if (type.empty()) {
        type = field;
      } else {
        std::string ext(1, '.');
        ext += util::LowerAscii(field);
        table[std::move(ext)] = std::string(type);
      }
    }
  }
  return table;
}

MimeTypeTable LoadMimeTypesFile(const std::string& path) {
  File f;
  if (File::Open(path, f)) return {};
  std::string text;
  char buf[65536];
  for (;;) {
    size_t got = 0;
    // A read error ends the loop just as end of file does, so the text gathered before it is still
    // parsed.
    if (f.Read(buf, sizeof buf, got) || got == 0) break;
    text.append(buf, got);
  }
  return ParseMimeTypes(text);
}

}  // namespace platform
