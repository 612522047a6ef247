// Exact 64-bit multiply-then-divide through a 128-bit intermediate, which each compiler spells
// in its own way.
#pragma once

#include <cstdint>

namespace platform {

// floor(a * b / d) for a, b >= 0 and d > 0, exact while the quotient fits in 64 bits.
// Thread safety: a pure function.
inline int64_t MulDivFloor(int64_t a, int64_t b, int64_t d) {
  return static_cast<int64_t>(static_cast<unsigned __int128>(a) * static_cast<uint64_t>(b) /
                              static_cast<uint64_t>(d));
}

// ceil(a * b / d) for a, b >= 0 and d > 0, exact while the quotient fits in 64 bits.
inline int64_t MulDivCeil(int64_t a, int64_t b, int64_t d) {
  const unsigned __int128 num = static_cast<unsigned __int128>(a) * static_cast<uint64_t>(b);
  return static_cast<int64_t>((num + static_cast<uint64_t>(d) - 1) / static_cast<uint64_t>(d));
}

}  // namespace platform
