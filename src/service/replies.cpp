#include "service/replies.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "util/escape.h"
#include "util/format.h"

namespace service {

std::string ArchiveInfo::String() const {
  return util::Sprintf(
      "{\n\tVaultName:    %s\n\tKey:          %s\n\tHash:         %s\n\tMimeType:     %s\n"
      "\tSize:         %d\n\tCreated:      %d\n\tModified:     %d\n}\n",
      util::EscapeControl(vault_name), util::EscapeControl(archive_name), util::EscapeControl(hash),
      util::EscapeControl(mime_type), size, create_time, modify_time);
}

std::string VaultInfo::String() const {
  return util::Sprintf("{\n\tVaultName:  %s\n\tVaultId:    %s\n\tCreated:     %d\n\tModified:    %d\n",
                       util::EscapeControl(vault_name), util::EscapeControl(vault_id), create_time, modify_time);
}

std::string FormatArchiveList(std::string_view format, const ArchiveInfo& info) {
  if (format.empty()) return "";
  // The values come from the service: a name cannot break the line.
  const std::array<std::string, std::size(kFormatMarker)> values = {
      util::EscapeControl(info.vault_name), util::EscapeControl(info.archive_name), std::to_string(info.size),
      util::EscapeControl(info.mime_type),  util::EscapeControl(info.hash),         std::to_string(info.create_time),
      std::to_string(info.modify_time),
  };
  // Every placeholder is found in the template as given and the values are
  // spliced in one pass, so a value that happens to hold "{key}" (an
  // archive named so) is printed as it is, never replaced in turn.
  struct Hit {
    size_t pos;
    size_t len;
    const std::string* value;
  };
  std::vector<Hit> hits;
  for (size_t i = 0; i < values.size(); ++i) {
    std::string_view marker = kFormatMarker[i];
    size_t pos = format.find(marker);
    if (pos != std::string_view::npos) hits.push_back({pos, marker.size(), &values[i]});
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.pos < b.pos; });
  std::string out;
  size_t at = 0;
  for (const Hit& h : hits) {
    out.append(format.substr(at, h.pos - at));
    out.append(*h.value);
    at = h.pos + h.len;
  }
  out.append(format.substr(at));
  return out;
}

void CopyBodyToStdout(const std::string& body) {
  if (body.empty()) return;
  const bool line_end = body.back() == '\n';
  std::string out = util::EscapeControl(std::string_view(body).substr(0, body.size() - (line_end ? 1 : 0)));
  if (line_end) out.push_back('\n');
  platform::WriteAll(platform::StdoutFd(), out);
}

}  // namespace service
