// RunCodec, the entry for both directions. It lives apart from the frame so
// that a program that only expands (through ExpandCodec) never links the
// encoders.
#include "codec/codecs.h"
#include "codec/errors.h"
#include "codec/frame.h"

namespace qx {

int32_t RunCodec(const TCodecSettings& Settings, TStream& Dest, TStream& Source, int32_t SourceSize,
                 int32_t DestSize, uint8_t Method, uint32_t& Checksum, bool Expand, bool Locked) {
  if (!Expand && Method == MethodNumber(TMethod::Rle)) throw EUnrecognizedCompressionMethod(kMsgRleCompressionDisabled);
  if (Expand) return ExpandCodec(Settings, Dest, Source, SourceSize, DestSize, Method, Checksum, Locked);
  static constexpr TCodecTable kCompressors = [] {
    TCodecTable table{};
    table[MethodNumber(TMethod::Lzh)] = [](CodecFrame& frame, int32_t) { LzhEncode(frame); };
    table[MethodNumber(TMethod::Lh5)] = [](CodecFrame& frame, int32_t) { Lh5Encode(frame); };
    return table;
  }();
  return RunCodecFrom(kCompressors, Settings, Dest, Source, SourceSize, DestSize, Method, Checksum, false, Locked);
}

}  // namespace qx
