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
// Bytes the bit reader takes beyond those whose bits it has used (its 16-bit
// buffer): at the end of a body it may take this many past the input
// without the body being short.
inline constexpr int32_t Lh5LookAheadBytes = 2;

// Symbol s >= 256 is a match of length s - Lh5MatchOffset.
inline constexpr int32_t Lh5MatchOffset = 256 - Lh5MinMatch;

// Block header fields, in stream order.
inline constexpr int32_t Lh5BlockSizeBits = 16;    // symbols in the block; 0 stands for 65536
inline constexpr int32_t Lh5LenCodeCountBits = 5;  // count field of the code-length list
inline constexpr int32_t Lh5LenCodeSkipIndex = 3;  // a 2-bit zero-run field follows this many lengths
inline constexpr int32_t Lh5LenCodeSkipBits = 2;
inline constexpr int32_t Lh5SymbolCountBits = 9;   // count field of the symbol length list
// The symbol length list has room for one entry past the alphabet: a count
// of 511, or a zero run that ends there, fills it, and no table reads it.
inline constexpr int32_t Lh5SymbolLenEntries = Lh5SymbolCount + 1;
inline constexpr int32_t Lh5PosCountBits = 4;      // count field of the position-class list

// A small-alphabet length starts with 3 bits; 7 there continues as a run of
// 1-bits closed by a 0-bit, each 1-bit adding one to the length.
inline constexpr int32_t Lh5AuxLenFieldBits = 3;
inline constexpr int32_t Lh5AuxLenEscape = 7;

// Code-length alphabet: 0 is one zero length, 1 and 2 are runs of zero
// lengths with extra bits, and t >= 3 is the length t - 2.
inline constexpr int32_t Lh5LenCodeZero = 0;
inline constexpr int32_t Lh5LenCodeShortRun = 1;
inline constexpr int32_t Lh5ShortRunBits = 4;
inline constexpr int32_t Lh5ShortRunBase = 3;  // runs of 3..18
inline constexpr int32_t Lh5LenCodeLongRun = 2;
inline constexpr int32_t Lh5LongRunBits = 9;
inline constexpr int32_t Lh5LongRunBase = 20;  // runs of 20..531
inline constexpr int32_t Lh5LenCodeLengthBase = 2;

// Tree nodes of every alphabet are numbered from the alphabet's size upward,
// and a complete code over N symbols has fewer than N inner nodes: the
// largest alphabet's tree fits into 2 * 510 entries.
inline constexpr int32_t Lh5TreeSize = 2 * Lh5SymbolCount;

}  // namespace qx::lh5
