// A log file that rotates by size and that several processes may append to at
// once (two scheduled runs of different folders writing the same file).
//
// The file at `path` grows until it holds `max_bytes` or more; then the line
// about to be written first moves it aside: path.1 becomes path.2 and so on
// up to path.<keep> (the oldest one there is replaced), path becomes path.1,
// and a new file starts at `path`. With `keep` 0 the full file is removed.
//
// Between processes:
//   - every line is one write to a file opened for appending, so lines of
//     different processes never mix, and no line is ever split over two files;
//   - a rotation happens under the lock file path.lock (taken the way the
//     program's other lock files are, removed when done), and only when `path`
//     still names the full file this process writes to. A process whose file
//     was moved aside by another one notices it before its next line (that
//     file has reached the size, which only grows) and reopens `path`;
//   - a line written to a file that another process removed at that moment is
//     written again, to the file now at `path`.
// So no line is lost or torn, whatever the processes do at the same time.
//
// Thread safety: Write may be called from any thread (one line at a time
// goes out, under the object's lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "util/error.h"

namespace logging {

// The name of the `k`-th old file of the log file `path` (k >= 1): "path.k".
std::string RotatedName(std::string_view path, int k);

class RotatingFile final : public Writer {
 public:
  // Opens (creating when missing) the log file `path` for appending. `max_bytes`
  // is at least 1 and `keep` at least 0. Fails with the system's reason
  // ("open <path>: <reason>") when the file cannot be opened.
  static util::Error Open(std::string path, int64_t max_bytes, int keep, std::shared_ptr<RotatingFile>& out);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `line` (one whole line) in one write, rotating first when the
  // file has reached the size. A failed write is a kLocal error; a rotation
  // that fails (the lock busy past a few seconds, a rename refused) leaves the
  // line in the current file, and the next attempt comes a second later.
  util::Error Write(std::string_view line) override;

 private:
  RotatingFile(std::string path, int64_t max_bytes, int keep);
  // Under mu_: moves to the file now at path_, rotating first when path_ is
  // still this process's full file.
  void RotateOrReopen();
  util::Error Reopen();

  std::mutex mu_;  // guards the fields below
  const std::string path_;
  const int64_t max_bytes_;
  const int keep_;
  int fd_ = -1;
  // No rotation is tried before this time (set when one failed).
  std::chrono::steady_clock::time_point retry_after_;
};

}  // namespace logging
