// The straightforward "LZH" decoder.
#include <cstring>
#include <memory>

#include "codec/reference/lzh_decode.h"

namespace qx {
namespace lzh {

void LzhDecoder::Decode(int32_t DestSize) {
  LzhStartHuffman();
  LzhInBits = 0;
  LzhInCount = 0;
  // The whole ring starts as spaces, so even a malformed body that copies
  // from positions not yet written finds a defined window.
  std::memset(LzhWindow, LzhFillByte, sizeof LzhWindow);
  int32_t r = LzhStartPosition;
  // 64 bits: the last match may carry the count up to 59 past DestSize.
  int64_t produced = 0;
  while (produced < DestSize) {
    const int32_t s = LzhReadSymbol();
    if (s < 256) {
      const auto b = static_cast<uint8_t>(s);
      Frame.WriteDestByte(b);
      LzhWindow[r] = b;
      r = (r + 1) & LzhWindowMask;
      ++produced;
    } else {
      const int32_t p = LzhReadPosition();
      const int32_t length = LzhSymbolLength(s);
      // Byte by byte: a match may overlap the bytes it produces.
      int32_t from = (r - p - 1) & LzhWindowMask;
      for (int32_t k = 0; k < length; ++k) {
        const uint8_t b = LzhWindow[from];
        Frame.WriteDestByte(b);
        LzhWindow[r] = b;
        r = (r + 1) & LzhWindowMask;
        from = (from + 1) & LzhWindowMask;
      }
      produced += length;
    }
  }
  NoteZerosUsed();
}

}  // namespace lzh

void LzhDecodeReference(CodecFrame& frame, int32_t DestSize) {
  if (DestSize == 0) return;
  auto decoder = std::make_unique<lzh::LzhDecoder>(frame);
  decoder->Decode(DestSize);
}

}  // namespace qx
