// Check: compares a local folder with a vault without downloading: files
// missing from the vault, archives whose size or ETag differs from the local
// file, and archives under the prefix that no local file has.
//
// This unit holds the whole command: its options, its record and its run
// operation `CheckDir`.
//
// A run walks the folder (the walk of Sync, named by Sync's rule) and hashes
// every file afresh on as many threads as the machine has cores, spooling
// archive name, size, ETag and path into a temporary table on disk, while a
// thread of its own spools the listing, page by page, into the same table.
// One pass over both sorted ranges then compares them. Memory holds a page,
// the files being hashed and the table's small buffers, whatever the size of
// the tree or the vault.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "commands/listing.h"
#include "etag/etag.h"
#include "logging/logger.h"
#include "platform/fs.h"
#include "platform/fs_download.h"
#include "platform/platform.h"
#include "state/appdir.h"
#include "state/run_guard.h"
#include "state/kv_table.h"
#include "state/scratch_table.h"
#include "download/name_map.h"
#include "upload/dir_upload.h"
#include "util/chan.h"
#include "util/escape.h"
#include "util/format.h"
#include "util/strings.h"
#include "walk/walk.h"

namespace commands {

namespace {

struct CheckOptions {
  std::string vault;
  std::string dir;
  std::string prefix;
  std::string trimpath;
  bool transwinsep = true;
  bool followsym = false;
};

struct CheckUnit {
  cli::Command cmd;
  CheckOptions opts;

  CheckUnit() {
    cmd.run = CheckDir;
    cmd.usage_line = "Check [--vault vaultname] [--dir localdir] [options]";
    cmd.Short = "compare a local dir with a vault without downloading";
    cmd.Long =
        "\n"
        "Check compares the files of the local dir with the archives of the vault, named as\n"
        "Sync names them: files missing from the vault, archives whose size or ETag differs,\n"
        "and archives under the prefix that no local file has. Nothing is downloaded.\n"
        "\n"
        "The --vault option specify the vault name.\n"
        "\n"
        "The --dir option specify the local dir.\n"
        "\n"
        "The options listed below are optional.\n"
        "\n"
        "    --trimpath      trim the local path string\n"
        "    --transwinsep   trans windows path seperator to unix form, default true\n"
        "    --prefix        specify the archivename with prefix\n"
        "    --followsym     follow symlink, default false\n"
        "    ";
    cmd.flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.flag.StringVar(&opts.dir, "dir", "", "the local folder");
    cmd.flag.StringVar(&opts.prefix, "prefix", "", "the prefix");
    cmd.flag.StringVar(&opts.trimpath, "trimpath", "", "the trim path");
    cmd.flag.BoolVar(&opts.transwinsep, "transwinsep", true, "trans windows seperator");
    cmd.flag.BoolVar(&opts.followsym, "followsym", false, "follow symlink");
  }
};

CheckUnit& Unit() {
  static CheckUnit unit;
  return unit;
}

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
  return prefix +
         transfer::DropEmptyElements(std::string_view(name).substr(prefix.size()), platform::NativePathStyle());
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

// The report table, written to standard output in one write.
void ShowCheckReport(int64_t same, int64_t missing, int64_t differ, int64_t extra, int64_t failed) {
  const std::string eq(56, '=');
  const std::string dash(56, '-');
  std::string out;
  out += eq + "\n";
  out += util::Sprintf("|%10s|%10s|%10s|%10s|%10s|\n", "same", "missing", "differ", "extra", "fail");
  out += dash + "\n";
  out += util::Sprintf("|%10d|%10d|%10d|%10d|%10d|\n", same, missing, differ, extra, failed);
  out += eq + "\n";
  platform::WriteAll(platform::StdoutFd(), out);
}

util::Error RunCheck(const CheckOptions& opts, const config::Config& cfg, state::KvTable& spool) {
  service::ProxyEndpoint endpoint;
  if (util::Error err = ResolveVaultEndpoint(opts.vault, cfg, endpoint)) return err;
  const transfer::ArchiveNaming naming = transfer::LocalNaming(opts.trimpath, opts.prefix, opts.transwinsep);
  const std::string root = transfer::WalkRoot(opts.dir);
  transfer::NamingWatch watch(naming, root, logging::StdReporter());
  std::atomic<int64_t> failed{0};
  auto spool_failed = [&failed](const util::Error& err) {
    logging::Error("check spool: ", util::EscapeControl(err.Message()));
    failed.fetch_add(1);
  };

  // The listing is read into the spool on a thread of its own while this
  // thread walks the folder and every core hashes: the service's time and
  // the disk's overlap.
  util::Error listErr;
  int64_t listed = 0;
  std::thread lister([&] {
    std::vector<std::pair<std::string, std::string>> records;
    listErr = ListArchivePages(endpoint, cfg, opts.vault, opts.prefix, [&](auto& page) {
      records.clear();
      listed += static_cast<int64_t>(page.size());
      for (service::ArchiveInfo& a : page)
        records.emplace_back(RemoteKey(a.archive_name, opts.prefix), std::to_string(a.size) + "|" + a.hash);
      if (util::Error err = spool.PutAll(records)) {
        spool_failed(err);
        return false;
      }
      return true;
    });
  });

  // Paths go to the hashers in batches, each file with its place in walk
  // order; each hasher writes its records a batch at a time. One hand-over
  // and one store write per file cost more than hashing a small file.
  struct Walked {
    std::string path;
    uint64_t seq;
  };
  constexpr size_t kBatch = 64;
  util::Chan<std::vector<Walked>> files(16);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> hashers;
  for (unsigned i = 0; i < cores; ++i) {
    hashers.emplace_back([&] {
      std::vector<std::pair<std::string, std::string>> records;
      while (std::optional<std::vector<Walked>> batch = files.Recv()) {
        records.clear();
        for (const Walked& w : *batch) {
          std::string etag;
          platform::FileStatus st;
          if (util::Error err = transfer::EtagWithStatus(w.path, etag, st, logging::StdReporter())) {
            failed.fetch_add(1);  // Etag logged the reason
            continue;
          }
          transfer::NameNotes notes;
          const std::string name = transfer::SyncArchiveName(w.path, naming, platform::NativePathStyle(), &notes);
          watch.Note(notes, name);
          records.emplace_back(LocalKey(CompareName(name, opts.prefix), w.seq),
                               std::to_string(st.size) + "|" + etag + "|" + w.path);
        }
        if (util::Error err = spool.PutAll(records)) spool_failed(err);
      }
    });
  }
  bool walk_failed = false;
  std::vector<Walked> batch;
  uint64_t walked = 0;
  transfer::WalkFiles(
      root, opts.followsym,
      [&](const std::string& path) -> util::Error {
        batch.push_back({path, walked++});
        if (batch.size() == kBatch && !files.Send(std::exchange(batch, {}))) return util::Error::Interrupted("closed");
        return {};
      },
      [&](const std::string& path, const util::Error& err) {
        logging::Errorf("cannot read [%s]: %s", util::EscapeControl(path), util::EscapeControl(err.Message()));
        walk_failed = true;
      });
  if (!batch.empty()) (void)files.Send(std::move(batch));
  files.Close();
  for (std::thread& t : hashers) t.join();
  lister.join();
  watch.End();
  if (walk_failed) failed.fetch_add(1);
  if (!listErr && listed == 0 && !opts.prefix.empty()) {
    logging::Warnf("no archive of vault [%s] begins with the prefix [%s]", util::EscapeControl(opts.vault),
                   util::EscapeControl(opts.prefix));
  }

  int64_t same = 0, differ = 0, extra = 0, missing = 0;
  if (listErr) {
    // Without the whole listing nothing can be said about what is missing.
    failed.fetch_add(1);
  } else {
    std::unique_ptr<state::KvTable::Cursor> local = spool.NewCursor();
    std::unique_ptr<state::KvTable::Cursor> remote = spool.NewCursor();
    local->Seek("L");
    remote->Seek("R");
    auto in_range = [](const state::KvTable::Cursor& c, char tag) { return c.Valid() && c.Key()[0] == tag; };
    const std::string vault = util::EscapeControl(opts.vault);
    std::string last_local;  // the archive name of the local record before, and its path
    std::string last_path;
    bool have_last = false;
    std::string last_remote;  // the compared name of the listed record before, and its own name
    std::string last_remote_own;
    for (;;) {
      // A later archive whose name compares as one taken already (a name
      // with empty elements beside the one without) is a collision.
      while (in_range(*remote, 'R') && !last_remote_own.empty() && RemoteCompared(remote->Key()) == last_remote) {
        logging::Errorf("check [%s:%s] failed err=its local name [%s] is already that of [%s]", vault,
                        util::EscapeControl(std::string(RemoteOwn(remote->Key()))), util::EscapeControl(last_remote),
                        util::EscapeControl(last_remote_own));
        failed.fetch_add(1);
        remote->Next();
      }
      // A later file of an archive name that an earlier one in walk order
      // already has is a collision, not a second copy to compare.
      while (in_range(*local, 'L') && have_last && LocalName(local->Key()) == last_local) {
        Spooled dup;
        (void)ParseSpooled(local->Value(), true, dup);
        logging::Errorf("check [%s] failed err=archive name [%s] is already that of [%s]",
                        util::EscapeControl(dup.path), util::EscapeControl(last_local), util::EscapeControl(last_path));
        failed.fetch_add(1);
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
        logging::Warnf("missing from the vault: [%s] as [%s:%s]", util::EscapeControl(l.path), vault,
                       util::EscapeControl(transfer::SyncArchiveName(l.path, naming)));
        ++missing;
        last_local.assign(lname);
        last_path = l.path;
        have_last = true;
        local->Next();
        continue;
      }
      if (has_remote && (!has_local || rname < lname)) {
        (void)ParseSpooled(remote->Value(), false, r);
        logging::Warnf("only in the vault: [%s:%s] (%d bytes)", vault, util::EscapeControl(remote_own), r.size);
        ++extra;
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
        if (util::Error err = ArchiveEtagByHead(endpoint, cfg, opts.vault, name, r.etag)) {
          logging::Errorf("check [%s:%s] failed err=%s", vault, util::EscapeControl(name),
                          util::EscapeControl(err.Message()));
          failed.fetch_add(1);
          continue;
        }
      }
      if (l.size == r.size && l.etag == r.etag) {
        ++same;
        continue;
      }
      logging::Warnf("differs: [%s] is %d bytes, ETag %s; [%s:%s] is %d bytes, ETag %s", util::EscapeControl(l.path),
                     l.size, l.etag, vault, util::EscapeControl(name), r.size, util::EscapeControl(r.etag));
      ++differ;
    }
    if (util::Error err = local->Status()) spool_failed(err);
    if (util::Error err = remote->Status()) spool_failed(err);
  }

  ShowCheckReport(same, missing, differ, extra, failed.load());
  if (missing != 0 || differ != 0 || extra != 0 || failed.load() != 0) {
    logging::Error("the dir and the vault differ!");
    return util::Error("the dir and the vault differ!");
  }
  logging::Info("the dir and the vault match");
  return {};
}

}  // namespace

util::Error CheckDir(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  // The prefix as archive names spell it, as the uploads gave them.
  CheckOptions opts = Unit().opts;
  opts.prefix = transfer::ArchivePrefix(opts.prefix, opts.transwinsep);
  util::Error err = cli::LeftOverArgs(args);
  if (!err && opts.vault.empty()) err = util::Error("must specify vault");
  if (!err && opts.dir.empty()) err = util::Error("must specify local dir");
  if (err) {
    logging::Error(err);
    cmd.Usage();
    return err;
  }
  // An interrupt ends the run with status 255 and takes the table with it.
  state::RunGuard run;
  run.Watch();
  // A table of this run's own, removed at the end: two Checks never share
  // one, and none blocks a Sync or a Restore.
  std::unique_ptr<state::ScratchTable> spool;
  if (util::Error open_err = state::ScratchTable::Create(state::CheckDir(), "run-", spool)) {
    logging::Error("open check spool: ", util::EscapeControl(open_err.Message()));
    return open_err;
  }
  return RunCheck(opts, cfg, spool->Table());
}

cli::Command& CmdCheck() { return Unit().cmd; }

}  // namespace commands
