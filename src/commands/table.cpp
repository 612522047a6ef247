// The command table and the start-up registration of the commands' options.
#include "commands/commands.h"

namespace commands {

void Init() {
  // The order in which the commands' options are registered at start-up;
  // version has none.
  CmdActivateArchive();
  CmdGetArchiveList();
  CmdCreateVault();
  CmdDeleteArchive();
  CmdDeleteVault();
  CmdDescribeVault();
  CmdDownloadArchive();
  CmdEtag();
  CmdMDownloadArchive();
  CmdMputArchive();
  CmdPutArchive();
  CmdSyncDir();
  CmdRestore();
  CmdCheck();
}

const std::vector<cli::Command*>& Table() {
  static const std::vector<cli::Command*> table = {
      &CmdVersion(),
      &CmdGetArchiveList(),
      &CmdDeleteVault(),
      &CmdDescribeVault(),
      &CmdCreateVault(),
      &CmdDeleteArchive(),
      &CmdActivateArchive(),
      &CmdDownloadArchive(),
      &CmdMDownloadArchive(),
      &CmdPutArchive(),
      &CmdMputArchive(),
      &CmdSyncDir(),
      &CmdEtag(),
      &CmdRestore(),
      &CmdCheck(),
  };
  return table;
}

}  // namespace commands
