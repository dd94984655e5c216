// qxarc encode and decode: raw member bodies, without archive headers.
#include <algorithm>
#include <memory>

#include "archive/archive_format.h"
#include "common/read_ahead.h"
#include "common/tool_files.h"
#include "qxarc/qxarc.h"

namespace qx::qxarc {

namespace {

constexpr size_t kOutputBuffer = size_t{64} << 10;
// The failure names the input (see main's report).
constexpr const char* kInputTooLarge = "input too large: a body holds at most 2147483647 bytes";

struct TRawFiles {
  std::unique_ptr<TAtomicOutput> fileOutput;
  std::unique_ptr<TStdioStream> stdOutput;

  TStream& Output() { return fileOutput ? static_cast<TStream&>(fileOutput->Stream()) : *stdOutput; }
  void Finish() {
    if (fileOutput) {
      fileOutput->Commit();
    } else {
      stdOutput->Close();
    }
  }
};

std::string InputName(const TOptions& options) {
  return options.Operands.empty() || options.Operands[0] == "-" ? "standard input" : options.Operands[0];
}

// Opens INPUT (standard input when omitted or "-"); OUTPUT is opened only
// once the input has been read, so that a failed read leaves no file.
std::vector<uint8_t> ReadInput(const TOptions& options, const char* command) {
  if (options.Operands.size() > 2) throw EUsage(std::string(command) + " takes at most INPUT and OUTPUT");
  const std::string name = options.Operands.empty() ? "-" : options.Operands[0];
  if (name == "-") {
    auto in = tools::OpenStdin();
    return tools::ReadWhole(*in, INT32_MAX, kInputTooLarge);
  }
  TFileStream in(name, FileMode::OpenReadShared);
  return tools::ReadWhole(in, INT32_MAX, kInputTooLarge, in.Size());
}

// The same for a body to expand: a file is read as the codec goes rather
// than into memory first (the output file still appears only when
// complete).
std::unique_ptr<TStream> OpenBody(const TOptions& options) {
  if (options.Operands.empty() || options.Operands[0] == "-" || options.Operands.size() > 2) {
    return std::make_unique<TMemoryStream>(ReadInput(options, "decode"));
  }
  auto file = std::make_unique<TFileStream>(options.Operands[0], FileMode::OpenReadShared);
  if (file->Size() > INT32_MAX) throw Exception(kInputTooLarge);
  return std::make_unique<tools::TReadAheadStream>(std::move(file));
}

// Passes on the first `limit` bytes written and drops the rest. A body may
// end in a match that runs past the expanded size (the codec writes the
// whole match); decode's output stops at the size it was given.
class TCutStream : public TStream {
 public:
  TCutStream(TStream& target, int64_t limit) : target_(target), left_(limit) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    if (count <= 0) return 0;
    const auto pass = static_cast<int32_t>(std::min<int64_t>(count, left_));
    if (pass > 0) target_.WriteBuffer(buffer, pass);
    left_ -= pass;
    return count;
  }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return target_.Seek(offset, origin); }
  std::string StreamName() const override { return target_.StreamName(); }

 private:
  TStream& target_;
  int64_t left_;
};

void OpenOutput(const TOptions& options, TRawFiles& files) {
  if (options.Operands.size() < 2 || options.Operands[1] == "-") {
    files.stdOutput = tools::OpenStdout();
  } else {
    if (options.Operands[0] != "-" &&
        tools::SameFile(sys::SystemPath(options.Operands[0]), sys::SystemPath(options.Operands[1]))) {
      throw tools::EToolFileError(
          "refused: the output is the input " + options.Operands[0] + "; give another OUTPUT", options.Operands[1]);
    }
    files.fileOutput = std::make_unique<TAtomicOutput>(sys::SystemPath(options.Operands[1]));
  }
  // The codecs hand over 8 KB at a time; the system gets them in large writes.
  (files.fileOutput ? files.fileOutput->Stream() : *files.stdOutput).SetBufferSize(kOutputBuffer);
}

}  // namespace

int RunEncode(const TOptions& options) {
  if (!options.Method) throw EUsage("encode needs -m LH5 or -m LZH");
  TMemoryStream source(ReadInput(options, "encode"));
  TRawFiles files;
  OpenOutput(options, files);
  TCodecSettings settings;
  settings.Key = options.Key.value_or(0);
  settings.UnlimitedOutput = true;
  settings.YieldTimeSlice = nullptr;  // nothing else runs in this program
  uint32_t checksum = 0;
  try {
    RunCodec(settings, files.Output(), source, static_cast<int32_t>(source.Size()), 0, *options.Method, checksum,
             false, false);
  } catch (const Exception& error) {
    ReportFailure(InputName(options), error);
    return 1;
  }
  files.Finish();
  return 0;
}

int RunDecode(const TOptions& options) {
  if (!options.Method) throw EUsage("decode needs -m LH5, -m LZH or -m RLE");
  if (!options.Size && *options.Method != kMethodRle) throw EUsage("decode needs -s SIZE, the expanded size");
  if (!options.HostMethod.empty() && options.Key) {
    throw EUsage("-k does not go with -m " + options.HostMethod + ": its bodies are never locked");
  }
  const std::unique_ptr<TStream> body = OpenBody(options);
  TStream& source = *body;
  TRawFiles files;
  OpenOutput(options, files);
  TCodecSettings settings;
  settings.Key = options.Key.value_or(0);
  settings.YieldTimeSlice = nullptr;  // nothing else runs in this program
  uint32_t checksum = 0;
  TCutStream output(files.Output(), options.Size.value_or(INT32_MAX));
  // A key means a locked body: it is unscrambled while being read.
  try {
    if (!options.HostMethod.empty()) {
      ExpandHostMethodBody(output, source, source.Size(), *options.Size, options);
      files.Finish();
      return 0;
    }
    RunCodec(settings, output, source, static_cast<int32_t>(source.Size()), options.Size.value_or(0),
             *options.Method, checksum, true, options.Key.has_value());
  } catch (const Exception& error) {
    ReportFailure(InputName(options), error);
    return 1;
  }
  files.Finish();
  return 0;
}

}  // namespace qx::qxarc
