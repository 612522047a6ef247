/*
 * Both readers make one file read per call and pass on its count and error.
 */
#include "stream/reader.h"

#include <algorithm>

namespace transfer {

ReadResult FileReader::Read(char* buf, size_t len) {
  ReadResult r;
  r.err = file_.Read(buf, len, r.n);
  return r;
}

ReadResult SectionReader::Read(char* buf, size_t len) {
  ReadResult r;
  if (pos_ >= end_) return r;
  // With 10 bytes left, a 64-byte request asks for 10.
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), end_ - pos_));
  r.err = file_.ReadAt(buf, want, pos_, r.n);
  pos_ += static_cast<int64_t>(r.n);
  return r;
}

}  // namespace transfer
