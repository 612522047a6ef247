// Canonical local paths on POSIX: a path is its bytes as given.

#include <string>
#include <string_view>

#include "platform/canonical_path.h"

namespace platform {

std::string UpperCaseLetters(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

util::Error LocalCanonicalForm(const std::string& path, std::string& out, bool /*keep_trailing*/) {
  out = path;
  return {};
}

}  // namespace platform
