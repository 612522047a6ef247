#include "upload/claims.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

#include "state/appdir.h"

namespace transfer {

namespace {

// A table of 2^bits slots holds a name's record number + 1 in the low
// `bits` bits of its slot and more bits of the name's hash above them.
constexpr size_t kFirstSlots = 1024;
// The largest table: 2^31 slots, 2^31 * 7/8 names.
constexpr int kMaxBits = 31;
// Where each record starts is kept for every kMarkEvery-th one; a record in
// between is found by reading on from the mark before it.
constexpr int64_t kMarkEvery = 64;
// Records are written out once this much is gathered.
constexpr size_t kFlushAt = 256 * 1024;
// Records are read back in pieces of this size at least: a table rebuilt
// after growing reads the file from start to end.
constexpr size_t kReadPiece = 64 * 1024;
// A record: archive name length and path length (4 bytes each,
// little-endian), then both texts.
constexpr size_t kHeader = 8;

uint64_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

// The hash bits a slot keeps beside the record number: taken from the top
// half of the hash, of which the slot's position uses none.
uint32_t Tag(uint64_t hash, int bits) { return static_cast<uint32_t>(hash >> 32) >> bits; }

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t GetU32(std::string_view in) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  return v;
}

}  // namespace

ArchiveClaims::ArchiveClaims(std::string scratch_dir) : scratch_dir_(std::move(scratch_dir)) {}

ArchiveClaims::~ArchiveClaims() {
  in_.Close();
  (void)out_.Close();
}

void ArchiveClaims::OpenScratch() {
  opened_ = true;
  const std::string dir = scratch_dir_.empty() ? state::AppDir() : scratch_dir_;
  if (platform::MakeDirs(dir, 0700)) return;
  if (platform::WriteFile::CreateTemp(dir, "claims-", ".tmp", 0600, out_)) return;
  // The name goes at once: the open handles keep the file (on Windows
  // until they are closed), and nothing is left behind however the run ends.
  if (platform::File::Open(out_.Path(), in_) || platform::RemoveFile(out_.Path())) {
    const std::string path = out_.Path();
    in_.Close();
    (void)out_.Close();
    (void)platform::RemoveFile(path);
    return;
  }
  spill_ = true;
}

util::Error ArchiveClaims::Append(std::string_view archive, std::string_view path, int64_t& offset) {
  if (!opened_) OpenScratch();
  offset = flushed_ + static_cast<int64_t>(pending_.size());
  if (archive.size() > UINT32_MAX || path.size() > UINT32_MAX) {
    return util::Error("the list of the run's archive names is full");
  }
  if (count_ % kMarkEvery == 0) marks_.push_back(offset);
  PutU32(pending_, static_cast<uint32_t>(archive.size()));
  PutU32(pending_, static_cast<uint32_t>(path.size()));
  pending_.append(archive);
  pending_.append(path);
  if (spill_ && pending_.size() >= kFlushAt) {
    if (out_.Write(pending_)) {
      // What reached the file may be cut short: it is never read, and the
      // records stay in memory from here on.
      spill_ = false;
    } else {
      flushed_ += static_cast<int64_t>(pending_.size());
      pending_.clear();
    }
  }
  return {};
}

util::Error ArchiveClaims::ReadBytes(int64_t offset, size_t n, std::string& out) {
  if (offset >= flushed_) {
    const size_t at = static_cast<size_t>(offset - flushed_);
    if (at > pending_.size() || pending_.size() - at < n) return util::Error("claims record out of range");
    out.assign(pending_, at, n);
    return {};
  }
  // Whole records are written out: one that starts in the file ends there.
  const bool cached = cache_at_ >= 0 && offset >= cache_at_ &&
                      offset - cache_at_ + static_cast<int64_t>(n) <= static_cast<int64_t>(cache_.size());
  if (!cached) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(flushed_ - offset, static_cast<int64_t>(std::max(kReadPiece, n))));
    cache_.resize(want);
    cache_at_ = -1;
    size_t have = 0;
    while (have < want) {
      size_t got = 0;
      if (util::Error err = in_.ReadAt(cache_.data() + have, want - have, offset + static_cast<int64_t>(have), got)) {
        return err;
      }
      if (got == 0) break;
      have += got;
    }
    cache_.resize(have);
    cache_at_ = offset;
    if (have < n) return util::Error("read " + in_.Path() + ": the file ended early");
  }
  out.assign(cache_, static_cast<size_t>(offset - cache_at_), n);
  return {};
}

util::Error ArchiveClaims::ReadRecord(int64_t offset, std::string& archive, std::string& path, int64_t& next) {
  std::string head;
  if (util::Error err = ReadBytes(offset, kHeader, head)) return err;
  const size_t alen = GetU32(head);
  const size_t plen = GetU32(std::string_view(head).substr(4));
  std::string body;
  if (util::Error err = ReadBytes(offset + static_cast<int64_t>(kHeader), alen + plen, body)) return err;
  archive.assign(body, 0, alen);
  path.assign(body, alen, plen);
  next = offset + static_cast<int64_t>(kHeader + alen + plen);
  return {};
}

util::Error ArchiveClaims::ReadNumbered(int64_t record, std::string& archive, std::string& path) {
  int64_t at = marks_[static_cast<size_t>(record / kMarkEvery)];
  int64_t next = 0;
  for (int64_t r = record - record % kMarkEvery;; ++r, at = next) {
    if (util::Error err = ReadRecord(at, archive, path, next)) return err;
    if (r == record) return {};
  }
}

void ArchiveClaims::Insert(uint64_t hash, int64_t record) {
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(hash) & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = (Tag(hash, bits_) << bits_) | static_cast<uint32_t>(record + 1);
}

util::Error ArchiveClaims::Grow() {
  if (bits_ >= kMaxBits) return util::Error("the list of the run's archive names is full");
  // The slots keep too little of each hash to place a name in a larger
  // table: the table is built anew from the records, in order, and the old
  // one goes first, so that the two are never held at once.
  const size_t larger = slots_.size() * 2;
  std::vector<uint32_t>().swap(slots_);
  slots_.assign(larger, 0);
  ++bits_;
  const int64_t end = flushed_ + static_cast<int64_t>(pending_.size());
  std::string archive, path;
  int64_t record = 0;
  for (int64_t at = 0; at < end; ++record) {
    int64_t next = 0;
    if (util::Error err = ReadRecord(at, archive, path, next)) return err;
    Insert(Hash(archive), record);
    at = next;
  }
  return {};
}

ArchiveClaims::Outcome ArchiveClaims::Claim(std::string_view archive, std::string_view path, std::string& first,
                                            util::Error& err) {
  // A table that could not be rebuilt misses names: no answer from it holds.
  if (broken_) {
    err = broken_;
    return Outcome::kFailed;
  }
  if (slots_.empty()) {
    slots_.assign(kFirstSlots, 0);
    bits_ = std::countr_zero(kFirstSlots);
  }
  // At most seven eighths full: a search for a free slot stays within a few
  // cache lines, and a table of 2^k slots holds up to 0.875 * 2^k names.
  if (static_cast<size_t>(count_ + 1) * 8 > slots_.size() * 7) {
    if (util::Error e = Grow()) {
      broken_ = e;
      err = e;
      return Outcome::kFailed;
    }
  }
  const uint64_t hash = Hash(archive);
  const uint32_t tag = Tag(hash, bits_);
  const size_t mask = slots_.size() - 1;
  const uint32_t number_mask = static_cast<uint32_t>(mask);
  size_t i = static_cast<size_t>(hash) & mask;
  std::string a, p;
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    if ((slots_[i] >> bits_) != tag) continue;
    if (util::Error e = ReadNumbered(static_cast<int64_t>(slots_[i] & number_mask) - 1, a, p)) {
      err = e;
      return Outcome::kFailed;
    }
    if (a != archive) continue;
    if (p == path) return Outcome::kSameFile;
    first = std::move(p);
    return Outcome::kTaken;
  }
  int64_t offset = 0;
  if (util::Error e = Append(archive, path, offset)) {
    err = e;
    return Outcome::kFailed;
  }
  slots_[i] = (tag << bits_) | static_cast<uint32_t>(count_ + 1);
  ++count_;
  return Outcome::kNew;
}

}  // namespace transfer
