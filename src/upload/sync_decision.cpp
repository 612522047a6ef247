#include "upload/sync_decision.h"

#include <optional>
#include <utility>

#include "etag/etag.h"
#include "platform/fs.h"
#include "util/escape.h"

namespace transfer {

util::Error SyncDecider::Open(SyncConfig cfg, util::Reporter& report, std::unique_ptr<SyncDecider>& out) {
  // A damaged index is repaired or moved aside, at open as in a read or a
  // write: without it every file is checked against the service again. A
  // dry run reads it as it is, beside a real run, and leaves it so.
  std::unique_ptr<state::SyncIndex> index;
  if (util::Error err = state::SyncIndex::Open(cfg.db_dir, cfg.read_only, report, index)) return err;
  out.reset(new SyncDecider(std::move(cfg), report, std::move(index)));
  return {};
}

SyncDecider::SyncDecider(SyncConfig cfg, util::Reporter& report, std::unique_ptr<state::SyncIndex> index)
    : cfg_(std::move(cfg)), report_(report), index_(std::move(index)), records_(kSyncLogChanSize),
      writer_(std::make_unique<util::TaskPool>()) {
  writer_->Run([this] { WriteRecords(); });
}

SyncDecider::~SyncDecider() { (void)Exit(); }

// ---------------------------------------------------------------- decisions

void SyncDecider::ReportUnreadable(const FileEntry& entry) {
  report_.Errorf("cannot read [%s]: %s", util::EscapeControl(entry.file_path),
                 util::EscapeControl(entry.err.Message()));
}

SyncVerdict SyncDecider::Decide(const FileEntry& entry, const std::string& archive) {
  const std::string& path = entry.file_path;
  // The same file reached again through a link is in hand already (a second
  // upload at once would find the archive locked by the first). Another
  // file of the same archive name (a\b.txt and a/b.txt with --transwinsep,
  // or one base name under --prefix) would overwrite the first one's
  // archive: it fails, naming the first.
  std::string first;
  util::Error claim_err;
  ArchiveClaims::Outcome claim;
  {
    std::lock_guard<std::mutex> lk(claims_mu_);
    claim = claims_.Claim(archive, path, first, claim_err);
  }
  switch (claim) {
    case ArchiveClaims::Outcome::kNew: break;
    case ArchiveClaims::Outcome::kSameFile: return SyncVerdict::kAgain;
    case ArchiveClaims::Outcome::kFailed:
      report_.Errorf("sync [%s] failed err=%s", util::EscapeControl(path), util::EscapeControl(claim_err.Message()));
      return SyncVerdict::kFailed;
    case ArchiveClaims::Outcome::kTaken:
      report_.Errorf("sync [%s] failed err=archive name [%s] is already that of [%s] in this run",
                     util::EscapeControl(path), util::EscapeControl(archive), util::EscapeControl(first));
      return SyncVerdict::kFailed;
  }
  bool synced = false;
  if (util::Error err = IsSynced(cfg_.vault, archive, entry, synced)) {
    // The reason goes beside the bare "sync failed", which names nothing.
    report_.Errorf("sync check [%s] as [%s:%s] failed err=%s", util::EscapeControl(path),
                   util::EscapeControl(cfg_.vault), util::EscapeControl(archive), util::EscapeControl(err.Message()));
    return SyncVerdict::kFailed;
  }
  if (synced) return SyncVerdict::kUnchanged;
  if (!vault_holds_ || !vault_holds_(archive, entry.file_size, entry.etag)) return SyncVerdict::kUpload;
  if (cfg_.read_only) return SyncVerdict::kInVault;
  // A file that changed since the walk hashed it is uploaded: its ETag is no
  // longer the one the vault's was compared with.
  return RecordFound(cfg_.vault, archive, entry) ? SyncVerdict::kUpload : SyncVerdict::kInVault;
}

util::Error SyncDecider::IsSynced(std::string_view vault, std::string_view archive, const FileEntry& entry,
                                  bool& synced) {
  synced = false;
  std::string value;
  bool found = false;
  if (util::Error err = index_->Find(vault, archive, value, found)) return err;
  if (!found) return {};

  // The walk hashed the file moments ago. A file whose size and modification
  // time (to the nanosecond) are still those it had then is not read a
  // second time; any other is hashed afresh, and the size compared is then
  // the one of the file opened for that ETag.
  platform::FileStatus now;
  if (util::Error err = platform::Stat(entry.file_path, false, now)) return err;
  std::string etag = entry.etag;
  if (now.size != entry.file_size || now.mtime != entry.modify_time || now.mtime_nsec != entry.modify_nanos) {
    if (util::Error err = EtagWithStatus(entry.file_path, etag, now, report_)) return err;
  }

  state::SyncRecord stored;
  if (util::Error err = state::ParseSyncRecord(value, stored)) return err;
  // The stored time is kept for the record only: a file whose time alone
  // changed is still synced.
  synced = stored.etag == etag && stored.size == now.size;
  return {};
}

util::Error SyncDecider::SyncLog(std::string_view vault, std::string_view archive, const FileEntry& entry) {
  platform::FileStatus now;
  if (util::Error err = platform::Stat(entry.file_path, false, now)) {
    report_.Error(util::EscapeControl(err.Message()));
    return err;
  }
  if (now.IsSymlink()) {
    // Not recorded, so the next run looks at it again.
    util::Error err("symbol link file");
    report_.Errorf("%s: %s", err, util::EscapeControl(entry.file_path));
    return err;
  }
  std::string etag;
  platform::FileStatus read;
  if (util::Error err = EtagWithStatus(entry.file_path, etag, read, report_)) {
    // The ETag computation reported the reason already.
    return err;
  }
  if (etag != entry.etag || now.size != entry.file_size) {
    report_.Error("file change during sync");
    return util::Error("file change during sync");
  }
  // The record holds what the walk saw before the upload began, now that it
  // is known to still hold.
  return Queue(vault, archive, entry);
}

util::Error SyncDecider::RecordFound(std::string_view vault, std::string_view archive, const FileEntry& entry) {
  // The entry's ETag is the walk's: it describes the file only while the
  // file's size and time are still those it was hashed with.
  platform::FileStatus now;
  if (util::Error err = platform::Stat(entry.file_path, false, now)) return err;
  if (now.IsSymlink() || now.size != entry.file_size || now.mtime != entry.modify_time ||
      now.mtime_nsec != entry.modify_nanos) {
    return util::Error("file change during sync");
  }
  return Queue(vault, archive, entry);
}

util::Error SyncDecider::Queue(std::string_view vault, std::string_view archive, const FileEntry& entry) {
  if (!records_.Send(Record{std::string(vault), std::string(archive),
                            state::SyncRecord{entry.etag, entry.file_size, entry.modify_time}})) {
    return util::Error("sync index closed");
  }
  return {};
}

// ---------------------------------------------------------------- writer

void SyncDecider::WriteRecords() {
  while (std::optional<Record> rec = records_.Recv()) {
    // After a failed put nothing more is written, but the queue is still
    // emptied so that no caller waits on it.
    if (write_failed_.load()) continue;
    const std::string key = util::EscapeControl(state::SyncRecordKey(rec->vault, rec->archive));
    if (util::Error err = index_->Put(rec->vault, rec->archive, rec->value)) {
      report_.Errorf("sync log [%s] to leveldb: %s", key, util::EscapeControl(err.Message()));
      write_failed_.store(true);
      continue;
    }
    report_.Debugf("sync log [%s] to leveldb", key);
  }
  report_.Debug("no sync log need to sync");
}

// ---------------------------------------------------------------- closing

util::Error SyncDecider::Exit() {
  if (exited_) return exit_result_;
  exited_ = true;
  // Closing lets the writer take what is queued and then end.
  records_.Close();
  writer_.reset();
  index_.reset();
  if (write_failed_.load()) exit_result_ = util::Error("sync index not fully written");
  return exit_result_;
}

}  // namespace transfer
