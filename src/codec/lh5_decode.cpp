// Placeholder until the LH5 decoder lands.
#include "codec/codecs.h"

namespace qx {
void Lh5Decode(CodecFrame&, int32_t) { throw Exception("LH5 decoding is not built yet"); }
}  // namespace qx
