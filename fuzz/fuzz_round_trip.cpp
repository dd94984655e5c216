// The LZH and LH5 round trip: arbitrary input compressed and expanded again
// equals the input, with and without a key.
//
// Input: [options][key u32][data...]
//   options bit 0: 0 LZH, 1 LH5; bit 1: use the key (scrambled body,
//   expanded as locked); bit 2: the ordinary output limit (margin 0: the
//   body may be as long as the input, no longer) instead of a margin that
//   never trips it.
#include <climits>
#include <cstdint>

#include "archive/archive_format.h"
#include "codec/frame.h"
#include "fuzz_util.h"

using namespace qx;
using namespace qx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  const uint8_t options = in.Byte();
  const uint32_t key = in.U32();
  const Bytes input = in.Rest();
  const uint8_t method = (options & 1) != 0 ? kMethodLh5 : kMethodLzh;
  const bool limited = (options & 4) != 0;

  TCodecSettings settings;
  settings.Key = (options & 2) != 0 ? static_cast<int32_t>(key) : 0;
  // A margin this negative lifts the limit to the largest stream size.
  settings.CompressMargin = limited ? 0 : INT32_MIN;
  const auto inputSize = static_cast<int32_t>(input.size());

  TMemoryStream plain(input);
  TMemoryStream packed;
  uint32_t packSum = 0;
  int32_t packedSize = 0;
  try {
    packedSize = RunCodec(settings, packed, plain, inputSize, 0, method, packSum, false, false);
  } catch (const EUnableToCompress&) {
    if (!limited) Fail("the output limit tripped with a margin that lifts it");
    if (packed.Data().size() % CodecFrame::kBlockSize != 0) Fail("partial block written before the limit");
    if (static_cast<int64_t>(packed.Data().size()) > inputSize) Fail("wrote past the limit");
    return 0;
  }
  if (packedSize != static_cast<int32_t>(packed.Data().size())) Fail("compressed size is not what was written");
  if (limited && packedSize > inputSize) Fail("compressed past the limit");
  if (packSum != ByteSum(input)) Fail("compress checksum is not the input's byte sum");

  packed.SetPosition(0);
  TMemoryStream unpacked;
  uint32_t unpackSum = 0;
  RunCodec(settings, unpacked, packed, packedSize, inputSize, method, unpackSum, true, settings.Key != 0);
  if (unpacked.Data() != input) Fail("round trip changed the data");
  if (unpackSum != packSum) Fail("round trip checksum differs");
  return 0;
}
