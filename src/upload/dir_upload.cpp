#include "upload/dir_upload.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logger.h"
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

std::string ArchiveName(std::string_view path, const ArchiveNaming& naming, platform::PathStyle style) {
  std::string name(path);
  const std::string& trim = naming.trimpath;
  auto trim_front = [&trim](std::string& s) {
    if (!trim.empty() && s.compare(0, trim.size(), trim) == 0) s.erase(0, trim.size());
  };
  trim_front(name);
  if (!naming.prefix.empty()) {
    if (!trim.empty()) {
      trim_front(name);
      name = naming.prefix + name;
    } else {
      name = naming.prefix + platform::BaseName(path, style);
    }
  }
  if (naming.trans_win_sep) name = TransWinSep(name);
  return name;
}

std::string SyncArchiveName(std::string_view path, const ArchiveNaming& naming, platform::PathStyle style) {
  std::string name(path);
  if (!naming.prefix.empty()) {
    const std::string& trim = naming.trimpath;
    if (trim.empty()) {
      name = naming.prefix + platform::BaseName(path, style);
    } else {
      if (name.compare(0, trim.size(), trim) == 0) name.erase(0, trim.size());
      name = naming.prefix + name;
    }
  }
  if (naming.trans_win_sep) name = TransWinSep(name);
  return name;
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
  std::thread walker([&st, &pipe, &walk_failures] { walk_failures = WalkDir(pipe.dir, pipe.follow_sym, st.files); });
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
  int64_t dispatched = 0;
  while (std::optional<std::string> path = st.files.Recv()) {
    (void)st.tokens.Recv();
    if (++dispatched % platform::kReturnMemoryEvery == 0) platform::ReturnFreeMemory();
    FileJob job{*path, ArchiveName(*path, pipe.naming)};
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
  std::thread walker([&files, &pipe, &walk_failures] { walk_failures = WalkDir(pipe.dir, pipe.follow_sym, files); });
  ArchiveClaims claims;
  DirOutcome out;
  int64_t bytes = 0;
  const int fd = platform::StdoutFd();
  while (std::optional<std::string> path = files.Recv()) {
    const std::string archive = ArchiveName(*path, pipe.naming);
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
  // An entry the walk could not read is a file the real run would not upload.
  out.failed += walk_failures;
  platform::WriteAll(
      fd, util::Sprintf("dry run: %d files to upload (%d bytes), %d failed\n", out.uploaded, bytes, out.failed));
  return out;
}

}  // namespace transfer
