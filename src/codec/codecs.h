// Entry points of the built-in codecs; RunCodec dispatches to them.
#pragma once

#include <cstdint>

#include "codec/frame.h"

namespace qx {

void RleExpand(CodecFrame& frame);
void LzhDecode(CodecFrame& frame, int32_t DestSize);
void LzhEncode(CodecFrame& frame);
void Lh5Decode(CodecFrame& frame, int32_t DestSize);
void Lh5Encode(CodecFrame& frame);

}  // namespace qx
