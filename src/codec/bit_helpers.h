// Bit- and byte-level helpers shared by the decoders and the encoders.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "codec/errors.h"

namespace qx {

// The eight bytes at p as a big-endian number: the first byte lands in the
// top bits, and comparing two such numbers compares the byte strings.
inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Every check on a stream's code tables ends here: the formats carry no
// other check, so damage shows up as a table that cannot be right.
inline void CheckTable(bool ok) {
  if (!ok) [[unlikely]] throw ELZHBadDecodeTable();
}

// The first index from `from` (below limit) on at which the strings at a and
// b differ, or limit when they agree up to there. Compares eight bytes at a
// time, so it may read up to seven bytes past a + limit and b + limit; their
// content never decides anything.
inline int32_t Mismatch(const uint8_t* a, const uint8_t* b, int32_t from, int32_t limit) {
  for (int32_t k = from; k < limit; k += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + k, sizeof x);
    std::memcpy(&y, b + k, sizeof y);
    if (const uint64_t d = x ^ y; d != 0) {
      // The first differing byte is the lowest one in memory order.
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(d) : std::countl_zero(d);
      k += bit / 8;
      return k < limit ? k : limit;
    }
  }
  return limit;
}

// The word refill of the fast decoders. `bits` holds `count` unread bits,
// left-aligned, and p points at the first byte not yet loaded. Afterwards
// 56..63 bits are unread; the bits below count stay as loaded, and a later
// refill ORs the same bytes onto them again. Reads the eight bytes at p.
inline constexpr int RefillMinBits = 56;
template <typename Count>
[[gnu::always_inline]] inline void RefillWord(uint64_t& bits, Count& count, const uint8_t*& p) {
  bits |= LoadBigEndian64(p) >> count;
  p += (63 - count) >> 3;
  count |= static_cast<Count>(RefillMinBits);
}

}  // namespace qx
