#include "download/name_map.h"

namespace transfer {

std::string DropEmptyElements(std::string_view rel, platform::PathStyle style) {
  auto is_sep = [style](char c) { return c == '/' || (style == platform::PathStyle::kWindows && c == '\\'); };
  std::string out;
  out.reserve(rel.size());
  for (char c : rel) {
    if (is_sep(c) && (out.empty() || is_sep(out.back()))) continue;
    out.push_back(c);
  }
  // A name of separators alone keeps one: it still names no file.
  if (out.empty() && !rel.empty()) out.push_back(rel.front());
  return out;
}

}  // namespace transfer
