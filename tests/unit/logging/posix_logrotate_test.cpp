// The rotating log file when another process removes the file it writes to. Left out of the
// Windows build: Wine keeps a removed file's name until its last handle closes and reports no
// removal on the open handle, so the Windows path (DeletePending) cannot be shown there.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "logging/logrotate.h"
#include "platform/fs.h"

namespace {

namespace fs = std::filesystem;

// A file that another writer removed (a rotation keeping none: moved aside, then removed) is
// not written into: the line goes to a new file under the name.
TEST(RotatingFilePosix, RemovedFileIsReplacedBeforeTheLine) {
  char tmpl[] = "/tmp/logrotate_removed_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string path = (dir / "run.log").string();
  std::shared_ptr<logging::RotatingFile> file;
  ASSERT_FALSE(logging::RotatingFile::Open(path, 1000, 0, file));
  ASSERT_FALSE(file->Write("first\n"));
  ASSERT_FALSE(platform::Rename(path, path + ".gone"));
  ASSERT_FALSE(platform::RemoveFile(path + ".gone"));
  ASSERT_FALSE(file->Write("second\n"));
  std::string text;
  std::getline(std::ifstream(path), text, '\0');
  EXPECT_EQ(text, "second\n");
  fs::remove_all(dir);
}

}  // namespace
