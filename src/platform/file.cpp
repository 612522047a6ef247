// Ownership of open files: the same on every platform; opening, reading,
// writing and closing are in the platform's own units.

#include <utility>

#include "platform/fs.h"
#include "platform/fs_download.h"

namespace platform {

File::~File() { Close(); }

File::File(File&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_), pos_(other.pos_) {
  other.handle_ = -1;
  other.pos_ = 0;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    pos_ = other.pos_;
    other.handle_ = -1;
    other.pos_ = 0;
  }
  return *this;
}

WriteFile::~WriteFile() { (void)Close(); }

WriteFile::WriteFile(WriteFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = -1;
}

WriteFile& WriteFile::operator=(WriteFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

}  // namespace platform
