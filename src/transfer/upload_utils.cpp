#include "transfer/upload_utils.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logging/logext.h"
#include "platform/platform.h"
#include "state/locks.h"
#include "util/escape.h"
#include "util/exit_hooks.h"
#include "util/format.h"

namespace transfer {

namespace fs = std::filesystem;

namespace {

std::string Esc(std::string_view s) { return util::EscapeControl(s); }

}  // namespace

// ---------------------------------------------------------------- naming

std::string TransWinSep(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

namespace {

bool IsSep(char c, platform::PathStyle style) {
  return c == '/' || (style == platform::PathStyle::Windows && c == '\\');
}

// Length of the leading volume name of a Windows path: "C:" or "\\host\share".
size_t VolumeLen(std::string_view p, platform::PathStyle style) {
  if (style != platform::PathStyle::Windows) return 0;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  // UNC: two separators, a host, a separator, a share.
  if (p.size() >= 5 && IsSep(p[0], style) && IsSep(p[1], style) && !IsSep(p[2], style) && p[2] != '.') {
    size_t i = 3;
    while (i < p.size() && !IsSep(p[i], style)) ++i;
    if (i + 1 < p.size() && !IsSep(p[i + 1], style)) {
      ++i;
      while (i < p.size() && !IsSep(p[i], style)) ++i;
      return i;
    }
  }
  return 0;
}

}  // namespace

std::string BaseName(std::string_view path, platform::PathStyle style) {
  if (path.empty()) return ".";
  while (path.size() > 1 && IsSep(path.back(), style)) path.remove_suffix(1);
  path.remove_prefix(VolumeLen(path, style));
  size_t i = path.size();
  while (i > 0 && !IsSep(path[i - 1], style)) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, style == platform::PathStyle::Windows ? '\\' : '/');
  return std::string(path);
}

std::string ArchiveName(std::string_view path, const ArchiveNaming& naming, platform::PathStyle style) {
  std::string name(path);
  const std::string& trim = naming.Trimpath;
  auto trim_front = [&trim](std::string& s) {
    if (!trim.empty() && s.compare(0, trim.size(), trim) == 0) s.erase(0, trim.size());
  };
  trim_front(name);
  if (!naming.Prefix.empty()) {
    if (!trim.empty()) {
      trim_front(name);
      name = naming.Prefix + name;
    } else {
      name = naming.Prefix + BaseName(path, style);
    }
  }
  if (naming.TransWinSep) name = TransWinSep(name);
  return name;
}

std::string SyncArchiveName(std::string_view path, const ArchiveNaming& naming, platform::PathStyle style) {
  std::string name(path);
  if (!naming.Prefix.empty()) {
    const std::string& trim = naming.Trimpath;
    if (trim.empty()) {
      name = naming.Prefix + BaseName(path, style);
    } else {
      if (name.compare(0, trim.size(), trim) == 0) name.erase(0, trim.size());
      name = naming.Prefix + name;
    }
  }
  if (naming.TransWinSep) name = TransWinSep(name);
  return name;
}

// ---------------------------------------------------------------- file system

namespace {

// The system's reason with a lower-case first letter, as the program's other
// file-system messages read ("no such file or directory").
std::string Reason(const std::error_code& ec) {
  std::string s = ec.message();
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

util::Error FsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return util::Error(std::string(op) + " " + path + ": " + Reason(ec));
}

// True when `p` is `base` or lies below it (both absolute and canonical).
bool IsWithin(const fs::path& base, const fs::path& p) {
  auto b = base.begin();
  auto q = p.begin();
  for (; b != base.end(); ++b, ++q) {
    if (b->empty()) continue;  // a trailing separator
    if (q == p.end() || *b != *q) return false;
  }
  return true;
}

}  // namespace

util::Error StatPath(const std::string& path, bool follow, FileInfo& out) {
  return platform::Stat(path, follow, out);
}

util::Error RefuseSpecialFile(const std::string& path) {
  FileInfo info;
  if (StatPath(path, true, info) || info.kind != FileInfo::Kind::Other) return {};
  return util::Error("open " + path + ": not a regular file");
}

util::Error AbsPath(const std::string& path, std::string& out) { return platform::AbsolutePath(path, out); }

// ---------------------------------------------------------------- walk

namespace {

class Walker {
 public:
  Walker(bool followsym, const WalkFileFn& onFile, const WalkFailFn& onFail)
      : followsym_(followsym), on_file_(onFile), on_fail_(onFail) {}

  // Walks `root`; a failure is reported and ends this walk (only).
  void Run(const std::string& root) {
    FileInfo info;
    util::Error err = StatPath(root, false, info);
    bool pushed = false;
    if (!err && info.IsDir()) {
      std::error_code ec;
      fs::path real = fs::canonical(platform::FsPath(root), ec);
      if (!ec) {
        active_.push_back(std::move(real));
        pushed = true;
      }
    }
    err = err ? Visit(root, info, err) : WalkEntry(root, info);
    if (pushed) active_.pop_back();
    if (err && !stopped_) on_fail_(failed_at_, err);
  }

  bool stopped() const { return stopped_; }
  // True when a failure ended this walk or a nested one.

 private:
  util::Error WalkEntry(const std::string& path, const FileInfo& info) {
    if (!info.IsDir()) return Visit(path, info, {});
    std::vector<platform::DirEntry> entries;
    const util::Error read_err = ReadDirSorted(path, entries);
    const util::Error err = Visit(path, info, read_err);
    if (read_err || err) return err;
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

  // The per-entry step: an error given ends the walk; links are skipped or
  // followed; folders yield nothing; regular files are listed; anything
  // else is skipped with a warning.
  util::Error Visit(const std::string& path, const FileInfo& info, const util::Error& err) {
    if (err) return Fail(path, err);
    if (info.IsSymlink()) return followsym_ ? FollowLink(path) : util::Error();
    if (info.IsDir()) return {};
    if (info.kind != FileInfo::Kind::Regular) return Skip(path);
    return Send(path);
  }

  static util::Error Skip(const std::string& path) {
    logging::Warnf("skipped [%s]: not a regular file", Esc(path));
    return {};
  }

  util::Error FollowLink(const std::string& path) {
    std::error_code ec;
    fs::path real = fs::canonical(platform::FsPath(path), ec);
    if (ec) return Fail(path, FsError("lstat", path, ec));
    const std::string real_path = platform::FsString(real);
    FileInfo info;
    if (util::Error err = StatPath(real_path, true, info)) return Fail(path, err);
    if (info.kind == FileInfo::Kind::Other) return Skip(path);
    if (!info.IsDir()) return Send(real_path);

    // A link back into a folder that is being walked would be walked again
    // and again without end.
    fs::path parent = platform::FsPath(path).parent_path();
    if (parent.empty()) parent = ".";
    parent = fs::canonical(parent, ec);
    bool loops = !ec && IsWithin(real, parent);
    for (const fs::path& a : active_) loops = loops || IsWithin(real, a);
    if (loops) {
      logging::Errorf("symlink [%s] leads back to [%s], not followed", Esc(path), Esc(real_path));
      return {};
    }
    Walker nested(followsym_, on_file_, on_fail_);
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
    if (err && err.kind() == util::ErrorKind::kInterrupted) {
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
      if (util::Error err = platform::CurrentDir(cwd_)) return util::Error("getwd " + path + err.message().substr(5));
    }
    out = platform::JoinPath({cwd_, path});
    return {};
  }

  util::Error Fail(const std::string& path, util::Error err) {
    failed_at_ = path;
    return err;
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
  std::vector<fs::path> active_;  // canonical folders whose walk is under way
  std::string failed_at_;
  std::string cwd_;  // the working directory, once a relative path needed it
  bool stopped_ = false;
};

}  // namespace

bool WalkFiles(const std::string& root, bool followsym, const WalkFileFn& onFile, const WalkFailFn& onFail) {
  Walker w(followsym, onFile, onFail);
  w.Run(root);
  return !w.stopped();
}

bool walkDir(const std::string& root, bool followsym, util::Chan<std::string>& files) {
  bool complete = true;
  WalkFiles(
      root, followsym,
      [&files](const std::string& path) {
        return files.send(path) ? util::Error() : util::Error::Interrupted("file list closed");
      },
      [&complete](const std::string& path, const util::Error& err) {
        logging::Errorf("walk stopped at [%s]: %s", Esc(path), Esc(err.message()));
        complete = false;
      });
  files.close();
  logging::Debug("close channel");
  return complete;
}

// ---------------------------------------------------------------- pipeline

namespace {

// What the threads of one directory upload share.
struct PipelineState {
  explicit PipelineState(int64_t threads)
      : threads(threads), tokens(static_cast<size_t>(threads)), results(0), finish(0), files(0), jobs(0) {}

  const int64_t threads;
  util::Chan<int> tokens;          // taskLimiter: one per running upload
  util::Chan<uploadRet> results;   // retch
  util::Chan<int> finish;
  util::Chan<std::string> files;   // the walker's file list
  util::Chan<FileJob> jobs;        // hands a named file to an idle worker
  std::atomic<bool> taskFinished{false};
  // Counted by the collector; read once it has ended.
  int64_t uploaded = 0;
  int64_t failed = 0;
};

void Collect(PipelineState& st, const DirPipeline& pipe) {
  for (;;) {
    // Take each result as soon as a worker hands it over; the end test runs
    // on every quiet 100 ms.
    uploadRet r;
    const util::RecvStatus got = st.results.recv_for(std::chrono::milliseconds(100), r);
    if (got == util::RecvStatus::Ok) {
      if (!r.Err) {
        ++st.uploaded;
        logging::Infof(pipe.SuccessFormat, Esc(r.Vault), Esc(r.Archive));
      } else {
        ++st.failed;
        logging::Errorf(pipe.FailureFormat, Esc(r.FilePath), Esc(r.Err.message()), Esc(r.SessionId));
      }
      continue;
    }
    if (got == util::RecvStatus::Closed) return;
    // Tokens come back only after their result was taken, and no upload
    // starts once the flag is set: all tokens back means all reported.
    if (st.taskFinished.load() && static_cast<int64_t>(st.tokens.size()) == st.threads) {
      logging::Debug("task finished");
      st.finish.send(1);
      return;
    }
  }
}

}  // namespace

DirOutcome RunDirPipeline(const DirPipeline& pipe, const FileWorker& worker) {
  PipelineState st(std::max<int64_t>(1, pipe.Threads));
  for (int64_t i = 0; i < st.threads; ++i) st.tokens.send(1);

  bool walk_complete = true;
  std::thread walker([&st, &pipe, &walk_complete] { walk_complete = walkDir(pipe.Dir, pipe.FollowSym, st.files); });
  std::thread collector([&st, &pipe] { Collect(st, pipe); });

  // Workers are started as the uploads need them, never more than there are
  // tokens, and each takes file after file: starting a thread per file would
  // cost more than sending a small file.
  std::vector<std::thread> workers;
  auto work = [&st, &worker] {
    while (std::optional<FileJob> job = st.jobs.recv()) worker(*job, st.results, st.tokens);
  };
  // The first file of the run with each archive name; two files of one name
  // (a\b.txt and a/b.txt with --transwinsep, or one base name under
  // --prefix) would overwrite each other's archive.
  std::unordered_map<std::string, std::string> first_of;
  while (std::optional<std::string> path = st.files.recv()) {
    (void)st.tokens.recv();
    FileJob job{*path, ArchiveName(*path, pipe.Naming)};
    auto [first, unique] = first_of.emplace(job.Archive, job.FilePath);
    // The same file reached again through a link is sent again, as before:
    // it cannot replace its own archive with other content.
    if (!unique && first->second != job.FilePath) {
      uploadRet dup;
      dup.Archive = job.Archive;
      dup.FilePath = job.FilePath;
      dup.Err = util::Error(util::Sprintf("archive name [%s] is already that of [%s] in this run", job.Archive,
                                          first->second));
      // As a worker would: the result first, then the token.
      st.results.send(std::move(dup));
      st.tokens.send(1);
      continue;
    }
    if (st.jobs.try_send(job)) continue;  // an idle worker took it
    if (static_cast<int64_t>(workers.size()) < st.threads) {
      workers.emplace_back(work);
    }
    // Holding a token, fewer than `threads` uploads run: a worker is idle or
    // about to be.
    st.jobs.send(std::move(job));
  }
  st.taskFinished.store(true);
  (void)st.finish.recv();
  st.jobs.close();
  for (std::thread& t : workers) t.join();
  walker.join();
  collector.join();
  st.results.close();
  st.finish.close();
  DirOutcome out;
  out.uploaded = st.uploaded;
  out.failed = st.failed;
  out.walk_complete = walk_complete;
  return out;
}

// ---------------------------------------------------------------- interrupts

InterruptWatcher::InterruptWatcher(util::Chan<int>& signals) : signals_(signals) {
  thread_ = std::thread([this] {
    if (!signals_.recv()) return;
    // What running uploads hold in memory only (acknowledged parts not yet
    // recorded) goes to disk first, within a bound: the user asked to stop.
    (void)util::RunExitHooks(kExitHookBudget);
    // Workers cut off in flight hold archive locks too; leave none behind.
    state::ReleaseAllLocks();
    platform::ExitProcess(-1);
  });
}

InterruptWatcher::~InterruptWatcher() {
  signals_.close();
  thread_.join();
}

}  // namespace transfer
