// Folder-tree operations and canonical paths for both platforms, through
// std::filesystem on the platform's own spelling of a name (FsPath).
#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "platform/reason.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::string LowerReason(const std::error_code& ec) { return ReasonText(ec.message()); }

// The name a call that acts on the files takes: in its long form where it
// is longer than the system's short limit.
fs::path CallPath(const std::string& path) { return FsPath(LongPathForm(path, NativePathStyle())); }

}  // namespace

util::Error Rename(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(CallPath(from), CallPath(to), ec);
  if (ec) return util::Error("rename " + from + " " + to + ": " + ec.message());
  return {};
}

util::Error HardLink(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_hard_link(CallPath(from), CallPath(to), ec);
  if (ec) return util::Error("link " + from + " " + to + ": " + LowerReason(ec));
  return {};
}

util::Error RemoveTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(CallPath(dir), ec);
  if (ec) return util::Error("remove " + dir + ": " + ec.message());
  return {};
}

util::Error CanonicalPath(std::string_view op, const std::string& path, std::string& out) {
  std::error_code ec;
  const fs::path real = fs::canonical(FsPath(path), ec);
  if (ec) return util::Error(std::string(op) + " " + path + ": " + LowerReason(ec));
  out = FsString(real);
  return {};
}

util::Error CanonicalParent(const std::string& path, std::string& out) {
  fs::path parent = FsPath(path).parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  const fs::path real = fs::canonical(parent, ec);
  if (ec) return util::Error("lstat " + FsString(parent) + ": " + LowerReason(ec));
  out = FsString(real);
  return {};
}

bool PathIsWithin(const std::string& base_text, const std::string& p_text) {
  const fs::path base = FsPath(base_text);
  const fs::path p = FsPath(p_text);
  auto b = base.begin();
  auto q = p.begin();
  for (; b != base.end(); ++b, ++q) {
    if (b->empty()) continue;  // a trailing separator
    if (q == p.end() || *b != *q) return false;
  }
  return true;
}

}  // namespace platform
