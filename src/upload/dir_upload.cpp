#include "upload/dir_upload.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "platform/canonical_path.h"
#include "platform/platform.h"
#include "stream/progress_line.h"
#include "upload/claims.h"
#include "util/chan.h"
#include "util/escape.h"
#include "util/format.h"
#include "util/task_pool.h"

namespace transfer {

// ---------------------------------------------------------------- naming

std::string TransWinSep(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

ArchiveNaming LocalNaming(std::string trimpath, std::string prefix, bool trans_win_sep) {
  ArchiveNaming naming{std::move(trimpath), std::move(prefix), trans_win_sep, {}};
  std::string canonical;
  if (!naming.trimpath.empty() && !platform::LocalCanonicalForm(naming.trimpath, canonical, true) &&
      canonical != naming.trimpath) {
    naming.trim_canonical = std::move(canonical);
  }
  return naming;
}

std::string WalkRoot(const std::string& dir) {
  std::string root;
  if (platform::LocalCanonicalForm(dir, root)) return dir;
  return root;
}

std::string ArchivePrefix(std::string_view prefix, bool trans_win_sep) {
  return trans_win_sep ? TransWinSep(prefix) : std::string(prefix);
}

namespace {

bool IsSeparator(char c, platform::PathStyle style) {
  return c == '/' || (style == platform::PathStyle::kWindows && c == '\\');
}

// The bytes at the front of `s` that the trim path covers; npos when it
// does not begin `s`.
size_t TrimLength(std::string_view s, const ArchiveNaming& naming, platform::PathStyle style) {
  const std::string& trim = naming.trimpath;
  if (trim.empty()) return std::string::npos;
  if (s.substr(0, trim.size()) == trim) return trim.size();
  if (naming.trim_canonical.empty()) return std::string::npos;
  return platform::LeadingPathBytes(s, naming.trim_canonical, style);
}

// `s` less the trim path in front, when it is there.
std::string_view Trimmed(std::string_view s, const ArchiveNaming& naming, platform::PathStyle style, bool& led) {
  const size_t n = TrimLength(s, naming, style);
  led = n != std::string::npos;
  return led ? s.substr(n) : s;
}

void NoteName(NameNotes* notes, bool led, std::string_view rest, platform::PathStyle style) {
  if (notes == nullptr) return;
  notes->led = led;
  notes->empty_element = !rest.empty() && IsSeparator(rest.front(), style);
}

}  // namespace

std::string ArchiveName(std::string_view path, const ArchiveNaming& naming, platform::PathStyle style,
                        NameNotes* notes) {
  bool led = false;
  std::string_view rest = Trimmed(path, naming, style, led);
  std::string name;
  if (!naming.prefix.empty()) {
    if (!naming.trimpath.empty()) {
      bool again = false;
      rest = Trimmed(rest, naming, style, again);
      name = naming.prefix + std::string(rest);
    } else {
      name = naming.prefix + platform::BaseName(path, style);
    }
  } else {
    name = std::string(rest);
  }
  NoteName(notes, led, led ? rest : std::string_view(), style);
  if (naming.trans_win_sep) name = TransWinSep(name);
  return name;
}

std::string SyncArchiveName(std::string_view path, const ArchiveNaming& naming, platform::PathStyle style,
                            NameNotes* notes) {
  bool led = false;
  const std::string_view rest = Trimmed(path, naming, style, led);
  std::string name(path);
  if (!naming.prefix.empty()) {
    if (naming.trimpath.empty()) {
      name = naming.prefix + platform::BaseName(path, style);
    } else {
      name = naming.prefix + std::string(rest);
    }
  }
  NoteName(notes, led, led && !naming.prefix.empty() ? rest : std::string_view(), style);
  if (naming.trans_win_sep) name = TransWinSep(name);
  return name;
}

NamingWatch::NamingWatch(const ArchiveNaming& naming, std::string dir, util::Reporter& report)
    : trimpath_(naming.trimpath), dir_(std::move(dir)), report_(report) {}

void NamingWatch::Note(const NameNotes& notes, std::string_view archive) {
  seen_.store(true);
  if (notes.led) led_.store(true);
  if (notes.empty_element && !told_empty_.exchange(true)) {
    report_.Warnf(
        "archive names get an empty element from the trim path [%s], as [%s]: end --trimpath with a separator to "
        "leave it out",
        util::EscapeControl(trimpath_), util::EscapeControl(std::string(archive)));
  }
}

void NamingWatch::End() {
  if (trimpath_.empty() || !seen_.load() || led_.load()) return;
  std::string hint;
  if (trimpath_.find('"') != std::string::npos || trimpath_.find(" -") != std::string::npos) {
    hint =
        "; it holds a quote or an option: on a cmd command line a \\ before the closing quote makes that quote part "
        "of the text, and what follows joins it (end the trim path with \\\\ or leave its last \\ out)";
  }
  report_.Warnf("the trim path [%s] begins none of the files under [%s]: their archive names keep their full paths%s",
                util::EscapeControl(trimpath_), util::EscapeControl(dir_), hint);
}

// ---------------------------------------------------------------- pipeline

DirOutcome RunDirPipeline(const DirPipeline& pipe, const FileWorker& worker, util::Reporter& report) {
  // The walker may list a few files ahead, so that it does not wait for this
  // thread on every file.
  util::Chan<std::string> files(64);
  int64_t walk_failures = 0;
  std::thread walker(
      [&files, &pipe, &walk_failures, &report] { walk_failures = WalkDir(pipe.dir, pipe.follow_sym, files, report); });

  std::atomic<int64_t> uploaded{0};
  std::atomic<int64_t> failed{0};
  // Each outcome is reported as soon as it is known, by the thread that has it.
  auto tell = [&pipe, &report, &uploaded, &failed](const UploadRet& r) {
    if (!r.err) {
      uploaded.fetch_add(1);
      report.Infof(pipe.success_format, util::EscapeControl(r.vault), util::EscapeControl(r.archive));
    } else {
      failed.fetch_add(1);
      report.Errorf(pipe.failure_format, util::EscapeControl(r.file_path), util::EscapeControl(r.err.Message()),
                    util::EscapeControl(r.session_id));
    }
  };

  ProgressLine progress("uploaded");
  // The first file of the run with each archive name; two files of one name
  // (a\b.txt and a/b.txt with --transwinsep, or one base name under
  // --prefix) would overwrite each other's archive.
  ArchiveClaims claims;
  NamingWatch watch(pipe.naming, pipe.dir, report);
  {
    // Threads are started as the uploads need them, never more than
    // `threads`, and each takes file after file: starting a thread per file
    // would cost more than sending a small file. A file is handed over once
    // a thread is free for it.
    util::TaskPool workers(static_cast<size_t>(std::max<int64_t>(1, pipe.threads)), 0);
    int64_t dispatched = 0;
    while (std::optional<std::string> path = files.Recv()) {
      if (++dispatched % platform::kReturnMemoryEvery == 0) platform::ReturnFreeMemory();
      NameNotes notes;
      FileJob job{*path, ArchiveName(*path, pipe.naming, platform::NativePathStyle(), &notes)};
      watch.Note(notes, job.archive);
      if (progress.Enabled()) {
        platform::FileStatus fst;
        if (!platform::Stat(job.file_path, true, fst)) job.size = fst.size;
        progress.AddTotal(1, job.size);
      }
      std::string first;
      util::Error claim_err;
      const ArchiveClaims::Outcome claim = claims.Claim(job.archive, job.file_path, first, claim_err);
      // The same file reached again through a link is in hand already: sending
      // it twice at once would only have the second upload find the archive
      // locked by the first and fail.
      if (claim == ArchiveClaims::Outcome::kSameFile) {
        report.Warnf("skipped [%s]: already uploaded as [%s] in this run", util::EscapeControl(job.file_path),
                     util::EscapeControl(job.archive));
        continue;
      }
      if (claim != ArchiveClaims::Outcome::kNew) {
        UploadRet dup;
        dup.archive = job.archive;
        dup.file_path = job.file_path;
        dup.err = claim == ArchiveClaims::Outcome::kTaken
                      ? util::Error(
                            util::Sprintf("archive name [%s] is already that of [%s] in this run", job.archive, first))
                      : claim_err;
        tell(dup);
        continue;
      }
      workers.Run([&worker, &tell, &progress, job = std::move(job)] {
        tell(worker(job));
        progress.FileDone(job.size);
      });
    }
    progress.TotalKnown();
    watch.End();
    workers.Wait();
  }
  // The walk has ended (and said so) before the run does.
  walker.join();
  report.Debug("task finished");
  progress.End();
  DirOutcome out;
  out.uploaded = uploaded.load();
  // An entry the walk could not read is a file of the tree not uploaded.
  out.failed = failed.load() + walk_failures;
  return out;
}

DirOutcome DryRunDir(const DirPipeline& pipe, const std::string& vault, util::Reporter& report) {
  util::Chan<std::string> files(64);
  int64_t walk_failures = 0;
  std::thread walker(
      [&files, &pipe, &walk_failures, &report] { walk_failures = WalkDir(pipe.dir, pipe.follow_sym, files, report); });
  ArchiveClaims claims;
  NamingWatch watch(pipe.naming, pipe.dir, report);
  DirOutcome out;
  int64_t bytes = 0;
  const int fd = platform::StdoutFd();
  while (std::optional<std::string> path = files.Recv()) {
    NameNotes notes;
    const std::string archive = ArchiveName(*path, pipe.naming, platform::NativePathStyle(), &notes);
    watch.Note(notes, archive);
    std::string first;
    util::Error claim_err;
    const ArchiveClaims::Outcome claim = claims.Claim(archive, *path, first, claim_err);
    if (claim == ArchiveClaims::Outcome::kSameFile) continue;
    if (claim != ArchiveClaims::Outcome::kNew) {
      ++out.failed;
      const std::string reason =
          claim == ArchiveClaims::Outcome::kTaken
              ? util::Sprintf("archive name [%s] is already that of [%s] in this run", archive, first)
              : claim_err.Message();
      report.Errorf(pipe.failure_format, util::EscapeControl(*path), util::EscapeControl(reason), "");
      continue;
    }
    platform::FileStatus st;
    if (util::Error err = platform::Stat(*path, true, st)) {
      ++out.failed;
      report.Errorf(pipe.failure_format, util::EscapeControl(*path), util::EscapeControl(err.Message()), "");
      continue;
    }
    ++out.uploaded;
    bytes += st.size;
    platform::WriteAll(fd, util::Sprintf("would upload [%s] as [%s:%s] (%d bytes)\n", util::EscapeControl(*path),
                                         util::EscapeControl(vault), util::EscapeControl(archive), st.size));
  }
  walker.join();
  watch.End();
  // An entry the walk could not read is a file the real run would not upload.
  out.failed += walk_failures;
  platform::WriteAll(
      fd, util::Sprintf("dry run: %d files to upload (%d bytes), %d failed\n", out.uploaded, bytes, out.failed));
  return out;
}

}  // namespace transfer
