// Canonical local paths on Windows: full path, one separator, one drive
// letter case, each existing element as the file system stores it.

#include <string>
#include <string_view>

#include "platform/canonical_path.h"
#include "platform/windows_error.h"

namespace platform {
namespace {

using win::Narrow;
using win::Wide;

// `canonical` (absolute, cleaned) with each element that exists spelt as the
// directory holding it lists it. Stops at the first element that is not
// there (or that the listing would read as a pattern); the rest stays.
std::string StoredSpelling(const std::string& canonical) {
  // The volume ("C:\" or "\\host\share\") is kept as it is.
  size_t start = 0;
  if (canonical.size() >= 3 && canonical[1] == ':') {
    start = 3;
  } else if (canonical.rfind("\\\\", 0) == 0) {
    const size_t host_end = canonical.find('\\', 2);
    if (host_end == std::string::npos) return canonical;
    const size_t share_end = canonical.find('\\', host_end + 1);
    if (share_end == std::string::npos) return canonical;
    start = share_end + 1;
  } else {
    return canonical;
  }
  std::string out = canonical.substr(0, start);
  size_t pos = start;
  while (pos < canonical.size()) {
    size_t end = canonical.find('\\', pos);
    if (end == std::string::npos) end = canonical.size();
    const std::string element = canonical.substr(pos, end - pos);
    if (element.find_first_of("*?") != std::string::npos) return out + canonical.substr(pos);
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW(Wide(out + element).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return out + canonical.substr(pos);
    FindClose(h);
    const std::string stored = Narrow(fd.cFileName);
    // Only a spelling that names the same element replaces it (a listing
    // matches short 8.3 names too; the long name is the one to keep).
    out += stored.empty() ? element : stored;
    if (end < canonical.size()) out.push_back('\\');
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string UpperCaseLetters(std::string_view text) {
  if (text.empty()) return std::string();
  const std::wstring w = Wide(std::string(text));
  std::wstring up(w.size(), L'\0');
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.data(), static_cast<int>(w.size()), up.data(),
                              static_cast<int>(up.size()), nullptr, nullptr, 0);
  if (n <= 0) return std::string(text);
  up.resize(static_cast<size_t>(n));
  return Narrow(up);
}

util::Error LocalCanonicalForm(const std::string& path, std::string& out, bool keep_trailing) {
  // The text form first: it drops "\\?\", which the system's full-path
  // rules would keep as it is.
  const std::string plain = CanonicalForm(path, PathStyle::kWindows, keep_trailing);
  const bool trailing = !plain.empty() && plain.back() == '\\';
  std::string abs;
  if (util::Error err = AbsolutePath(plain, abs)) return err;
  out = CanonicalForm(StoredSpelling(CanonicalForm(abs, PathStyle::kWindows)), PathStyle::kWindows);
  if (keep_trailing && trailing && out.back() != '\\') out.push_back('\\');
  return {};
}

}  // namespace platform
