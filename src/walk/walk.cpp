#include "walk/walk.h"

#include <algorithm>
#include <vector>

#include "platform/fs.h"
#include "platform/platform.h"
#include "util/escape.h"
#include "util/report.h"

namespace transfer {

// ---------------------------------------------------------------- file system

util::Error StatPath(const std::string& path, bool follow, FileInfo& out) { return platform::Stat(path, follow, out); }

util::Error RefuseSpecialFile(const std::string& path) {
  FileInfo info;
  if (StatPath(path, true, info) || info.kind != FileInfo::Kind::kOther) return {};
  return util::Error("open " + path + ": not a regular file");
}

util::Error AbsPath(const std::string& path, std::string& out) { return platform::AbsolutePath(path, out); }

// ---------------------------------------------------------------- walk

namespace {

class Walker {
 public:
  Walker(bool followsym, const WalkFileFn& on_file, const WalkFailFn& on_fail, util::Reporter& report)
      : followsym_(followsym), on_file_(on_file), on_fail_(on_fail), report_(report) {}

  // Walks `root`; each entry that fails is reported and the walk goes on.
  void Run(const std::string& root) {
    FileInfo info;
    util::Error err = StatPath(root, false, info);
    bool pushed = false;
    if (!err && info.IsDir()) {
      std::string real;
      if (!platform::CanonicalPath("lstat", root, real)) {
        active_.push_back(std::move(real));
        pushed = true;
      }
    }
    (void)(err ? Visit(root, info, err) : WalkEntry(root, info));
    if (pushed) active_.pop_back();
  }

  // True when `on_file` stopped the walk (or a nested one) with kInterrupted.
  bool Stopped() const { return stopped_; }

 private:
  // Only an interruption comes back from here: every other failure is
  // reported where it happens, and the walk goes on with the next entry.
  util::Error WalkEntry(const std::string& path, const FileInfo& info) {
    if (!info.IsDir()) return Visit(path, info, {});
    std::vector<platform::DirEntry> entries;
    const util::Error read_err = ReadDirSorted(path, entries);
    const util::Error err = Visit(path, info, read_err);
    if (read_err || err) return err;  // a folder that cannot be listed: nothing below it
    for (const platform::DirEntry& entry : entries) {
      const std::string child = platform::JoinPath({path, entry.name});
      FileInfo child_info;
      if (entry.kind_known) {
        // The listing told the kind: no status look-up per entry.
        child_info.kind = entry.kind;
      } else if (util::Error lerr = StatPath(child, false, child_info)) {
        if (util::Error e = Visit(child, child_info, lerr)) return e;
        continue;
      }
      if (util::Error e = WalkEntry(child, child_info)) return e;
    }
    return {};
  }

  // The per-entry step: an error given is reported; links are skipped or
  // followed; folders yield nothing; regular files are listed; anything
  // else is skipped with a warning.
  util::Error Visit(const std::string& path, const FileInfo& info, const util::Error& err) {
    if (err) return Fail(path, err);
    if (info.IsSymlink()) return followsym_ ? FollowLink(path) : util::Error();
    if (info.IsDir()) return {};
    if (info.kind != FileInfo::Kind::kRegular) return Skip(path);
    return Send(path);
  }

  util::Error Skip(const std::string& path) {
    report_.Warnf("skipped [%s]: not a regular file", util::EscapeControl(path));
    return {};
  }

  util::Error FollowLink(const std::string& path) {
    std::string real_path;
    if (util::Error err = platform::CanonicalPath("lstat", path, real_path)) return Fail(path, err);
    FileInfo info;
    if (util::Error err = StatPath(real_path, true, info)) return Fail(path, err);
    if (info.kind == FileInfo::Kind::kOther) return Skip(path);
    if (!info.IsDir()) return Send(real_path);

    // A link back into a folder that is being walked would be walked again
    // and again without end.
    std::string parent;
    bool loops = !platform::CanonicalParent(path, parent) && platform::PathIsWithin(real_path, parent);
    for (const std::string& a : active_) loops = loops || platform::PathIsWithin(real_path, a);
    if (loops) {
      report_.Errorf("symlink [%s] leads back to [%s], not followed", util::EscapeControl(path),
                     util::EscapeControl(real_path));
      return {};
    }
    Walker nested(followsym_, on_file_, on_fail_, report_);
    nested.active_ = active_;
    nested.Run(real_path);
    if (nested.stopped_) {
      stopped_ = true;
      return util::Error::Interrupted("walk stopped");
    }
    return {};
  }

  util::Error Send(const std::string& path) {
    std::string abs;
    if (util::Error err = Absolute(path, abs)) return Fail(path, err);
    util::Error err = on_file_(abs);
    if (err && err.Kind() == util::ErrorKind::kInterrupted) {
      stopped_ = true;
      return err;
    }
    if (err) return Fail(path, err);
    return {};
  }

  // AbsPath with the working directory read once per walk: every file of a
  // relative root is relative, and reading it per file costs a system call
  // each.
  util::Error Absolute(const std::string& path, std::string& out) {
    if (!platform::IsCwdRelative(path)) return AbsPath(path, out);
    if (cwd_.empty()) {
      if (util::Error err = platform::CurrentDir(cwd_)) return util::Error("getwd " + path + err.Message().substr(5));
    }
    out = platform::JoinPath({cwd_, path});
    return {};
  }

  // Reports the entry that cannot be read or reached; the walk goes on
  // without it (so a file that cannot be read does not keep every file
  // after it from being listed).
  util::Error Fail(const std::string& path, const util::Error& err) {
    if (!stopped_) on_fail_(path, err);
    return {};
  }

  static util::Error ReadDirSorted(const std::string& dir, std::vector<platform::DirEntry>& entries) {
    if (util::Error err = platform::ReadDir(dir, entries)) return err;
    std::sort(entries.begin(), entries.end(),
              [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
    return {};
  }

  const bool followsym_;
  const WalkFileFn& on_file_;
  const WalkFailFn& on_fail_;
  util::Reporter& report_;
  std::vector<std::string> active_;  // canonical folders whose walk is under way
  std::string cwd_;                  // the working directory, once a relative path needed it
  bool stopped_ = false;
};

}  // namespace

bool WalkFiles(const std::string& root, bool followsym, const WalkFileFn& on_file, const WalkFailFn& on_fail,
               util::Reporter& report) {
  Walker w(followsym, on_file, on_fail, report);
  w.Run(root);
  return !w.Stopped();
}

int64_t WalkDir(const std::string& root, bool followsym, util::Chan<std::string>& files, util::Reporter& report) {
  int64_t failures = 0;
  WalkFiles(
      root, followsym,
      [&files](const std::string& path) {
        return files.Send(path) ? util::Error() : util::Error::Interrupted("file list closed");
      },
      [&failures, &report](const std::string& path, const util::Error& err) {
        report.Errorf("cannot read [%s]: %s", util::EscapeControl(path), util::EscapeControl(err.Message()));
        ++failures;
      },
      report);
  files.Close();
  report.Debug("close channel");
  return failures;
}

}  // namespace transfer
