// Placeholder until the LH5 encoder lands.
#include "codec/codecs.h"

namespace qx {
void Lh5Encode(CodecFrame&) { throw Exception("LH5 encoding is not built yet"); }
}  // namespace qx
