// In-memory readers for the transfer tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "stream/reader.h"

namespace testutil {

// Serves `data` in pieces of at most `chunk` bytes; after `fail_after` bytes
// (when set) the next read fails. Counts the reads that reached it.
class MemReader : public transfer::Reader {
 public:
  explicit MemReader(std::string data, size_t chunk = 1 << 20, size_t fail_after = std::string::npos)
      : data_(std::move(data)), chunk_(chunk), fail_after_(fail_after) {}

  transfer::ReadResult Read(char* buf, size_t len) override {
    calls++;
    if (pos_ >= fail_after_) return {0, util::Error("disk on fire")};
    size_t n = std::min({len, chunk_, data_.size() - pos_});
    if (fail_after_ != std::string::npos) n = std::min(n, fail_after_ - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

  int calls = 0;

 private:
  std::string data_;
  size_t chunk_;
  size_t fail_after_;
  size_t pos_ = 0;
};

// Pulls everything out of `r` with reads of `len` bytes; stops at the end of
// the data or at the first error, which it keeps in `err`.
inline std::string Drain(transfer::Reader& r, size_t len, util::Error* err = nullptr) {
  std::string out;
  std::string buf(len, '\0');
  for (;;) {
    transfer::ReadResult res = r.Read(buf.data(), len);
    out.append(buf.data(), res.n);
    if (res.err) {
      if (err) *err = res.err;
      break;
    }
    if (res.n == 0) break;
  }
  return out;
}

}  // namespace testutil
