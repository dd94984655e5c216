// Sample data for the codec tests and runs of the codecs through RunCodec,
// as a caller sets them up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx::test {

using Bytes = std::vector<uint8_t>;

// Size bytes of uniform noise, the same for the same seed.
Bytes RandomBytes(size_t size, uint32_t seed);

// Exact repeats mixed into TextLike: now and then 3..MaxLength + 2 bytes
// copied from up to MaxDistance back (near and far matches for a decoder's
// window). None by default.
struct TextRepeats {
  size_t MaxLength = 0;
  size_t MaxDistance = 0;
};

// Prose-like text, the same for the same seed: words of a skewed
// vocabulary, punctuation, line breaks, and the repeats asked for.
Bytes TextLike(size_t size, uint32_t seed, TextRepeats repeats = {});

// What one RunCodec call leaves behind.
struct CodecRun {
  Bytes Output;
  uint32_t Checksum = 0;
  int32_t Count = 0;           // RunCodec's result
  int64_t SourcePosition = 0;  // how far the source was read
};

// Compresses data with the encoder of method; the output limit is lifted
// unless Unlimited is false.
CodecRun CompressRun(uint8_t method, const Bytes& data, int32_t key = 0, bool Unlimited = true);

// Expands body with the decoder of method into DestSize bytes. Checksum
// starts at a value that RunCodec must overwrite.
CodecRun ExpandRun(uint8_t method, const Bytes& body, int32_t DestSize, int32_t key = 0, bool locked = false);

}  // namespace qx::test
