// Each expander through RunCodec: an RLE, LZH or LH5 body of arbitrary bytes
// with an arbitrary (bounded) DestSize, with and without a key, locked or
// not, with a source shorter than SourceSize and with a progress handler
// that aborts, and with the checking readers' refusal of bodies that end
// before their data.
//
// Input: [options][more options][DestSize u16][key u32][body...]
//   options bits 0-1: 0 RLE, 1 LZH, 2 and 3 LH5; bit 2: use the key;
//   bit 3: Locked; bit 4: DestSize negative; bit 5: DestSize times 8;
//   bit 6: SourceSize 100 bytes past the body; bit 7: abort at the 2nd report.
//   more options bit 0: SourceSize half the body (the stream holds more);
//   bit 1: a progress handler that only records the reports;
//   bit 2: RefuseReadPastInput.
//
// Checks: LZH and RLE never raise but EArchiveDamaged with the refusal; LH5
// raises ELZHBadDecodeTable only, and with the refusal EArchiveDamaged; no
// byte past SourceSize is read; a normal end writes DestSize bytes plus at
// most the last match (59 LZH, 255 LH5), none for DestSize <= 0, and
// reports the byte sum of what it wrote; an exception leaves whole
// 8192-byte blocks only. The fast LZH and LH5 decoders behind RunCodec
// agree with the straightforward reference decoders in everything: output,
// checksum, exception, progress reports and how far the input was read.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "codec/codecs.h"
#include "codec/errors.h"
#include "codec/frame.h"
#include "codec/reference/lh5_decode.h"
#include "codec/reference/lzh_decode.h"
#include "fuzz_util.h"

using namespace qx;
using namespace qx::fuzz;

namespace {

struct Run {
  TCodecSettings Settings;
  int32_t SourceSize;
  int32_t DestSize;
  uint8_t Method;
  bool Locked;
  bool Report;  // a progress handler is set
  bool Abort;   // the progress handler aborts at its second report
};

// The exception a run ended with.
enum class TRaised : uint8_t { None, BadTable, ReadPastInput };

struct Outcome {
  TRaised Raised = TRaised::None;
  Bytes Output;
  uint32_t Checksum = 0xDEADBEEF;
  int64_t SourcePosition = 0;
  std::vector<int32_t> Reports;
};

TShowProgressEvent Recorder(Outcome& outcome, bool abort) {
  return [&outcome, abort](int32_t& percentage) {
    outcome.Reports.push_back(percentage);
    if (abort && outcome.Reports.size() == 2) percentage = -1;
  };
}

// Through RunCodec, that is through the fast decoders.
Outcome Expand(const Run& run, const Bytes& body) {
  Outcome outcome;
  TCodecSettings settings = run.Settings;
  if (run.Report) settings.OnShowProgress = Recorder(outcome, run.Abort);
  TMemoryStream source(body);
  TMemoryStream dest;
  try {
    RunCodec(settings, dest, source, run.SourceSize, run.DestSize, run.Method, outcome.Checksum, true, run.Locked);
  } catch (const ELZHBadDecodeTable&) {
    if (run.Method != kMethodLh5) Fail("ELZHBadDecodeTable from a codec other than LH5");
    outcome.Raised = TRaised::BadTable;
  } catch (const EArchiveDamaged&) {
    if (!run.Settings.RefuseReadPastInput) Fail("EArchiveDamaged without RefuseReadPastInput");
    outcome.Raised = TRaised::ReadPastInput;
  }
  outcome.Output = dest.Data();
  outcome.SourcePosition = source.Position();
  return outcome;
}

// Through the reference decoder, in a frame set up as RunCodec does.
Outcome ExpandReference(const Run& run, const Bytes& body) {
  Outcome outcome;
  TCodecSettings settings = run.Settings;
  if (run.Report) settings.OnShowProgress = Recorder(outcome, run.Abort);
  TMemoryStream source(body);
  TMemoryStream dest;
  auto frame = std::make_unique<CodecFrame>(settings, dest, source, run.SourceSize, true, run.Locked);
  try {
    if (run.Method == kMethodLh5) {
      Lh5DecodeReference(*frame, run.DestSize);
    } else {
      LzhDecodeReference(*frame, run.DestSize);
    }
    outcome.Checksum = frame->DestSum;
    frame->FlushFinal();
  } catch (const ELZHBadDecodeTable&) {
    outcome.Raised = TRaised::BadTable;
  } catch (const EArchiveDamaged&) {
    outcome.Raised = TRaised::ReadPastInput;
  }
  outcome.Output = dest.Data();
  outcome.SourcePosition = source.Position();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  const uint8_t options = in.Byte();
  const uint8_t moreOptions = in.Byte();
  const uint16_t destField = in.U16();
  const uint32_t key = in.U32();
  const Bytes body = in.Rest();

  static constexpr uint8_t kMethods[4] = {kMethodRle, kMethodLzh, kMethodLh5, kMethodLh5};
  Run run;
  run.Method = kMethods[options & 3];
  run.Settings.Key = (options & 4) != 0 ? static_cast<int32_t>(key) : 0;
  run.Locked = (options & 8) != 0;
  run.DestSize = (options & 32) != 0 ? destField * 8 : destField;
  if ((options & 16) != 0) run.DestSize = -1 - run.DestSize;
  run.SourceSize = static_cast<int32_t>(body.size() + ((options & 64) != 0 ? 100 : 0));
  if ((moreOptions & 1) != 0) run.SourceSize = static_cast<int32_t>(body.size() / 2);
  run.Abort = (options & 128) != 0;
  run.Report = run.Abort || (moreOptions & 2) != 0;
  run.Settings.RefuseReadPastInput = (moreOptions & 4) != 0;

  const Outcome outcome = Expand(run, body);
  const auto written = static_cast<int64_t>(outcome.Output.size());
  const int32_t slack = run.Method == kMethodLh5 ? 255 : 59;
  if (outcome.SourcePosition > run.SourceSize) Fail("read past SourceSize");
  if (outcome.Raised != TRaised::None) {
    if (written % CodecFrame::kBlockSize != 0) Fail("partial block written before an exception");
    if (run.Method != kMethodRle && written > std::max(run.DestSize, 0) + slack) Fail("wrote past the limit");
  } else {
    if (outcome.Checksum != ByteSum(outcome.Output)) Fail("checksum is not the byte sum of the output");
    if (run.Method == kMethodRle) {
      if (written > 127 * static_cast<int64_t>(body.size()) + 1) Fail("RLE output larger than its codes allow");
    } else if (run.DestSize <= 0) {
      if (written != 0) Fail("output for a DestSize of 0 or less");
    } else if (written < run.DestSize || written > static_cast<int64_t>(run.DestSize) + slack) {
      Fail("output of " + std::to_string(written) + " bytes for DestSize " + std::to_string(run.DestSize));
    }
  }
  if (run.Method == kMethodRle) return 0;

  const Outcome reference = ExpandReference(run, body);
  if (outcome.Raised != reference.Raised) Fail("the fast and the reference decoder disagree on the exception");
  if (outcome.Output != reference.Output) Fail("the fast and the reference decoder give different output");
  if (outcome.Raised == TRaised::None && outcome.Checksum != reference.Checksum) {
    Fail("the decoders give different checksums");
  }
  if (outcome.SourcePosition != reference.SourcePosition) Fail("the decoders read different amounts of input");
  if (outcome.Reports != reference.Reports) Fail("the decoders report progress differently");
  return 0;
}
