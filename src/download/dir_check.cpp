#include "download/dir_check.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "download/name_map.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "util/escape.h"
#include "util/strings.h"
#include "util/task_pool.h"
#include "walk/hashed_walk.h"

namespace transfer {

namespace {

// The spool's records: "L" + archive name + NUL + the file's place in walk
// order (8 bytes, big-endian) -> "<size>|<etag>|<path>" for a local file,
// "R" + archive name + NUL + "0" or "1" + the archive's own name ->
// "<size>|<hash>" for a listed archive. Both sides are keyed by the name
// without empty elements after the prefix (CompareName), the listed ones
// marked "1" when that differs from their own name. The two ranges sort alike
// (NUL sorts before any byte of a name), so one pass over both compares them;
// files that map to one archive name lie side by side, in walk order, so the
// first one walked keeps the name; of archives that map to one name, the one
// named so ("0") comes first and keeps it.
struct Spooled {
  int64_t size = 0;
  std::string etag;
  std::string path;  // local files only
};

std::string LocalKey(std::string_view name, uint64_t seq) {
  std::string key(1, 'L');
  key += name;
  key += '\0';
  for (int shift = 56; shift >= 0; shift -= 8) key += static_cast<char>((seq >> shift) & 0xff);
  return key;
}

// The archive name of a local record's key.
std::string_view LocalName(std::string_view key) { return key.substr(1, key.size() - 10); }

// `name` as Check compares it: the part after `prefix` without empty
// elements ("2026//a.txt" compares as "2026/a.txt").
std::string CompareName(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0) return name;
  return prefix + DropEmptyElements(std::string_view(name).substr(prefix.size()), platform::NativePathStyle());
}

std::string RemoteKey(const std::string& name, const std::string& prefix) {
  const std::string compared = CompareName(name, prefix);
  std::string key = "R" + compared;
  key += '\0';
  key += compared == name ? '0' : '1';
  key += name;
  return key;
}

// The compared name and the archive's own name of a listed record's key.
std::string_view RemoteCompared(std::string_view key) { return key.substr(1, key.find('\0', 1) - 1); }
std::string_view RemoteOwn(std::string_view key) { return key.substr(key.find('\0', 1) + 2); }

bool ParseSpooled(std::string_view v, bool with_path, Spooled& out) {
  const size_t a = v.find('|');
  if (a == std::string_view::npos || a == 0) return false;
  out.size = 0;
  if (!util::ParseDecimal64(v.substr(0, a), out.size)) return false;
  v.remove_prefix(a + 1);
  if (!with_path) {
    out.etag = std::string(v);
    out.path.clear();
    return true;
  }
  const size_t b = v.find('|');
  if (b == std::string_view::npos) return false;
  out.etag = std::string(v.substr(0, b));
  out.path = std::string(v.substr(b + 1));
  return true;
}

void SpoolFailed(const util::Error& err, util::Reporter& report, DirCheckCounts& counts) {
  report.Error("check spool: ", util::EscapeControl(err.Message()));
  ++counts.failed;
}

// Spools the hashed files of the walk, a batch at a time: one store write
// per file costs more than hashing a small file.
void SpoolLocalFiles(const DirCheckParams& params, state::KvTable& spool, util::Reporter& report,
                     DirCheckCounts& counts) {
  constexpr size_t kBatch = 64;
  NamingWatch watch(params.naming, params.root, report);
  HashedWalk walk(params.root, params.followsym, report);
  std::vector<std::pair<std::string, std::string>> records;
  auto flush = [&] {
    if (records.empty()) return;
    if (util::Error err = spool.PutAll(records)) SpoolFailed(err, report, counts);
    records.clear();
  };
  bool walk_failed = false;
  uint64_t seq = 0;
  FileEntry f;
  while (walk.Next(f)) {
    if (f.unreadable) {
      report.Errorf("cannot read [%s]: %s", util::EscapeControl(f.file_path), util::EscapeControl(f.err.Message()));
      walk_failed = true;
      continue;
    }
    if (f.err) {
      ++counts.failed;  // the ETag computation reported the reason
      continue;
    }
    NameNotes notes;
    const std::string name = SyncArchiveName(f.file_path, params.naming, platform::NativePathStyle(), &notes);
    watch.Note(notes, name);
    records.emplace_back(LocalKey(CompareName(name, params.prefix), seq++),
                         std::to_string(f.file_size) + "|" + f.etag + "|" + f.file_path);
    if (records.size() == kBatch) flush();
  }
  flush();
  watch.End();
  if (walk_failed) ++counts.failed;
}

// One pass over the two sorted ranges of the spool: each local file and
// each listed archive is same, missing, differing, extra or a collision.
void CompareSpooled(const DirCheckParams& params, state::KvTable& spool, util::Reporter& report,
                    DirCheckCounts& counts) {
  std::unique_ptr<state::KvTable::Cursor> local = spool.NewCursor();
  std::unique_ptr<state::KvTable::Cursor> remote = spool.NewCursor();
  local->Seek("L");
  remote->Seek("R");
  auto in_range = [](const state::KvTable::Cursor& c, char tag) { return c.Valid() && c.Key()[0] == tag; };
  const std::string vault = util::EscapeControl(params.vault);
  std::string last_local;  // the archive name of the local record before, and its path
  std::string last_path;
  bool have_last = false;
  std::string last_remote;  // the compared name of the listed record before, and its own name
  std::string last_remote_own;
  for (;;) {
    // A later archive whose name compares as one taken already (a name
    // with empty elements beside the one without) is a collision.
    while (in_range(*remote, 'R') && !last_remote_own.empty() && RemoteCompared(remote->Key()) == last_remote) {
      report.Errorf("check [%s:%s] failed err=its local name [%s] is already that of [%s]", vault,
                    util::EscapeControl(std::string(RemoteOwn(remote->Key()))), util::EscapeControl(last_remote),
                    util::EscapeControl(last_remote_own));
      ++counts.failed;
      remote->Next();
    }
    // A later file of an archive name that an earlier one in walk order
    // already has is a collision, not a second copy to compare.
    while (in_range(*local, 'L') && have_last && LocalName(local->Key()) == last_local) {
      Spooled dup;
      (void)ParseSpooled(local->Value(), true, dup);
      report.Errorf("check [%s] failed err=archive name [%s] is already that of [%s]", util::EscapeControl(dup.path),
                    util::EscapeControl(last_local), util::EscapeControl(last_path));
      ++counts.failed;
      local->Next();
    }
    const bool has_local = in_range(*local, 'L');
    const bool has_remote = in_range(*remote, 'R');
    if (!has_local && !has_remote) break;
    const std::string_view lname = has_local ? LocalName(local->Key()) : std::string_view();
    const std::string_view rname = has_remote ? RemoteCompared(remote->Key()) : std::string_view();
    const std::string remote_own = has_remote ? std::string(RemoteOwn(remote->Key())) : std::string();
    // Takes the listed record: a later one that compares alike collides.
    auto take_remote = [&] {
      last_remote.assign(rname);
      last_remote_own = remote_own;
      remote->Next();
    };
    Spooled l, r;
    if (has_local && (!has_remote || lname < rname)) {
      (void)ParseSpooled(local->Value(), true, l);
      report.Warnf("missing from the vault: [%s] as [%s:%s]", util::EscapeControl(l.path), vault,
                   util::EscapeControl(SyncArchiveName(l.path, params.naming)));
      ++counts.missing;
      last_local.assign(lname);
      last_path = l.path;
      have_last = true;
      local->Next();
      continue;
    }
    if (has_remote && (!has_local || rname < lname)) {
      (void)ParseSpooled(remote->Value(), false, r);
      report.Warnf("only in the vault: [%s:%s] (%d bytes)", vault, util::EscapeControl(remote_own), r.size);
      ++counts.extra;
      take_remote();
      continue;
    }
    (void)ParseSpooled(local->Value(), true, l);
    (void)ParseSpooled(remote->Value(), false, r);
    const std::string name = remote_own;
    last_local.assign(lname);
    last_path = l.path;
    have_last = true;
    local->Next();
    take_remote();
    if (r.etag.empty()) {
      if (util::Error err = params.head_etag(name, r.etag)) {
        report.Errorf("check [%s:%s] failed err=%s", vault, util::EscapeControl(name),
                      util::EscapeControl(err.Message()));
        ++counts.failed;
        continue;
      }
    }
    if (l.size == r.size && l.etag == r.etag) {
      ++counts.same;
      continue;
    }
    report.Warnf("differs: [%s] is %d bytes, ETag %s; [%s:%s] is %d bytes, ETag %s", util::EscapeControl(l.path),
                 l.size, l.etag, vault, util::EscapeControl(name), r.size, util::EscapeControl(r.etag));
    ++counts.differ;
  }
  if (util::Error err = local->Status()) SpoolFailed(err, report, counts);
  if (util::Error err = remote->Status()) SpoolFailed(err, report, counts);
}

}  // namespace

DirCheckCounts CheckDirAgainstVault(const DirCheckParams& params, state::KvTable& spool, util::Reporter& report) {
  DirCheckCounts counts;
  // The listing is read into the spool by a task of its own while this
  // thread takes the walk and every core hashes: the service's time and the
  // disk's overlap.
  util::Error list_err;
  int64_t listed = 0;
  DirCheckCounts list_counts;
  {
    util::TaskPool lister;
    lister.Run([&] {
      std::vector<std::pair<std::string, std::string>> records;
      list_err = params.list([&](std::vector<service::ArchiveInfo>& page) {
        records.clear();
        listed += static_cast<int64_t>(page.size());
        for (service::ArchiveInfo& a : page)
          records.emplace_back(RemoteKey(a.archive_name, params.prefix), std::to_string(a.size) + "|" + a.hash);
        if (util::Error err = spool.PutAll(records)) {
          SpoolFailed(err, report, list_counts);
          return false;
        }
        return true;
      });
    });
    SpoolLocalFiles(params, spool, report, counts);
  }  // waits for the lister
  counts.failed += list_counts.failed;
  if (!list_err && listed == 0 && !params.prefix.empty()) {
    report.Warnf("no archive of vault [%s] begins with the prefix [%s]", util::EscapeControl(params.vault),
                 util::EscapeControl(params.prefix));
  }

  if (list_err) {
    // Without the whole listing nothing can be said about what is missing.
    ++counts.failed;
  } else {
    CompareSpooled(params, spool, report, counts);
  }
  return counts;
}

}  // namespace transfer
