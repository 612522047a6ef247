// Byte sources that an upload body is pulled from, and the file source.
//
// A Reader hands out the next bytes of a stream on each Read. Decorators
// (CountedReader, RateLimitedReader) wrap another Reader by reference: the
// wrapped Reader must outlive the decorator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fs.h"
#include "util/error.h"

namespace transfer {

// The outcome of one read: `n` bytes were placed in the buffer. `n` is 0 with
// no error only at the end of the data; a failed read carries `err` (and may
// still report bytes read before the failure).
struct ReadResult {
  size_t n = 0;
  util::Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `len` bytes (len > 0) into `buf`. Not thread-safe unless an
  // implementation says so.
  virtual ReadResult Read(char* buf, size_t len) = 0;
};

// Reads an open file from its current position to its end.
class FileReader : public Reader {
 public:
  // `file` must stay open and outlive this reader.
  explicit FileReader(platform::File& file) : file_(file) {}
  ReadResult Read(char* buf, size_t len) override;

 private:
  platform::File& file_;
};

// Reads `length` bytes of a file starting at `offset` (fewer when the file
// ends first), with positioned reads: several SectionReaders may share one
// File across threads.
class SectionReader : public Reader {
 public:
  SectionReader(const platform::File& file, int64_t offset, int64_t length)
      : file_(file), pos_(offset), end_(offset + length) {}
  ReadResult Read(char* buf, size_t len) override;

 private:
  const platform::File& file_;
  int64_t pos_;
  int64_t end_;
};

}  // namespace transfer
