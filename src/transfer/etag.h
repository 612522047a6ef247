// The service's ETag of a local file: the block count (4 bytes, little-endian)
// followed by a SHA-1 digest, as 32 characters of URL-safe base64.
//
// Files of more than one block digest the concatenation of the per-block
// SHA-1 digests; a single-block file digests its content directly. The two
// entry points differ only for a file of exactly BLKSIZE bytes: Etag treats it
// as a block list of one, ETag (the ETag command) as a single block.
//
// Both read the file once, sequentially, in bounded reads; both keep no shared
// state and may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fs.h"
#include "util/error.h"

namespace transfer {

// Program-wide block size: the ETag block, the default multipart part size
// and the multi-range download block.
inline constexpr int64_t BLKSIZE = 4194304;

// ETag as used by uploads, resume records and the sync index (single-block
// when size < BLKSIZE). Sets `etag` and returns no error on success. On
// failure (open, status or read error, or a file that shrinks while it is
// read) `etag` is "" and the failure's text is logged at error level and
// returned. Bytes appended after the size was taken are not read.
util::Error Etag(const std::string& path, std::string& etag);

// Etag that also gives the status of the file it read, taken from the open
// file (kind, size, modification time): the size the ETag was computed over,
// with no separate look-up by name.
util::Error EtagWithStatus(const std::string& path, std::string& etag, platform::FileStatus& st);

// ETag as printed by the ETag command (single-block when size <= BLKSIZE).
// Failures as for Etag.
util::Error ETag(const std::string& path, std::string& etag);

}  // namespace transfer
