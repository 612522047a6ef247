#include "upload/dir_upload.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "platform/canonical_path.h"
#include "platform/platform.h"
#include "stream/progress_line.h"
#include "upload/claims.h"
#include "util/escape.h"
#include "util/format.h"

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

NamingWatch::NamingWatch(const ArchiveNaming& naming, std::string dir)
    : trimpath_(naming.trimpath), dir_(std::move(dir)) {}

void NamingWatch::Note(const NameNotes& notes, std::string_view archive) {
  seen_.store(true);
  if (notes.led) led_.store(true);
  if (notes.empty_element && !told_empty_.exchange(true)) {
    logging::Warnf(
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
  logging::Warnf("the trim path [%s] begins none of the files under [%s]: their archive names keep their full paths%s",
                 util::EscapeControl(trimpath_), util::EscapeControl(dir_), hint);
}

// ---------------------------------------------------------------- pipeline

namespace {

// What the threads of one directory upload share.
struct PipelineState {
  explicit PipelineState(int64_t n)
      : threads(n), tokens(static_cast<size_t>(n)), results(static_cast<size_t>(n)), finish(0), files(kWalkAhead),
        jobs(0) {}

  const int64_t threads;
  util::Chan<int> tokens;  // one per upload that may run
  // Outcomes, to the collector: one slot per token, so that a worker hands
  // its outcome over without waiting for the collector to wake up.
  util::Chan<UploadRet> results;
  util::Chan<int> finish;  // the collector's "all reported"
  // The walker's file list. The walker may list a few files ahead, so that
  // it does not wait for this thread on every file.
  static constexpr size_t kWalkAhead = 64;
  util::Chan<std::string> files;
  util::Chan<FileJob> jobs;  // hands a named file to an idle worker
  std::atomic<bool> task_finished{false};
  // Counted by the collector; read once it has ended.
  int64_t uploaded = 0;
  int64_t failed = 0;
};

void Collect(PipelineState& st, const DirPipeline& pipe) {
  for (;;) {
    // Take each result as soon as a worker hands it over; the end test runs
    // on every quiet 100 ms.
    UploadRet r;
    const util::RecvStatus got = st.results.RecvFor(std::chrono::milliseconds(100), r);
    if (got == util::RecvStatus::kOk) {
      if (!r.err) {
        ++st.uploaded;
        logging::Infof(pipe.success_format, util::EscapeControl(r.vault), util::EscapeControl(r.archive));
      } else {
        ++st.failed;
        logging::Errorf(pipe.failure_format, util::EscapeControl(r.file_path), util::EscapeControl(r.err.Message()),
                        util::EscapeControl(r.session_id));
      }
      continue;
    }
    if (got == util::RecvStatus::kClosed) return;
    // A token comes back only after its result was queued, and no upload
    // starts once the flag is set: all tokens back and no result left
    // (this thread is the only one to take them) means all reported.
    if (st.task_finished.load() && static_cast<int64_t>(st.tokens.Size()) == st.threads && st.results.Size() == 0) {
      logging::Debug("task finished");
      st.finish.Send(1);
      return;
    }
  }
}

}  // namespace

DirOutcome RunDirPipeline(const DirPipeline& pipe, const FileWorker& worker) {
  PipelineState st(std::max<int64_t>(1, pipe.threads));
  for (int64_t i = 0; i < st.threads; ++i) st.tokens.Send(1);

  int64_t walk_failures = 0;
  std::thread walker([&st, &pipe, &walk_failures] {
    walk_failures = WalkDir(pipe.dir, pipe.follow_sym, st.files, logging::StdReporter());
  });
  std::thread collector([&st, &pipe] { Collect(st, pipe); });

  // Workers are started as the uploads need them, never more than there are
  // tokens, and each takes file after file: starting a thread per file would
  // cost more than sending a small file.
  ProgressLine progress("uploaded");
  std::vector<std::thread> workers;
  auto work = [&st, &worker, &progress] {
    while (std::optional<FileJob> job = st.jobs.Recv()) {
      worker(*job, st.results, st.tokens);
      progress.FileDone(job->size);
    }
  };
  // The first file of the run with each archive name; two files of one name
  // (a\b.txt and a/b.txt with --transwinsep, or one base name under
  // --prefix) would overwrite each other's archive.
  ArchiveClaims claims;
  NamingWatch watch(pipe.naming, pipe.dir);
  int64_t dispatched = 0;
  while (std::optional<std::string> path = st.files.Recv()) {
    (void)st.tokens.Recv();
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
      logging::Warnf("skipped [%s]: already uploaded as [%s] in this run", util::EscapeControl(job.file_path),
                     util::EscapeControl(job.archive));
      st.tokens.Send(1);
      continue;
    }
    if (claim != ArchiveClaims::Outcome::kNew) {
      UploadRet dup;
      dup.archive = job.archive;
      dup.file_path = job.file_path;
      dup.err =
          claim == ArchiveClaims::Outcome::kTaken
              ? util::Error(util::Sprintf("archive name [%s] is already that of [%s] in this run", job.archive, first))
              : claim_err;
      // As a worker would: the result first, then the token.
      st.results.Send(std::move(dup));
      st.tokens.Send(1);
      continue;
    }
    if (st.jobs.TrySend(job)) continue;  // an idle worker took it
    if (static_cast<int64_t>(workers.size()) < st.threads) {
      workers.emplace_back(work);
    }
    // Holding a token, fewer than `threads` uploads run: a worker is idle or
    // about to be.
    st.jobs.Send(std::move(job));
  }
  progress.TotalKnown();
  watch.End();
  st.task_finished.store(true);
  (void)st.finish.Recv();
  st.jobs.Close();
  for (std::thread& t : workers) t.join();
  progress.End();
  walker.join();
  collector.join();
  st.results.Close();
  st.finish.Close();
  DirOutcome out;
  out.uploaded = st.uploaded;
  // An entry the walk could not read is a file of the tree not uploaded.
  out.failed = st.failed + walk_failures;
  return out;
}

DirOutcome DryRunDir(const DirPipeline& pipe, const std::string& vault) {
  util::Chan<std::string> files(64);
  int64_t walk_failures = 0;
  std::thread walker([&files, &pipe, &walk_failures] {
    walk_failures = WalkDir(pipe.dir, pipe.follow_sym, files, logging::StdReporter());
  });
  ArchiveClaims claims;
  NamingWatch watch(pipe.naming, pipe.dir);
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
      logging::Errorf(pipe.failure_format, util::EscapeControl(*path), util::EscapeControl(reason), "");
      continue;
    }
    platform::FileStatus st;
    if (util::Error err = platform::Stat(*path, true, st)) {
      ++out.failed;
      logging::Errorf(pipe.failure_format, util::EscapeControl(*path), util::EscapeControl(err.Message()), "");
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
