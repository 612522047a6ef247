// Check: compares a local folder with a vault without downloading: files
// missing from the vault, archives whose size or ETag differs from the local
// file, and archives under the prefix that no local file has.
//
// This unit holds the whole command: its options, its record and its run
// operation `checkDir`.
//
// A run walks the folder (the walk of Sync, named by Sync's rule) and hashes
// every file afresh on as many threads as the machine has cores, spooling
// archive name, ETag, size and path into a temporary table on disk; then it
// reads the listing page by page and looks each archive up in the table,
// marking what it found. What is left unmarked is missing from the vault.
// Memory holds a page and the files being hashed, whatever the size of the
// tree or the vault.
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
#include "state/interrupt_watcher.h"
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

// A spooled local file: "<0|1>|<size>|<etag>|<path>", the first field 1 once
// the listing has named its archive.
std::string SpoolValue(bool seen, int64_t size, const std::string& etag, const std::string& path) {
  return std::string(seen ? "1" : "0") + "|" + std::to_string(size) + "|" + etag + "|" + path;
}

struct Spooled {
  bool seen = false;
  int64_t size = 0;
  std::string etag;
  std::string path;
};

bool ParseSpooled(std::string_view v, Spooled& out) {
  if (v.size() < 2 || v[1] != '|') return false;
  out.seen = v[0] == '1';
  v.remove_prefix(2);
  const size_t a = v.find('|');
  if (a == std::string_view::npos) return false;
  out.size = 0;
  for (char c : v.substr(0, a)) {
    if (c < '0' || c > '9') return false;
    out.size = out.size * 10 + (c - '0');
  }
  v.remove_prefix(a + 1);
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

  // Walk and hash: the walk on this thread, the hashing on every core.
  std::atomic<int64_t> failed{0};
  std::mutex spool_mu;
  util::Chan<std::string> files(256);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> hashers;
  for (unsigned i = 0; i < cores; ++i) {
    hashers.emplace_back([&] {
      while (std::optional<std::string> path = files.recv()) {
        std::string etag;
        platform::FileStatus st;
        if (util::Error err = transfer::EtagWithStatus(*path, etag, st)) {
          // Etag logged the reason.
          failed.fetch_add(1);
          continue;
        }
        const std::string archive = transfer::SyncArchiveName(*path, naming);
        std::lock_guard<std::mutex> lk(spool_mu);
        std::string old;
        bool found = false;
        if (util::Error err = spool.Get(archive, old, found); !err && found) {
          Spooled first;
          (void)ParseSpooled(old, first);
          logging::Errorf("check [%s] failed err=archive name [%s] is already that of [%s]",
                          util::EscapeControl(*path), util::EscapeControl(archive), util::EscapeControl(first.path));
          failed.fetch_add(1);
          continue;
        }
        if (util::Error err = spool.Put(archive, SpoolValue(false, st.size, etag, *path))) {
          logging::Error("check spool: ", util::EscapeControl(err.message()));
          failed.fetch_add(1);
        }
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
        logging::Errorf("walk stopped at [%s]: %s", util::EscapeControl(path), util::EscapeControl(err.message()));
        walkFailed = true;
      });
  files.close();
  for (std::thread& t : hashers) t.join();

  int64_t same = 0, differ = 0, extra = 0, missing = 0;
  util::Error listErr = ListArchivePages(endpoint, cfg, opts.vault, opts.prefix, [&](auto& page) {
    for (service::ArchiveInfo& a : page) {
      std::string value;
      bool found = false;
      if (util::Error err = spool.Get(a.ArchiveName, value, found)) {
        logging::Error("check spool: ", util::EscapeControl(err.message()));
        failed.fetch_add(1);
        continue;
      }
      Spooled local;
      if (!found || !ParseSpooled(value, local)) {
        logging::Warnf("only in the vault: [%s:%s] (%d bytes)", util::EscapeControl(opts.vault),
                       util::EscapeControl(a.ArchiveName), a.Size);
        ++extra;
        continue;
      }
      (void)spool.Put(a.ArchiveName, SpoolValue(true, local.size, local.etag, local.path));
      std::string remote = a.Hash;
      if (remote.empty()) {
        if (util::Error err = ArchiveEtagByHead(endpoint, cfg, opts.vault, a.ArchiveName, remote)) {
          logging::Errorf("check [%s:%s] failed err=%s", util::EscapeControl(opts.vault),
                          util::EscapeControl(a.ArchiveName), util::EscapeControl(err.message()));
          failed.fetch_add(1);
          continue;
        }
      }
      if (local.size == a.Size && local.etag == remote) {
        ++same;
        continue;
      }
      logging::Warnf("differs: [%s] is %d bytes, ETag %s; [%s:%s] is %d bytes, ETag %s",
                     util::EscapeControl(local.path), local.size, local.etag, util::EscapeControl(opts.vault),
                     util::EscapeControl(a.ArchiveName), a.Size, util::EscapeControl(remote));
      ++differ;
    }
    return true;
  });
  if (listErr) failed.fetch_add(1);

  // What the listing did not name is missing from the vault. A listing that
  // failed leaves that unknown.
  if (!listErr) {
    util::Error err = spool.ForEach("", [&](std::string_view key, std::string_view value) {
      Spooled local;
      if (ParseSpooled(value, local) && !local.seen) {
        logging::Warnf("missing from the vault: [%s] as [%s:%s]", util::EscapeControl(local.path),
                       util::EscapeControl(opts.vault), util::EscapeControl(std::string(key)));
        ++missing;
      }
      return true;
    });
    if (err) {
      logging::Error("check spool: ", util::EscapeControl(err.message()));
      failed.fetch_add(1);
    }
  }
  if (walkFailed) failed.fetch_add(1);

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
  if (!args.empty() || opts.vault.empty() || opts.dir.empty()) {
    util::Error err(!args.empty() ? "unexpected arguments"
                                  : opts.vault.empty() ? "must specify vault" : "must specify local dir");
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
    state::InterruptWatcher watcher(platform::InterruptChannel());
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
