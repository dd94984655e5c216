/*
 * The codec frame that every codec run shares: source and destination block buffers, the read
 * cursor, running sums, the output limit and the key bytes. A run builds a CodecFrame from
 * TCodecSettings. The codec pulls input through RefillSource, which unscrambles locked input,
 * reports progress and yields. It pushes output through WriteDestBytes, which scrambles in
 * compress mode, keeps the sum and enforces DestLimit. RunCodecFrom writes the last partial block
 * only after the codec returns, and ExpandCodec picks the built-in decoders by method number.
 */
#include "codec/frame.h"

#include "codec/codecs.h"
#include "platform/system.h"

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace qx {

int32_t PercentDone(int32_t Done, int32_t Total) {
  // Above 100000 the total is divided first so that Done * 100 cannot overflow: 150000 of 300000
  // gives 150000 / 3000 = 50.
  if (Total > 100000) return Done / (Total / 100);
  return Done * 100 / Total;
}

void DefaultYieldTimeSlice() { sys::YieldTimeSlice(); }

CodecFrame::CodecFrame(const TCodecSettings& settings, TStream& dest, TStream& source, int32_t sourceSize,
                       bool expand, bool locked)
    : Workspace(settings.Workspace),
      ProgressEvent(settings.OnShowProgress),
      SourceStream(source),
      DestStream(dest),
      SourceRemaining(sourceSize),
      SourceSize(sourceSize),
      RefuseReadPastInput(expand && settings.RefuseReadPastInput),
      UnscrambleSource(expand && settings.Key != 0 && locked),
      ScrambleDest(!expand && settings.Key != 0),
      YieldTimeSlice(settings.YieldTimeSlice),
      SourceBuffer(new uint8_t[kBlockSize]),
      PlainBuffer(UnscrambleSource ? new uint8_t[kBlockSize] : nullptr),
      DestBuffer(new uint8_t[kBlockSize]) {
  // In compress mode the output may not exceed the source size less the margin: with a source of
  // 1000 and a margin of 10, the limit is 990 bytes.
  if (expand || settings.UnlimitedOutput) {
    DestLimit = 0x7FFFFFFF;
  } else {
    // Written out in 64 bits: a margin may not make the limit wrap around.
    const int64_t limit = static_cast<int64_t>(sourceSize) - settings.CompressMargin;
    DestLimit = static_cast<int32_t>(limit < INT32_MIN ? INT32_MIN : limit > INT32_MAX ? INT32_MAX : limit);
  }
  // Little-endian order: a Key of 0x04030201 gives KeyBytes {1, 2, 3, 4}.
  const auto key = static_cast<uint32_t>(settings.Key);
  for (int i = 0; i < 4; ++i) KeyBytes[i] = static_cast<uint8_t>(key >> (8 * i));
}

bool CodecFrame::RefillSource() {
  // The flag is set first so that every early false return leaves it set.
  SourceExhausted = true;
  if (SourceRemaining <= 0) return false;
  // The chunk shrinks so that no read goes past the member's compressed size, and it stays shrunk
  // for later refills.
  if (ReadChunk > SourceRemaining) ReadChunk = SourceRemaining;
  const int32_t n = SourceStream.Read(SourceBuffer.get(), ReadChunk);
  if (n <= 0) return false;
  SourceRemaining -= n;
  SourceFill = n;
  SourceCursor = 0;
  if (UnscrambleSource) {
    // The whole block is consumed in order, so byte i meets key byte
    // KeyIndex + i.
    for (int32_t i = 0; i < n; ++i) PlainBuffer[i] = SourceBuffer[i] ^ KeyBytes[(KeyIndex + i) & 3];
  }
  if (ProgressEvent) {
    SourceDone += n;
    // The percentage is taken against bytes read plus bytes left: 16384 read with 16384 left gives
    // 50.
    int32_t percentage = PercentDone(SourceDone, SourceDone + SourceRemaining);
    ProgressEvent(percentage);
    // After an abort the block just read stays available, but the flag
    // stays set until a later refill succeeds.
    if (percentage == -1) return false;
  }
  if (YieldTimeSlice != nullptr) YieldTimeSlice();
  SourceExhausted = false;
  return true;
}

void CodecFrame::FailReadPastInput() const {
  throw EArchiveDamaged("Damaged archive: the member needs more than its " + std::to_string(SourceSize) +
                        " compressed bytes to expand (cut short?)");
}

// Called only from WriteDestBytes when a full block must make room, so a block that is filled
// exactly stays buffered until more output arrives or FlushFinal runs.
void CodecFrame::FlushDestBlock() {
  if (YieldTimeSlice != nullptr) YieldTimeSlice();
  DestStream.WriteBuffer(DestBuffer.get(), kBlockSize);
  DestFill = 0;
}

void CodecFrame::WriteDestBytes(const uint8_t* bytes, int32_t n) {
  while (n > 0) {
    // The limit is checked per chunk: with a limit of 990, a 1000-byte write stores 990 bytes and
    // then throws.
    if (DestLimit <= 0) throw EUnableToCompress();
    if (DestFill == kBlockSize) FlushDestBlock();
    int32_t chunk = kBlockSize - DestFill;
    if (chunk > n) chunk = n;
    if (chunk > DestLimit) chunk = DestLimit;
    uint8_t* out = DestBuffer.get() + DestFill;
    uint32_t sum = 0;
    if (ScrambleDest) {
      for (int32_t i = 0; i < chunk; ++i) out[i] = ScrambleByte(bytes[i]);
    } else {
      std::memcpy(out, bytes, static_cast<size_t>(chunk));
    }
    // The sum covers the bytes as they are buffered for output, after any scrambling.
    for (int32_t i = 0; i < chunk; ++i) sum += out[i];
    DestSum += sum;
    DestLimit -= chunk;
    DestFill += chunk;
    DestCount += chunk;
    bytes += chunk;
    n -= chunk;
  }
}

void CodecFrame::FlushFinal() {
  // Reached only when the codec returns normally; if the codec throws, output still held in the
  // buffer is never written.
  if (DestFill > 0) DestStream.WriteBuffer(DestBuffer.get(), DestFill);
  DestFill = 0;
}

int32_t RunCodecFrom(const TCodecTable& Codecs, const TCodecSettings& Settings, TStream& Dest, TStream& Source,
                     int32_t SourceSize, int32_t DestSize, uint8_t Method, uint32_t& Checksum, bool Expand,
                     bool Locked) {
  // The frame owns its block buffers; its destruction releases them on
  // every path.
  auto frame = std::make_unique<CodecFrame>(Settings, Dest, Source, SourceSize, Expand, Locked);
  // Methods beyond the table or without an entry, such as stored or custom, run nothing and report
  // checksum 0 and the untouched count.
  const TCodecRun codec = Method < kMethodCount ? Codecs[Method] : nullptr;
  if (codec == nullptr) {
    Checksum = 0;
    return frame->DestCount;
  }
  codec(*frame, DestSize);
  // Expanding checks the sum of the output; compressing reports the frame's source sum.
  Checksum = Expand ? frame->DestSum : frame->SourceSum;
  frame->FlushFinal();
  return frame->DestCount;
}

int32_t ExpandCodec(const TCodecSettings& Settings, TStream& Dest, TStream& Source, int32_t SourceSize,
                    int32_t DestSize, uint8_t Method, uint32_t& Checksum, bool Locked) {
  // Built at compile time with entries only for RLE, LZH and LH5; the RLE wrapper ignores
  // DestSize.
  static constexpr TCodecTable kExpanders = [] {
    TCodecTable table{};
    table[MethodNumber(TMethod::Rle)] = [](CodecFrame& frame, int32_t) { RleExpand(frame); };
    table[MethodNumber(TMethod::Lzh)] = LzhDecode;
    table[MethodNumber(TMethod::Lh5)] = Lh5Decode;
    return table;
  }();
  return RunCodecFrom(kExpanders, Settings, Dest, Source, SourceSize, DestSize, Method, Checksum, true, Locked);
}

}  // namespace qx
