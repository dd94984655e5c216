// Each expander through RunCodec: an RLE, LZH or LH5 body of arbitrary bytes
// with an arbitrary (bounded) DestSize, with and without a key, locked or
// not, with a source shorter than SourceSize and with a progress handler
// that aborts.
//
// Input: [options][more options][DestSize u16][key u32][body...]
//   options bits 0-1: 0 RLE, 1 LZH, 2 and 3 LH5; bit 2: use the key;
//   bit 3: Locked; bit 4: DestSize negative; bit 5: DestSize times 8;
//   bit 6: SourceSize 100 bytes past the body; bit 7: abort at the 2nd report.
//   more options bit 0: SourceSize half the body (the stream holds more).
//
// Checks: LZH and RLE never raise; LH5 raises ELZHBadDecodeTable only; no
// byte past SourceSize is read; a normal end writes DestSize bytes plus at
// most the last match (59 LZH, 255 LH5), none for DestSize <= 0, and
// reports the byte sum of what it wrote; an exception leaves whole
// 8192-byte blocks only.
#include <algorithm>
#include <cstdint>
#include <string>

#include "archive/archive_format.h"
#include "codec/errors.h"
#include "codec/frame.h"
#include "fuzz_util.h"

using namespace qx;
using namespace qx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  const uint8_t options = in.Byte();
  const uint8_t moreOptions = in.Byte();
  const uint16_t destField = in.U16();
  const uint32_t key = in.U32();
  const Bytes body = in.Rest();

  static constexpr uint8_t kMethods[4] = {kMethodRle, kMethodLzh, kMethodLh5, kMethodLh5};
  const uint8_t method = kMethods[options & 3];
  TCodecSettings settings;
  settings.Key = (options & 4) != 0 ? static_cast<int32_t>(key) : 0;
  const bool locked = (options & 8) != 0;
  int32_t destSize = (options & 32) != 0 ? destField * 8 : destField;
  if ((options & 16) != 0) destSize = -1 - destSize;
  auto sourceSize = static_cast<int32_t>(body.size() + ((options & 64) != 0 ? 100 : 0));
  if ((moreOptions & 1) != 0) sourceSize = static_cast<int32_t>(body.size() / 2);
  int reports = 0;
  if ((options & 128) != 0) {
    settings.OnShowProgress = [&reports](int32_t& percentage) {
      if (++reports == 2) percentage = -1;
    };
  }

  TMemoryStream source(body);
  TMemoryStream dest;
  uint32_t checksum = 0xDEADBEEF;
  const int32_t slack = method == kMethodLh5 ? 255 : 59;
  try {
    RunCodec(settings, dest, source, sourceSize, destSize, method, checksum, true, locked);
  } catch (const ELZHBadDecodeTable&) {
    if (method != kMethodLh5) Fail("ELZHBadDecodeTable from a codec other than LH5");
    if (source.Position() > sourceSize) Fail("read past SourceSize");
    if (dest.Data().size() % CodecFrame::kBlockSize != 0) Fail("partial block written before an exception");
    if (static_cast<int64_t>(dest.Data().size()) > std::max(destSize, 0) + slack) Fail("LH5 wrote past its limit");
    return 0;
  }
  const int64_t written = static_cast<int64_t>(dest.Data().size());
  if (source.Position() > sourceSize) Fail("read past SourceSize");
  if (checksum != ByteSum(dest.Data())) Fail("checksum is not the byte sum of the output");
  if (method == kMethodRle) {
    if (written > 127 * static_cast<int64_t>(body.size()) + 1) Fail("RLE output larger than its codes allow");
    return 0;
  }
  if (destSize <= 0) {
    if (written != 0) Fail("output for a DestSize of 0 or less");
  } else if (written < destSize || written > static_cast<int64_t>(destSize) + slack) {
    Fail("output of " + std::to_string(written) + " bytes for DestSize " + std::to_string(destSize));
  }
  return 0;
}
