// DownloadArchive: downloads one archive in a single request through a signed URL, or only
// shows that URL.
//
// This unit holds the command's run operation `DownloadArchive`.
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

util::Error DownloadArchive(DownloadArchiveOptions& opts, const cli::Command& cmd, std::vector<std::string> args,
                            config::Config& cfg) {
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
  param.report = &logging::StdReporter();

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
  } else if (r.err_text.empty()) {
    logging::Error(r.err);
  } else {
    logging::Error(r.err_text, r.err);
  }
  return r.err;
}

}  // namespace commands
