// Exact 64-bit multiply-then-divide through a 128-bit intermediate, which each compiler spells
// in its own way.
#pragma once

#include <cstdint>

namespace platform {

// The compiler's 128-bit integer (an extension of GCC's C++).
__extension__ typedef unsigned __int128 Uint128;

// floor(a * b / d) for a, b >= 0 and d > 0, exact while the quotient fits in 64 bits.
// Thread safety: a pure function.
inline int64_t MulDivFloor(int64_t a, int64_t b, int64_t d) {
  return static_cast<int64_t>(static_cast<Uint128>(a) * static_cast<uint64_t>(b) / static_cast<uint64_t>(d));
}

// ceil(a * b / d) for a, b >= 0 and d > 0, exact while the quotient fits in 64 bits.
inline int64_t MulDivCeil(int64_t a, int64_t b, int64_t d) {
  const Uint128 num = static_cast<Uint128>(a) * static_cast<uint64_t>(b);
  return static_cast<int64_t>((num + static_cast<uint64_t>(d) - 1) / static_cast<uint64_t>(d));
}

}  // namespace platform
