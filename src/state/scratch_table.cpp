#include "state/scratch_table.h"

#include <utility>

#include "platform/fs.h"
#include "platform/fs_download.h"

namespace state {

util::Error ScratchTable::Create(const std::string& folder, const std::string& prefix, util::Reporter& report,
                                 std::unique_ptr<ScratchTable>& out) {
  if (util::Error err = platform::MakeDirs(folder)) return err;
  platform::WriteFile marker;
  if (util::Error err = platform::WriteFile::CreateTemp(folder, prefix, "", 0600, marker)) return err;
  (void)marker.Close();
  // From here on the destructor removes the marker, and the table's folder
  // once it exists, whatever fails next.
  std::unique_ptr<ScratchTable> t(new ScratchTable(marker.Path(), marker.Path() + ".db"));
  if (util::Error err = KvTable::Open(t->dir_, report, t->table_)) return err;
  out = std::move(t);
  return {};
}

ScratchTable::ScratchTable(std::string marker, std::string dir)
    : marker_(std::move(marker)), dir_(std::move(dir)), cleanup_([marker = marker_, dir = dir_] {
        (void)platform::RemoveTree(dir);
        (void)platform::RemoveFile(marker);
      }) {}

ScratchTable::~ScratchTable() {
  table_.reset();  // closed before its files go
  (void)platform::RemoveTree(dir_);
  (void)platform::RemoveFile(marker_);
}

}  // namespace state
