// The service's ETag of a local file: the block count (4 bytes, little-endian)
// followed by a SHA-1 digest, as 32 characters of URL-safe base64.
//
// Files of more than one block digest the concatenation of the per-block
// SHA-1 digests; a single-block file digests its content directly. The two
// entry points differ only for a file of exactly kBlockSize bytes: Etag treats it
// as a block list of one, ETag (the ETag command) as a single block.
//
// Both read the file once in bounded reads: a file of one block (or less)
// sequentially on the calling thread; a file of several blocks with
// positioned reads on the calling thread and on idle threads of a pool that
// every file digested at once shares (one thread per core in all, at least
// two, at most one per block and file), each holding one read buffer of its
// own, the block digests gathered in order. Both may run on several threads
// at once. An upload that reads the file
// anyway computes the same value on the way with a BlockDigester (or an
// EtagReader around its body) and EtagFromDigests, without a read of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "stream/reader.h"
#include "util/error.h"
#include "util/report.h"

namespace transfer {

// Program-wide block size: the ETag block, the default multipart part size
// and the multi-range download block.
inline constexpr int64_t kBlockSize = 4194304;

// ETag as used by uploads, resume records and the sync index (single-block
// when size < kBlockSize). Sets `etag` and returns no error on success. On
// failure (open, status or read error, or a file that shrinks while it is
// read) `etag` is "" and the failure's text is reported to `report` at error
// level (escaped) and returned. Bytes appended after the size was taken are
// not read.
util::Error Etag(const std::string& path, std::string& etag, util::Reporter& report);

// ETag as printed by the ETag command (single-block when size <= kBlockSize).
// Failures as for Etag.
util::Error ETag(const std::string& path, std::string& etag, util::Reporter& report);

// Etag that also gives the status of the file it read, taken from the open
// file (kind, size, modification time): the size the ETag was computed over,
// with no separate look-up by name.
util::Error EtagWithStatus(const std::string& path, std::string& etag, platform::FileStatus& st,
                           util::Reporter& report);

// A 20-byte SHA-1 digest.
using Digest = std::string;

// Cuts a stream into kBlockSize blocks and digests each with SHA-1 as its bytes
// pass. Not thread-safe: one digester per stream.
class BlockDigester {
 public:
  BlockDigester();
  ~BlockDigester();
  BlockDigester(const BlockDigester&) = delete;
  BlockDigester& operator=(const BlockDigester&) = delete;

  void Update(const char* data, size_t n);
  // The digest of every block, the last (possibly short) one included; one
  // digest (of nothing) for an empty stream. Starts a new stream.
  std::vector<Digest> Finish();
  // Forgets everything seen so far.
  void Reset();
  // Bytes seen since the start (or the last Finish or Reset).
  int64_t Size() const { return size_; }

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::vector<Digest> done_;
  int64_t in_block_ = 0;
  int64_t size_ = 0;
};

// A BlockDigester on a thread of its own, fed a buffer at a time, so that
// hashing a stream overlaps what the caller does with the next buffer (a
// download receiving and writing the next bytes). At most one buffer waits
// or is being hashed; memory is the two buffers the caller swaps. For one
// stream on one calling thread. Where no thread can be started the bytes are
// hashed on the calling thread instead.
class BackgroundDigester {
 public:
  BackgroundDigester();
  // Waits for the buffer in hand and ends the thread.
  ~BackgroundDigester();
  BackgroundDigester(const BackgroundDigester&) = delete;
  BackgroundDigester& operator=(const BackgroundDigester&) = delete;

  // Takes the bytes of `buf` as the next of the stream (after the previous
  // buffer has been hashed) and gives back in `buf` a free buffer: empty,
  // with the capacity of one handed over earlier.
  void Submit(std::string& buf);
  // Waits for the last buffer; then as BlockDigester::Finish.
  std::vector<Digest> Finish();

 private:
  void Run();

  BlockDigester digester_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string work_;   // being hashed while busy_ (by the thread alone)
  bool busy_ = false;  // protected by mu_
  bool stop_ = false;  // protected by mu_
  std::thread thread_;
};

// The upload ETag (Etag's rule) of `size` bytes whose kBlockSize blocks have the
// digests `blocks` in order. An empty list stands for the empty content.
std::string EtagFromDigests(int64_t size, const std::vector<Digest>& blocks);

// A reader that passes its source's bytes through a BlockDigester.
class EtagReader : public Reader {
 public:
  // `r` must outlive this reader.
  explicit EtagReader(Reader& r) : r_(r) {}
  ReadResult Read(char* buf, size_t len) override;
  BlockDigester& Digester() { return digester_; }

 private:
  Reader& r_;
  BlockDigester digester_;
};

}  // namespace transfer
