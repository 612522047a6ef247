// DownloadArchive: downloads one archive in a single request through a signed URL, or only
// shows that URL.
//
// This unit holds the whole command: its options, its record and its run
// operation `DownloadArchive`.
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "logging/logger.h"
#include "platform/platform.h"
#include "service/proxy_request.h"
#include "service/replies.h"
#include "download/download.h"
#include "state/run_guard.h"
#include "util/clock.h"
#include "util/escape.h"
#include "util/exit_hooks.h"

namespace commands {

namespace {

// The command line of DownloadArchive, filled by the option parser before the run
// operation is called.
struct DownloadArchiveOptions {
  std::string vault;
  std::string archive;
  std::string saveas;
  int64_t expires = 0;
  bool auth = true;
  bool showurl = false;
  bool progressbar = true;
};

struct DownloadArchiveUnit {
  cli::Command cmd;
  DownloadArchiveOptions opts;

  DownloadArchiveUnit() {
    cmd.run = DownloadArchive;
    cmd.usage_line = "DownloadArchive [--vault vaultname] [--archive archivename] [--saveas localname] [options]";
    cmd.Short = "download an archive within one vault";
    cmd.Long =
        "\n"
        "DownloadArchive download an archive within one vault\n"
        "\n"
        "The --vault option specify the vault name\n"
        "\n"
        "The --archive option specify the archive name\n"
        "\n"
        "The --saveas option specify the local save name\n"
        "\n"
        "The options listed below are optional\n"
        "\n"
        "    --expires       the download url expire time, default unlimit\n"
        "    --auth          authorization download url, default true\n"
        "    --showurl       show the download url rather download, default false\n"
        "    --progressbar   show the progressbar, default true\n"
        "    ";
    cmd.flag.StringVar(&opts.vault, "vault", "", "the vault name");
    cmd.flag.StringVar(&opts.archive, "archive", "", "the archive name");
    cmd.flag.StringVar(&opts.saveas, "saveas", "", "the local save name");
    cmd.flag.Int64Var(&opts.expires, "expires", 0, "the expire time");
    cmd.flag.BoolVar(&opts.auth, "auth", true, "authorization download url");
    cmd.flag.BoolVar(&opts.showurl, "showurl", false, "show the url rather than download");
    cmd.flag.BoolVar(&opts.progressbar, "progressbar", true, "show the progressbar");
  }
};

DownloadArchiveUnit& Unit() {
  static DownloadArchiveUnit unit;
  return unit;
}

}  // namespace

util::Error DownloadArchive(cli::Command& cmd, std::vector<std::string> args, config::Config& cfg) {
  const DownloadArchiveOptions& opts = Unit().opts;
  if (!args.empty()) {
    cmd.Usage();
    return util::Error("unexpected arguments");
  }
  if (opts.vault.empty() || opts.archive.empty() || opts.saveas.empty()) {
    logging::Error("download archive must indicate vault, archive and local save name at the same time");
    return util::Error("download archive must indicate vault, archive and local save name at the same time");
  }
  if (opts.expires < 0) {
    logging::Error("download expire time must not be less than 0");
    return util::Error("download expire time must not be less than 0");
  }

  service::QueryMap query;
  if (util::Error err = transfer::SignedDownloadQuery(cfg, opts.vault, opts.archive, opts.expires, opts.auth,
                                                      util::UnixNow(), query)) {
    logging::Error("auth failed: ", err);
    return err;
  }
  if (opts.showurl) {
    logging::Info(transfer::ShowDownloadURL(cfg, opts.vault, opts.archive, query));
    return {};
  }

  transfer::DownloadParam param;
  param.vault = opts.vault;
  param.archive = opts.archive;
  param.save_as = opts.saveas;
  param.query = std::move(query);
  param.show_progress_bar = opts.progressbar;

  // Ctrl-C (or a termination signal) must not leave a partial temporary file
  // behind: the download's own file is removed before the process ends.
  util::ExitHook abandon([] { transfer::AbandonDownloads(); });
  state::RunGuard run(logging::StdReporter());
  run.Watch();
  transfer::DownloadResult r = transfer::DownloadToFile(param, cfg);
  run.Finish();

  if (!r.err) {
    logging::Infof("Download [%s:%s] success, save as [%s]", opts.vault, opts.archive,
                   util::EscapeControl(opts.saveas));
  } else if (r.err.Kind() == util::ErrorKind::kHttp) {
    logging::Error("DownloadArchive [", opts.archive, "] failed.");
    // The reason and the request's id are shown whatever RetCode says.
    service::DownloadRetMessage msg;
    if (util::Error err = service::DecodeReply(r.reply.response.body, msg)) {
      logging::Error("Decode error message failed: ", err);
    } else {
      logging::Error("Download faile reason: ", util::EscapeControl(msg.err_msg));
      logging::Error("sessionid: ", r.reply.session_id);
    }
  } else {
    service::LogFailure(r.err_text, r.err);
  }
  return r.err;
}

cli::Command& CmdDownloadArchive() { return Unit().cmd; }

}  // namespace commands
