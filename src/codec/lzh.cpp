// Placeholder until the LZH codec lands.
#include "codec/codecs.h"

namespace qx {
void LzhDecode(CodecFrame&, int32_t) { throw Exception("LZH decoding is not built yet"); }
void LzhEncode(CodecFrame&) { throw Exception("LZH encoding is not built yet"); }
}  // namespace qx
