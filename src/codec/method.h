// The compression methods by number, as a member header stores them.
#pragma once

#include <cstdint>

namespace qx {

enum class TMethod : uint8_t { Stored = 0, Rle = 1, Lzh = 2, Custom = 3, Lh5 = 4 };
inline constexpr int kMethodCount = 5;

constexpr uint8_t MethodNumber(TMethod M) { return static_cast<uint8_t>(M); }

}  // namespace qx
