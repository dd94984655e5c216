// The codec frame: block-buffered byte input and output shared by every
// built-in codec, with the byte sums, the key scrambling, the progress
// reports and the output limit.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "codec/codec_settings.h"
#include "codec/errors.h"
#include "codec/method.h"
#include "platform/stream.h"
#include "platform/system.h"

namespace qx {

namespace lh5 {
class Lh5Encoder;
}

// Codec tables that one run leaves to the next on the same thread, instead
// of each run allocating and clearing its own: a tool that packs many small
// members keeps one per thread. Each run still starts from the state a new
// table has (the bodies do not change), resetting only what the run before
// used. A workspace serves one run at a time.
class TCodecWorkspace {
 public:
  TCodecWorkspace();
  ~TCodecWorkspace();
  TCodecWorkspace(const TCodecWorkspace&) = delete;
  TCodecWorkspace& operator=(const TCodecWorkspace&) = delete;

  std::unique_ptr<lh5::Lh5Encoder> Lh5Encoder;  // the LH5 encoder of the last run
};

// Progress percentage: Done div (Total div 100) for large totals, else
// Done * 100 div Total (both truncating toward zero).
int32_t PercentDone(int32_t Done, int32_t Total);

// The state of one codec run. It lives exactly as long as the run; every
// codec pulls its input through ReadSourceByte and pushes its output through
// WriteDestByte.
class CodecFrame {
 public:
  static constexpr int32_t kBlockSize = 8192;

  CodecFrame(const TCodecSettings& settings, TStream& dest, TStream& source, int32_t sourceSize,
             bool expand, bool locked);
  CodecFrame(const CodecFrame&) = delete;
  CodecFrame& operator=(const CodecFrame&) = delete;

  // The next input byte, or 0 with SourceExhausted set.
  uint8_t ReadSourceByte() {
    if (SourceCursor < SourceFill) return TakeSourceByte();
    if (!RefillSource()) return 0;
    return TakeSourceByte();
  }

  // Appends one output byte. REQUIRES: fewer than DestLimit bytes written, or
  // EUnableToCompress is raised.
  void WriteDestByte(uint8_t B) {
    if (DestLimit <= 0) throw EUnableToCompress();
    --DestLimit;
    if (DestFill == kBlockSize) FlushDestBlock();
    if (ScrambleDest) B = ScrambleByte(B);
    DestBuffer[DestFill] = B;
    DestSum += B;
    ++DestFill;
    ++DestCount;
  }

  uint8_t ScrambleByte(uint8_t B) {
    const uint8_t result = B ^ KeyBytes[KeyIndex];
    KeyIndex = static_cast<int16_t>((KeyIndex + 1) & 3);
    return result;
  }

  // Bulk access for fast codecs. Each operation has exactly the effects of
  // the byte operations it stands for, in the same order.

  // The unread rest of the current block, already unscrambled.
  int32_t SourceAvailable() const { return SourceFill - SourceCursor; }
  const uint8_t* SourcePeek() const { return (UnscrambleSource ? PlainBuffer : SourceBuffer).get() + SourceCursor; }
  // Consumes n bytes of the current block, as n ReadSourceByte calls would.
  // REQUIRES: 0 <= n <= SourceAvailable().
  void SourceSkip(int32_t n) {
    for (int32_t i = 0; i < n; ++i) SourceSum += SourceBuffer[SourceCursor + i];
    if (UnscrambleSource) KeyIndex = static_cast<int16_t>((KeyIndex + n) & 3);
    SourceCursor += n;
  }
  // Reads the next block, as ReadSourceByte does when the current one is
  // used up (progress report, abort, SourceExhausted). Returns false when it
  // has no byte to deliver; after an abort the block read may still be
  // available. REQUIRES: SourceAvailable() == 0.
  bool SourceNextBlock() { return RefillSource(); }
  // True when the current block is used up and nothing is left to read: from
  // here on every ReadSourceByte call only returns 0 with SourceExhausted set.
  bool SourceDrained() const { return SourceCursor >= SourceFill && SourceRemaining <= 0; }
  // Appends n bytes, as n WriteDestByte calls would.
  void WriteDestBytes(const uint8_t* bytes, int32_t n);

  // Writes the final partial block; only on a normal end of the run.
  void FlushFinal();

  // Set when ReadSourceByte had no byte to deliver.
  bool SourceExhausted = false;

  // Expand mode: a decoder calls this once it has used bits that its input
  // did not hold (bits it took as zeros after the input ended), as a body
  // cut short makes it. Look-ahead does not count: a bit reader that has
  // taken zero bytes only to keep its buffer full has used none of their
  // bits. Sets ReadPastInput; with the settings' RefuseReadPastInput it
  // raises EArchiveDamaged instead.
  void NoteReadPastInput() {
    ReadPastInput = true;
    if (RefuseReadPastInput) FailReadPastInput();
  }
  bool ReadPastInput = false;

  TCodecWorkspace* const Workspace;  // from the settings; may be empty

  uint32_t SourceSum = 0;  // bytes as read from the source (before unscrambling)
  uint32_t DestSum = 0;    // bytes as stored for output (after scrambling)
  int32_t DestCount = 0;   // bytes written; the compressed size in compress mode
  int32_t DestLimit;       // bytes that may still be written

  // RLE expander state, started fresh with every run.
  uint8_t RlePrevByte = 0;
  int32_t RleRunCount = 0;

 private:
  uint8_t TakeSourceByte() {
    uint8_t b = SourceBuffer[SourceCursor];
    SourceSum += b;
    if (UnscrambleSource) b = ScrambleByte(b);
    ++SourceCursor;
    return b;
  }
  bool RefillSource();
  void FlushDestBlock();
  [[noreturn]] void FailReadPastInput() const;

  TShowProgressEvent ProgressEvent;
  TStream& SourceStream;
  TStream& DestStream;
  int32_t SourceCursor = 0;
  int32_t SourceFill = 0;
  int32_t DestFill = 0;
  int32_t SourceRemaining;
  const int32_t SourceSize;
  const bool RefuseReadPastInput;
  int32_t ReadChunk = kBlockSize;
  int32_t SourceDone = 0;
  bool UnscrambleSource;
  bool ScrambleDest;
  TCodecSettings::TYieldProc YieldTimeSlice;
  uint8_t KeyBytes[4];
  int16_t KeyIndex = 0;
  // Each block has an allocation of its own, so that a read past the end of
  // one is caught by the address checks instead of landing in the next.
  std::unique_ptr<uint8_t[]> SourceBuffer;
  std::unique_ptr<uint8_t[]> PlainBuffer;  // SourceBuffer unscrambled, for locked bodies only
  std::unique_ptr<uint8_t[]> DestBuffer;
};

// Runs the codec for Method in the given direction over SourceSize bytes of
// Source and writes the result to Dest. On a normal end Checksum receives the
// sum of the uncompressed bytes (DestSum expanding, SourceSum compressing).
// Returns DestCount (the compressed size in compress mode).
int32_t RunCodec(const TCodecSettings& Settings, TStream& Dest, TStream& Source, int32_t SourceSize,
                 int32_t DestSize, uint8_t Method, uint32_t& Checksum, bool Expand, bool Locked);

// RunCodec with Expand set, through a table of the expanders alone: a
// program that only reads archives links no compressing code.
int32_t ExpandCodec(const TCodecSettings& Settings, TStream& Dest, TStream& Source, int32_t SourceSize,
                    int32_t DestSize, uint8_t Method, uint32_t& Checksum, bool Locked);

// One codec run of either direction by method number (a TMethod); an empty
// entry, or a number past the table, runs nothing and reports a checksum of 0.
using TCodecRun = void (*)(CodecFrame& frame, int32_t DestSize);
using TCodecTable = std::array<TCodecRun, kMethodCount>;
int32_t RunCodecFrom(const TCodecTable& Codecs, const TCodecSettings& Settings, TStream& Dest, TStream& Source,
                     int32_t SourceSize, int32_t DestSize, uint8_t Method, uint32_t& Checksum, bool Expand,
                     bool Locked);

}  // namespace qx
