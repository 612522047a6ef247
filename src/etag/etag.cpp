#include "etag/etag.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/digest.h"
#include "platform/fs.h"
#include "util/base64.h"
#include "util/escape.h"
#include "util/task_pool.h"

namespace transfer {
namespace {

// Bounded read size: far below a block, large enough to keep the digest fed.
constexpr size_t kReadSize = 1 << 20;
constexpr size_t kDigestLen = 20;

// SHA-1 of `data`; the digest fails only when memory runs out, which the
// program does not survive anyway.
Digest Sha1(std::string_view data) { return platform::Sha1Sum(data); }

// The 4-byte count and the digest, in URL-safe base64 (24 bytes encode to
// exactly 32 characters with no padding).
std::string Encode(uint32_t count, const Digest& digest) {
  unsigned char raw[4 + kDigestLen] = {};
  raw[0] = static_cast<unsigned char>(count & 0xff);
  raw[1] = static_cast<unsigned char>((count >> 8) & 0xff);
  raw[2] = static_cast<unsigned char>((count >> 16) & 0xff);
  raw[3] = static_cast<unsigned char>((count >> 24) & 0xff);
  std::copy_n(digest.begin(), std::min(digest.size(), kDigestLen), raw + 4);
  std::string etag = util::Base64Std(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  for (char& c : etag) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return etag;
}

uint32_t BlockCount(int64_t size) {
  return static_cast<uint32_t>(size / kBlockSize + (size % kBlockSize != 0 ? 1 : 0));
}

util::Error ShrankError(const std::string& path) {
  return util::Error("read " + path + ": file shrank while it was read");
}

// Digests a file of one block (or less) with sequential reads on this thread.
util::Error DigestSequential(platform::File& file, int64_t size, std::vector<Digest>& blocks) {
  BlockDigester digester;
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(kReadSize, std::max<int64_t>(size, 1))));
  for (int64_t left = size; left > 0;) {
    size_t got = 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    util::Error err = file.Read(buf.data(), want, got);
    // The block count was fixed from the size: a file cut short meanwhile
    // would give a value that matches no content, so it is a failure.
    if (!err && got == 0) err = ShrankError(file.Path());
    if (err) return err;
    digester.Update(buf.data(), got);
    left -= static_cast<int64_t>(got);
  }
  blocks = digester.Finish();
  return {};
}

// How many threads digest a file of `count` blocks: every core, at least two
// (a busy machine still lends a second core now and then), never more threads
// than blocks, and a bound that keeps the read buffers small.
constexpr unsigned kMaxThreads = 16;
unsigned CoreThreads() { return std::min(std::max(2u, std::thread::hardware_concurrency()), kMaxThreads); }
unsigned DigestThreads(uint32_t count) { return std::min<unsigned>(CoreThreads(), count); }

// The threads that help the callers digest large files, shared by every
// file digested at once: a caller digests blocks itself and hands the
// others to idle threads of this pool only, so that many files hashed at
// once (a sync on every core) never add up to more threads than cores.
// Never destroyed: its idle threads wait until the process ends.
util::TaskPool& HelperPool() {
  static util::TaskPool* pool = new util::TaskPool(CoreThreads() - 1, 0);
  return *pool;
}

// Digests the blocks of a multi-block file on several threads. The block
// digests are independent, so each thread takes the next block not yet taken,
// reads it with positioned reads into a buffer of its own and stores its
// digest in the block's slot. The first failure stops the others at their
// next read.
util::Error DigestParallel(const platform::File& file, int64_t size, std::vector<Digest>& blocks) {
  const uint32_t count = BlockCount(size);
  blocks.assign(count, Digest());
  std::atomic<uint32_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::condition_variable helpers_done;
  util::Error first;     // protected by mu
  unsigned helping = 0;  // protected by mu

  auto work = [&] {
    platform::Sha1 md;
    std::vector<char> buf(kReadSize);
    for (uint32_t b = next.fetch_add(1); b < count; b = next.fetch_add(1)) {
      const int64_t begin = static_cast<int64_t>(b) * kBlockSize;
      const int64_t end = std::min(size, begin + kBlockSize);
      for (int64_t off = begin; off < end;) {
        if (failed.load(std::memory_order_relaxed)) return;
        size_t got = 0;
        const size_t want = static_cast<size_t>(std::min<int64_t>(end - off, static_cast<int64_t>(buf.size())));
        util::Error err = file.ReadAt(buf.data(), want, off, got);
        if (!err && got == 0) err = ShrankError(file.Path());
        if (err) {
          std::lock_guard<std::mutex> lock(mu);
          if (!failed.exchange(true)) first = std::move(err);
          return;
        }
        md.Update(buf.data(), got);
        off += static_cast<int64_t>(got);
      }
      blocks[b] = md.Final();
    }
  };

  // A helper goes only to a thread of the pool that is free now; without
  // one, the threads already at work (this one at least) do all the blocks.
  const unsigned threads = DigestThreads(count);
  for (unsigned i = 1; i < threads; i++) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++helping;
    }
    const bool taken = HelperPool().TryRun([&] {
      work();
      // Told under the lock: the caller may return (and the state go) as
      // soon as it sees the count reach 0.
      std::lock_guard<std::mutex> lock(mu);
      if (--helping == 0) helpers_done.notify_all();
    });
    if (!taken) {
      std::lock_guard<std::mutex> lock(mu);
      --helping;
      break;
    }
  }
  work();
  std::unique_lock<std::mutex> lock(mu);
  helpers_done.wait(lock, [&] { return helping == 0; });
  return first;
}

util::Error Compute(const std::string& path, bool exact_block_is_single, std::string& etag, platform::FileStatus& st,
                    util::Reporter& report) {
  etag.clear();
  platform::File file;
  if (util::Error err = platform::File::Open(path, file, &st)) {
    report.Error(util::EscapeControl(err.Message()));
    return err;
  }
  const int64_t size = st.size;

  std::vector<Digest> blocks;
  util::Error err = size > kBlockSize ? DigestParallel(file, size, blocks) : DigestSequential(file, size, blocks);
  if (err) {
    report.Error(util::EscapeControl(err.Message()));
    return err;
  }
  if (exact_block_is_single && size == kBlockSize) {
    etag = Encode(1, blocks.front());
  } else {
    etag = EtagFromDigests(size, blocks);
  }
  return {};
}

}  // namespace

struct BlockDigester::Ctx {
  platform::Sha1 md;
};

BlockDigester::BlockDigester() : ctx_(std::make_unique<Ctx>()) {}
BlockDigester::~BlockDigester() = default;

void BlockDigester::Update(const char* data, size_t n) {
  size_ += static_cast<int64_t>(n);
  while (n > 0) {
    const size_t take = static_cast<size_t>(std::min<int64_t>(kBlockSize - in_block_, static_cast<int64_t>(n)));
    ctx_->md.Update(data, take);
    data += take;
    n -= take;
    in_block_ += static_cast<int64_t>(take);
    if (in_block_ == kBlockSize) {
      done_.push_back(ctx_->md.Final());
      in_block_ = 0;
    }
  }
}

std::vector<Digest> BlockDigester::Finish() {
  if (in_block_ > 0 || done_.empty()) {
    done_.push_back(ctx_->md.Final());
  }
  std::vector<Digest> out = std::move(done_);
  Reset();
  return out;
}

void BlockDigester::Reset() {
  done_.clear();
  (void)ctx_->md.Final();
  in_block_ = 0;
  size_ = 0;
}

BackgroundDigester::BackgroundDigester() = default;

BackgroundDigester::~BackgroundDigester() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundDigester::Submit(std::string& buf) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      lk.unlock();
      digester_.Update(buf.data(), buf.size());
      buf.clear();
      return;
    }
  }
  cv_.wait(lk, [this] { return !busy_; });
  work_.swap(buf);
  buf.clear();
  busy_ = true;
  lk.unlock();
  cv_.notify_all();
}

void BackgroundDigester::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return busy_ || stop_; });
    if (!busy_) return;
    lk.unlock();
    digester_.Update(work_.data(), work_.size());
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

std::vector<Digest> BackgroundDigester::Finish() {
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return !busy_; });
  }
  return digester_.Finish();
}

std::string EtagFromDigests(int64_t size, const std::vector<Digest>& blocks) {
  if (blocks.empty()) return Encode(BlockCount(size), Sha1(""));
  // Below one block the content's own digest stands; from one block on, the
  // digest of the block digests.
  if (size < kBlockSize) return Encode(BlockCount(size), blocks.front());
  std::string all;
  all.reserve(blocks.size() * kDigestLen);
  for (const Digest& d : blocks) all += d;
  return Encode(BlockCount(size), Sha1(all));
}

ReadResult EtagReader::Read(char* buf, size_t len) {
  ReadResult r = r_.Read(buf, len);
  if (r.n > 0) digester_.Update(buf, r.n);
  return r;
}

util::Error Etag(const std::string& path, std::string& etag, util::Reporter& report) {
  platform::FileStatus st;
  return Compute(path, false, etag, st, report);
}

util::Error EtagWithStatus(const std::string& path, std::string& etag, platform::FileStatus& st,
                           util::Reporter& report) {
  return Compute(path, false, etag, st, report);
}

util::Error ETag(const std::string& path, std::string& etag, util::Reporter& report) {
  platform::FileStatus st;
  return Compute(path, true, etag, st, report);
}

}  // namespace transfer
