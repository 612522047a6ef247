/*
 * Counts bytes on their way from a wrapped reader to the caller and draws a bar from the count. A
 * read that reaches the source updates the count, keeps the error for later calls, then writes the
 * bar. The console width is cached for all readers.
 */
#include "stream/counted_reader.h"

#include <string>

#include "platform/platform.h"

namespace transfer {

std::atomic<int> console_w{0};

void InitConsoleWidth() { console_w.store(platform::ConsoleWidth()); }

std::string ProgressBar(int64_t readn, int64_t total, int width) {
  const size_t returns = static_cast<size_t>(width > 0 ? width : 0);
  if (total <= 0) {
    std::string bar(returns, '\r');
    bar += ">[" + std::to_string(readn) + " bytes]";
    return bar;
  }
  // The percentage is whole (integer quotient), so its one decimal is 0.
  std::string progress(1, '[');
  progress += std::to_string(readn * 100 / total);
  progress += ".0%]";
  const int64_t total_column = static_cast<int64_t>(width) - 1 - static_cast<int64_t>(progress.size());
  // At width 80 with 50 of 100 bytes, the label takes 7 characters, so total_column is 72 and k is
  // 36: 35 equals signs before the arrow.
  const int64_t k = readn * total_column / total;

  std::string bar;
  bar.reserve(static_cast<size_t>(width > 0 ? width : 0) * 2 + progress.size() + 1);
  bar.append(static_cast<size_t>(width > 0 ? width : 0), '\r');
  if (k > 1) bar.append(static_cast<size_t>(k - 1), '=');
  bar.push_back('>');
  bar += progress;
  return bar;
}

ReadResult CountedReader::Read(char* buf, size_t len) {
  if (err_) return ReadResult{0, err_};
  if (total_ == 0) return ReadResult{};

  ReadResult r = r_.Read(buf, len);
  readn_ += static_cast<int64_t>(r.n);
  // Bytes that arrive with an error are still counted and returned.
  err_ = r.err;

  if (show_) {
    int width = console_w.load();
    if (width == 0) {
      width = platform::ConsoleWidth();
      if (width != 0) console_w.store(width);
    }
    // One write per redraw keeps the line whole when others write too.
    platform::WriteAll(platform::StdoutFd(), ProgressBar(readn_, total_, width));
  }
  return r;
}

}  // namespace transfer
