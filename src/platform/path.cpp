// Lexical path handling for both path styles. Kept free of system calls so
// that the Windows rules can be exercised on any build host.

#include <string>
#include <string_view>

#include "platform/fs.h"
#include "platform/platform.h"

namespace platform {
namespace {

bool IsSep(char c, PathStyle style) { return c == '/' || (style == PathStyle::kWindows && c == '\\'); }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the leading volume name: "C:" or "\\host\share" on Windows, none
// on POSIX.
size_t VolumeNameLen(std::string_view p, PathStyle style) {
  if (style != PathStyle::kWindows || p.size() < 2) return 0;
  if (p[1] == ':' && IsLetter(p[0])) return 2;
  const size_t l = p.size();
  if (l >= 5 && IsSep(p[0], style) && IsSep(p[1], style) && !IsSep(p[2], style) && p[2] != '.') {
    // "\\host\share": the server name, one separator, then the share name.
    for (size_t n = 3; n < l - 1; n++) {
      if (IsSep(p[n], style)) {
        n++;
        if (!IsSep(p[n], style)) {
          if (p[n] == '.') break;
          for (; n < l; n++) {
            if (IsSep(p[n], style)) break;
          }
          return n;
        }
        break;
      }
    }
  }
  return 0;
}

char SepOf(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }

std::string FromSlash(std::string s, PathStyle style) {
  if (style == PathStyle::kWindows) {
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
  }
  return s;
}

}  // namespace

PathStyle NativePathStyle() { return PathSeparator() == '\\' ? PathStyle::kWindows : PathStyle::kPosix; }

std::string CleanPath(std::string_view original, PathStyle style) {
  const size_t vol_len = VolumeNameLen(original, style);
  const std::string_view vol = original.substr(0, vol_len);
  const std::string_view path = original.substr(vol_len);
  if (path.empty()) {
    // A UNC volume alone stays as it is; "C:" becomes "C:.".
    if (vol_len > 1 && IsSep(original[0], style) && IsSep(original[1], style)) {
      return FromSlash(std::string(original), style);
    }
    return std::string(original) + ".";
  }
  const char sep = SepOf(style);
  const bool rooted = IsSep(path[0], style);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." may no longer back up
  if (rooted) {
    out.push_back(sep);
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (IsSep(path[r], style)) {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || IsSep(path[r + 1], style))) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSep(path[r + 2], style))) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up over the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && !IsSep(out[w], style)) w--;
        out.resize(w);
      } else if (!rooted) {
        // Nothing to back up over in a relative path: keep the "..".
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !IsSep(path[r], style); r++) out.push_back(path[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  return FromSlash(std::string(vol) + out, style);
}

std::string CleanPath(std::string_view path) { return CleanPath(path, NativePathStyle()); }

bool IsAbsPath(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix) return !path.empty() && path[0] == '/';
  const size_t vol = VolumeNameLen(path, style);
  if (vol == 0) return false;
  // A UNC volume is absolute by itself; a drive letter needs a separator after it.
  if (vol > 2 || !(path[1] == ':')) return true;
  return path.size() > 2 && IsSep(path[2], style);
}

bool IsAbsPath(std::string_view path) { return IsAbsPath(path, NativePathStyle()); }

bool IsCwdRelative(std::string_view path, PathStyle style) {
  if (path.empty()) return true;
  if (IsSep(path[0], style)) return false;
  return VolumeNameLen(path, style) == 0;
}

bool IsCwdRelative(std::string_view path) { return IsCwdRelative(path, NativePathStyle()); }

std::string JoinPath(std::initializer_list<std::string_view> elems, PathStyle style) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back(SepOf(style));
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined, style);
}

std::string JoinPath(std::initializer_list<std::string_view> elems) { return JoinPath(elems, NativePathStyle()); }

std::string DirName(std::string_view path, PathStyle style) {
  const size_t vol_len = VolumeNameLen(path, style);
  size_t i = path.size();
  while (i > vol_len && !IsSep(path[i - 1], style)) i--;
  std::string dir = CleanPath(path.substr(vol_len, i - vol_len), style);
  if (dir == "." && vol_len > 2) return FromSlash(std::string(path.substr(0, vol_len)), style);
  return FromSlash(std::string(path.substr(0, vol_len)), style) + dir;
}

std::string DirName(std::string_view path) { return DirName(path, NativePathStyle()); }

std::string BaseName(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  while (path.size() > 1 && IsSep(path.back(), style)) path.remove_suffix(1);
  path.remove_prefix(VolumeNameLen(path, style));
  size_t i = path.size();
  while (i > 0 && !IsSep(path[i - 1], style)) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, SepOf(style));
  return std::string(path);
}

std::string BaseName(std::string_view path) { return BaseName(path, NativePathStyle()); }

namespace {

// The UTF-16 units that the UTF-8 `text` takes: one per sequence, two for
// the four-byte ones (outside the Basic Multilingual Plane).
size_t Utf16Length(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;
  }
  return n;
}

}  // namespace

std::string LongPathForm(std::string_view path, PathStyle style) {
  if (style != PathStyle::kWindows || Utf16Length(path) <= kShortPathLimit) return std::string(path);
  // "\\?\..." and "\\.\..." (either slash) name devices or are already long.
  if (path.size() >= 4 && IsSep(path[0], style) && IsSep(path[1], style) && (path[2] == '?' || path[2] == '.') &&
      IsSep(path[3], style)) {
    return std::string(path);
  }
  if (!IsAbsPath(path, style)) return std::string(path);
  const std::string clean = CleanPath(path, style);
  if (clean[1] == ':') return "\\\\?\\" + clean;
  return "\\\\?\\UNC" + clean.substr(1);  // "\\host\share..." keeps one of its two separators
}

}  // namespace platform
