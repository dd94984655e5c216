// Constants of the LH5 bit-stream format, shared by its decoder and encoder.
#pragma once

#include <cstdint>

namespace qx::lh5 {

inline constexpr int32_t Lh5WindowSize = 8192;   // window; indices taken modulo 8192
inline constexpr int32_t Lh5WindowMask = Lh5WindowSize - 1;
inline constexpr int32_t Lh5SymbolCount = 510;   // literals 0..255, match lengths 3..256
inline constexpr int32_t Lh5MinMatch = 3;
inline constexpr int32_t Lh5MaxMatch = 256;
inline constexpr int32_t Lh5PosCount = 14;       // position classes
inline constexpr int32_t Lh5LenCodeCount = 19;   // code-length alphabet
inline constexpr int32_t Lh5SymbolLookupBits = 12;
inline constexpr int32_t Lh5AuxLookupBits = 8;
inline constexpr int32_t Lh5MaxCodeLen = 16;

}  // namespace qx::lh5
