// Check: compares a local folder with a vault without downloading: files
// missing from the vault, archives whose size or ETag differs from the local
// file, and archives under the prefix that no local file has.
//
// This unit holds the whole command: its options, its record and its run
// operation `checkDir`.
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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "commands/listing.h"
#include "etag/etag.h"
#include "logging/logext.h"
#include "platform/fs.h"
#include "platform/fs_download.h"
#include "platform/platform.h"
#include "state/appdir.h"
#include "state/run_guard.h"
#include "state/kv_table.h"
#include "upload/dir_upload.h"
#include "util/chan.h"
#include "util/escape.h"
#include "util/exit_hooks.h"
#include "util/format.h"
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
    cmd.Run = checkDir;
    cmd.UsageLine = "Check [--vault vaultname] [--dir localdir] [options]";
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
    cmd.Flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.Flag.StringVar(&opts.dir, "dir", "", "the local folder");
    cmd.Flag.StringVar(&opts.prefix, "prefix", "", "the prefix");
    cmd.Flag.StringVar(&opts.trimpath, "trimpath", "", "the trim path");
    cmd.Flag.BoolVar(&opts.transwinsep, "transwinsep", true, "trans windows seperator");
    cmd.Flag.BoolVar(&opts.followsym, "followsym", false, "follow symlink");
  }
};

CheckUnit& Unit() {
  static CheckUnit unit;
  return unit;
}

// The spool's records: "L" + archive name -> "<size>|<etag>|<path>" for a
// local file, "R" + archive name -> "<size>|<hash>" for a listed archive.
// The two ranges sort alike, so one pass over both compares them.
struct Spooled {
  int64_t size = 0;
  std::string etag;
  std::string path;  // local files only
};

bool ParseSpooled(std::string_view v, bool withPath, Spooled& out) {
  const size_t a = v.find('|');
  if (a == std::string_view::npos || a == 0) return false;
  out.size = 0;
  for (char c : v.substr(0, a)) {
    if (c < '0' || c > '9' || out.size > (INT64_MAX - 9) / 10) return false;
    out.size = out.size * 10 + (c - '0');
  }
  v.remove_prefix(a + 1);
  if (!withPath) {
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
  const transfer::ArchiveNaming naming{opts.trimpath, opts.prefix, opts.transwinsep};
  std::atomic<int64_t> failed{0};
  auto spoolFailed = [&failed](const util::Error& err) {
    logging::Error("check spool: ", util::EscapeControl(err.message()));
    failed.fetch_add(1);
  };

  // The listing is read into the spool on a thread of its own while this
  // thread walks the folder and every core hashes: the service's time and
  // the disk's overlap.
  util::Error listErr;
  std::thread lister([&] {
    listErr = ListArchivePages(endpoint, cfg, opts.vault, opts.prefix, [&](auto& page) {
      for (service::ArchiveInfo& a : page) {
        std::string key(1, 'R');
        key += a.ArchiveName;
        if (util::Error err = spool.Put(key, std::to_string(a.Size) + "|" + a.Hash)) {
          spoolFailed(err);
          return false;
        }
      }
      return true;
    });
  });

  std::mutex local_mu;  // a look-up and the write after it, for one name at a time
  util::Chan<std::string> files(256);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> hashers;
  for (unsigned i = 0; i < cores; ++i) {
    hashers.emplace_back([&] {
      while (std::optional<std::string> path = files.recv()) {
        std::string etag;
        platform::FileStatus st;
        if (util::Error err = transfer::EtagWithStatus(*path, etag, st)) {
          failed.fetch_add(1);  // Etag logged the reason
          continue;
        }
        std::string key(1, 'L');
        key += transfer::SyncArchiveName(*path, naming);
        std::lock_guard<std::mutex> lk(local_mu);
        std::string old;
        bool found = false;
        if (util::Error err = spool.Get(key, old, found)) {
          spoolFailed(err);
          continue;
        }
        if (found) {
          Spooled first;
          (void)ParseSpooled(old, true, first);
          logging::Errorf("check [%s] failed err=archive name [%s] is already that of [%s]",
                          util::EscapeControl(*path), util::EscapeControl(key.substr(1)),
                          util::EscapeControl(first.path));
          failed.fetch_add(1);
          continue;
        }
        if (util::Error err = spool.Put(key, std::to_string(st.size) + "|" + etag + "|" + *path)) spoolFailed(err);
      }
    });
  }
  bool walkFailed = false;
  transfer::WalkFiles(
      opts.dir, opts.followsym,
      [&](const std::string& path) -> util::Error {
        if (!files.send(path)) return util::Error::Interrupted("closed");
        return {};
      },
      [&](const std::string& path, const util::Error& err) {
        logging::Errorf("cannot read [%s]: %s", util::EscapeControl(path), util::EscapeControl(err.message()));
        walkFailed = true;
      });
  files.close();
  for (std::thread& t : hashers) t.join();
  lister.join();
  if (walkFailed) failed.fetch_add(1);

  int64_t same = 0, differ = 0, extra = 0, missing = 0;
  if (listErr) {
    // Without the whole listing nothing can be said about what is missing.
    failed.fetch_add(1);
  } else {
    std::unique_ptr<state::KvTable::Cursor> local = spool.NewCursor();
    std::unique_ptr<state::KvTable::Cursor> remote = spool.NewCursor();
    local->Seek("L");
    remote->Seek("R");
    auto inRange = [](const state::KvTable::Cursor& c, char tag) { return c.Valid() && c.key()[0] == tag; };
    const std::string vault = util::EscapeControl(opts.vault);
    for (;;) {
      const bool hasLocal = inRange(*local, 'L');
      const bool hasRemote = inRange(*remote, 'R');
      if (!hasLocal && !hasRemote) break;
      const std::string_view lname = hasLocal ? local->key().substr(1) : std::string_view();
      const std::string_view rname = hasRemote ? remote->key().substr(1) : std::string_view();
      Spooled l, r;
      if (hasLocal && (!hasRemote || lname < rname)) {
        (void)ParseSpooled(local->value(), true, l);
        logging::Warnf("missing from the vault: [%s] as [%s:%s]", util::EscapeControl(l.path), vault,
                       util::EscapeControl(std::string(lname)));
        ++missing;
        local->Next();
        continue;
      }
      if (hasRemote && (!hasLocal || rname < lname)) {
        (void)ParseSpooled(remote->value(), false, r);
        logging::Warnf("only in the vault: [%s:%s] (%d bytes)", vault, util::EscapeControl(std::string(rname)), r.size);
        ++extra;
        remote->Next();
        continue;
      }
      (void)ParseSpooled(local->value(), true, l);
      (void)ParseSpooled(remote->value(), false, r);
      const std::string name(rname);
      local->Next();
      remote->Next();
      if (r.etag.empty()) {
        if (util::Error err = ArchiveEtagByHead(endpoint, cfg, opts.vault, name, r.etag)) {
          logging::Errorf("check [%s:%s] failed err=%s", vault, util::EscapeControl(name),
                          util::EscapeControl(err.message()));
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
    if (util::Error err = local->status()) spoolFailed(err);
    if (util::Error err = remote->status()) spoolFailed(err);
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

util::Error checkDir(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  const CheckOptions& opts = Unit().opts;
  util::Error err = cli::LeftOverArgs(args);
  if (!err && opts.vault.empty()) err = util::Error("must specify vault");
  if (!err && opts.dir.empty()) err = util::Error("must specify local dir");
  if (err) {
    logging::Error(err);
    cmd.Usage();
    return err;
  }
  // A table of this run's own, removed at the end: two Checks never share
  // one, and none blocks a Sync or a Restore.
  platform::WriteFile marker;
  const std::string base = state::CheckDir();
  if (util::Error err = platform::MakeDirs(base)) {
    logging::Error("make check folder: ", util::EscapeControl(err.message()));
    return err;
  }
  if (util::Error err = platform::WriteFile::CreateTemp(base, "run-", "", 0600, marker)) {
    logging::Error(util::EscapeControl(err.message()));
    return err;
  }
  (void)marker.Close();
  const std::string spoolDir = marker.path() + ".db";
  const std::string markerPath = marker.path();
  util::Error result;
  {
    // An interrupt ends the run with status 255 and takes the spool with it.
    state::RunGuard run;
    run.Watch();
    util::ExitHook cleanup([spoolDir, markerPath] {
      (void)state::RemoveTree(spoolDir);
      (void)platform::RemoveFile(markerPath);
    });
    std::unique_ptr<state::KvTable> spool;
    if (util::Error err = state::KvTable::Open(spoolDir, spool)) {
      logging::Error("open check spool: ", util::EscapeControl(err.message()));
      result = err;
    } else {
      result = RunCheck(opts, cfg, *spool);
    }
  }
  (void)state::RemoveTree(spoolDir);
  (void)platform::RemoveFile(marker.path());
  return result;
}

cli::Command& CmdCheck() { return Unit().cmd; }

}  // namespace commands
