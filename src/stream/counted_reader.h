// A reader that counts the bytes passing through it and, when asked, redraws
// a one-line progress bar on standard output after every read of its source.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "stream/reader.h"
#include "util/error.h"

namespace transfer {

// Console width in characters used by the progress bar; 0 when unknown.
// Set at program start-up by InitConsoleWidth, and learned again by a
// CountedReader that must draw while it is still 0.
extern std::atomic<int> console_w;

// Reads the width of the console behind standard output into console_w
// (0 when standard output is no console).
void InitConsoleWidth();

// The bar for `readn` of `total` bytes at console width `width`: `width`
// carriage returns, then k-1 "=" where k = readn * (width - 1 - len(label)) /
// total, then ">" and the label "[P.0%]" with P = readn * 100 / total (whole
// percent). A finished bar is width-1 characters after the carriage returns.
// With an unknown total (0 or less: a download whose reply declares no
// length) there is nothing to be proportional to: `width` carriage returns,
// ">" and "[<readn> bytes]", so that no redraw grows with the body.
std::string ProgressBar(int64_t readn, int64_t total, int width);

// Not thread-safe: one reader per stream. The wrapped reader must outlive it.
class CountedReader : public Reader {
 public:
  // `total` is the number of bytes expected in all, below 0 when unknown;
  // with `show` set, the bar is drawn on every read that reaches the source.
  CountedReader(Reader& r, int64_t total, bool show) : r_(r), total_(total), show_(show) {}

  // Once a read of the source failed, every later read returns 0 bytes and
  // that error without reading. A total of 0 reads nothing and reports the
  // end of the data.
  ReadResult Read(char* buf, size_t len) override;

  int64_t Readn() const { return readn_; }
  int64_t Total() const { return total_; }

 private:
  Reader& r_;
  int64_t readn_ = 0;
  int64_t total_;
  bool show_;
  util::Error err_;
};

}  // namespace transfer
