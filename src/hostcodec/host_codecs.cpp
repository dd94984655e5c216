#include "hostcodec/host_codecs.h"

#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace qx {

namespace {

constexpr size_t kChunk = 1 << 16;
// The windows the decoders accept, as zstd's base-2 log.
constexpr int kZstdWindowLogLimit = 26;
static_assert((1u << kZstdWindowLogLimit) == kHostWindowLimit);
// liblzma counts its own tables too: the window plus a little.
constexpr uint64_t kLzmaMemoryLimit = uint64_t{kHostWindowLimit} + (1u << 20);

std::string WindowRefused() {
  return "Damaged archive: the member's body asks for a window larger than the " +
         std::to_string(kHostWindowLimit >> 20) + " MiB this reader allows";
}

[[noreturn]] void RaiseDamaged(const std::string& what) { throw EHostBodyDamaged("Damaged archive: " + what); }

uint32_t ByteSum(const uint8_t* bytes, size_t count, uint32_t sum) {
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  return sum;
}

// Executables and shared objects hold x86 code whose call targets the
// branch filter makes relative, so that repeated calls compress better.
bool LooksLikeProgram(const uint8_t* bytes, size_t count) {
  if (count >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return true;
  return count >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
}

// Reads the member's bytes: exactly Size of them, summed, with progress.
class TSourceReader {
 public:
  TSourceReader(TStream& source, int64_t size, const TShowProgressEvent& onProgress)
      : source_(source), size_(size), onProgress_(onProgress), buffer_(kChunk) {}

  // The next chunk; empty once Size bytes were read. Raises ESourceChanged
  // when the source ends before.
  std::pair<const uint8_t*, size_t> Next() {
    const auto want = static_cast<int32_t>(std::min<int64_t>(size_ - read_, static_cast<int64_t>(kChunk)));
    int32_t got = 0;
    while (got < want) {
      const int32_t n = source_.Read(buffer_.data() + got, want - got);
      if (n <= 0) throw ESourceChanged("file changed while it was read", source_.StreamName());
      got += n;
    }
    read_ += got;
    sum_ = ByteSum(buffer_.data(), static_cast<size_t>(got), sum_);
    if (onProgress_ && size_ > 0) {
      auto percent = static_cast<int32_t>(read_ * 100 / size_);
      if (percent != lastPercent_) {
        lastPercent_ = percent;
        onProgress_(percent);
      }
    }
    return {buffer_.data(), static_cast<size_t>(got)};
  }
  // The first bytes, without taking them (for the choice of filters).
  std::pair<const uint8_t*, size_t> Peek() {
    if (!peeked_) {
      peeked_ = true;
      auto [bytes, count] = Next();
      peekCount_ = count;
      return {bytes, count};
    }
    return {buffer_.data(), peekCount_};
  }
  // Next(), but the peeked chunk first.
  std::pair<const uint8_t*, size_t> Take() {
    if (peeked_ && !peekTaken_) {
      peekTaken_ = true;
      return {buffer_.data(), peekCount_};
    }
    return Next();
  }
  bool Done() const { return read_ == size_ && (!peeked_ || peekTaken_); }
  uint32_t Sum() const { return sum_; }

 private:
  TStream& source_;
  int64_t size_;
  const TShowProgressEvent& onProgress_;
  std::vector<uint8_t> buffer_;
  int64_t read_ = 0;
  uint32_t sum_ = 0;
  int32_t lastPercent_ = -1;
  bool peeked_ = false;
  bool peekTaken_ = false;
  size_t peekCount_ = 0;
};

int64_t CompressLzma(TStream& dest, TSourceReader& reader, int64_t size, int level) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, static_cast<uint32_t>(level))) throw Exception("invalid lzma level");
  // A window larger than the member holds nothing more and costs memory.
  options.dict_size = static_cast<uint32_t>(
      std::clamp<int64_t>(size, LZMA_DICT_SIZE_MIN, static_cast<int64_t>(options.dict_size)));
  const auto [first, firstCount] = reader.Peek();
  lzma_filter filters[3];
  size_t n = 0;
  if (LooksLikeProgram(first, firstCount)) filters[n++] = {LZMA_FILTER_X86, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &options};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};

  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC32) != LZMA_OK) {
    throw Exception("lzma: cannot start the encoder (out of memory?)");
  }
  const std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> owner(&stream, lzma_end);
  std::vector<uint8_t> out(kChunk);
  int64_t written = 0;
  lzma_action action = LZMA_RUN;
  while (true) {
    if (stream.avail_in == 0 && action == LZMA_RUN) {
      if (reader.Done()) {
        action = LZMA_FINISH;
      } else {
        const auto [bytes, count] = reader.Take();
        stream.next_in = bytes;
        stream.avail_in = count;
      }
    }
    stream.next_out = out.data();
    stream.avail_out = out.size();
    const lzma_ret ret = lzma_code(&stream, action);
    const size_t produced = out.size() - stream.avail_out;
    if (produced > 0) dest.WriteBuffer(out.data(), static_cast<int32_t>(produced));
    written += static_cast<int64_t>(produced);
    if (ret == LZMA_STREAM_END) return written;
    if (ret != LZMA_OK) throw Exception("lzma: the encoder failed (code " + std::to_string(ret) + ")");
  }
}

int64_t CompressZstd(TStream& dest, TSourceReader& reader, int64_t size, int level) {
  const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) throw Exception("zstd: cannot start the encoder (out of memory?)");
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setPledgedSrcSize(context.get(), static_cast<unsigned long long>(size));
  std::vector<uint8_t> out(ZSTD_CStreamOutSize());
  int64_t written = 0;
  ZSTD_inBuffer in{nullptr, 0, 0};
  while (true) {
    if (in.pos == in.size && !reader.Done()) {
      const auto [bytes, count] = reader.Take();
      in = {bytes, count, 0};
    }
    const bool end = in.pos == in.size && reader.Done();
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const size_t left = ZSTD_compressStream2(context.get(), &output, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) throw Exception(std::string("zstd: the encoder failed: ") + ZSTD_getErrorName(left));
    if (output.pos > 0) dest.WriteBuffer(out.data(), static_cast<int32_t>(output.pos));
    written += static_cast<int64_t>(output.pos);
    if (end && left == 0) return written;
  }
}

// Passes expanded bytes on, summing them and refusing more than expected.
class TExpandedSink {
 public:
  TExpandedSink(TStream& dest, int64_t expected) : dest_(dest), expected_(expected) {}
  void Put(const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    if (static_cast<int64_t>(count) > expected_ - count_) {
      RaiseDamaged("the member expands to more than the " + std::to_string(expected_) + " bytes its header gives");
    }
    dest_.WriteBuffer(bytes, static_cast<int32_t>(count));
    count_ += static_cast<int64_t>(count);
    sum_ = ByteSum(bytes, count, sum_);
  }
  void Finish() const {
    if (count_ != expected_) {
      RaiseDamaged("the member expands to " + std::to_string(count_) + " bytes, its header gives " +
                   std::to_string(expected_));
    }
  }
  uint32_t Sum() const { return sum_; }

 private:
  TStream& dest_;
  int64_t expected_;
  int64_t count_ = 0;
  uint32_t sum_ = 0;
};

// Reads the body: exactly its size, never past it.
class TBodyReader {
 public:
  TBodyReader(TStream& source, int64_t size) : source_(source), left_(size), buffer_(kChunk) {}
  std::pair<const uint8_t*, size_t> Next() {
    const auto want = static_cast<int32_t>(std::min<int64_t>(left_, static_cast<int64_t>(kChunk)));
    int32_t got = 0;
    while (got < want) {
      const int32_t n = source_.Read(buffer_.data() + got, want - got);
      if (n <= 0) RaiseDamaged("the member's body runs past the end of the file");
      got += n;
    }
    left_ -= got;
    return {buffer_.data(), static_cast<size_t>(got)};
  }
  bool Done() const { return left_ == 0; }

 private:
  TStream& source_;
  int64_t left_;
  std::vector<uint8_t> buffer_;
};

void ExpandLzma(TBodyReader& body, TExpandedSink& sink) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, kLzmaMemoryLimit, 0) != LZMA_OK) {
    throw Exception("lzma: cannot start the decoder (out of memory?)");
  }
  const std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> owner(&stream, lzma_end);
  std::vector<uint8_t> out(kChunk);
  lzma_action action = LZMA_RUN;
  while (true) {
    if (stream.avail_in == 0 && action == LZMA_RUN) {
      if (body.Done()) {
        action = LZMA_FINISH;
      } else {
        const auto [bytes, count] = body.Next();
        stream.next_in = bytes;
        stream.avail_in = count;
      }
    }
    stream.next_out = out.data();
    stream.avail_out = out.size();
    const lzma_ret ret = lzma_code(&stream, action);
    sink.Put(out.data(), out.size() - stream.avail_out);
    if (ret == LZMA_STREAM_END) {
      if (stream.avail_in != 0 || !body.Done()) RaiseDamaged("the member's body goes on after its .xz stream");
      return;
    }
    switch (ret) {
      case LZMA_OK: break;
      case LZMA_MEMLIMIT_ERROR: throw EHostBodyDamaged(WindowRefused());
      case LZMA_FORMAT_ERROR: RaiseDamaged("the member's body is not an .xz stream");
      case LZMA_BUF_ERROR: RaiseDamaged("the member's body ends inside its .xz stream");
      case LZMA_MEM_ERROR: throw Exception("lzma: out of memory");
      default: RaiseDamaged("the member's .xz stream is corrupt (code " + std::to_string(ret) + ")");
    }
  }
}

void ExpandZstd(TBodyReader& body, TExpandedSink& sink) {
  const std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context) throw Exception("zstd: cannot start the decoder (out of memory?)");
  ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kZstdWindowLogLimit);
  std::vector<uint8_t> out(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{nullptr, 0, 0};
  size_t hint = 1;  // 0 once a frame is complete
  while (true) {
    if (in.pos == in.size) {
      if (body.Done()) {
        if (hint != 0) RaiseDamaged("the member's body ends inside its zstd frame");
        return;
      }
      const auto [bytes, count] = body.Next();
      in = {bytes, count, 0};
    }
    if (hint == 0) RaiseDamaged("the member's body goes on after its zstd frame");
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    hint = ZSTD_decompressStream(context.get(), &output, &in);
    if (ZSTD_isError(hint)) {
      if (ZSTD_getErrorCode(hint) == ZSTD_error_frameParameter_windowTooLarge) throw EHostBodyDamaged(WindowRefused());
      if (ZSTD_getErrorCode(hint) == ZSTD_error_memory_allocation) throw Exception("zstd: out of memory");
      RaiseDamaged(std::string("the member's zstd frame is corrupt (") + ZSTD_getErrorName(hint) + ")");
    }
    sink.Put(out.data(), output.pos);
    // Output left in the decoder: call again before reading more.
    while (output.pos == output.size && hint != 0) {
      output = {out.data(), out.size(), 0};
      hint = ZSTD_decompressStream(context.get(), &output, &in);
      if (ZSTD_isError(hint)) {
        RaiseDamaged(std::string("the member's zstd frame is corrupt (") + ZSTD_getErrorName(hint) + ")");
      }
      sink.Put(out.data(), output.pos);
    }
  }
}

}  // namespace

const char* HostCompressID(THostCodec Codec) { return Codec == THostCodec::Lzma ? kLzmaCompressID : kZstdCompressID; }

std::optional<THostCodec> HostCodecOf(const std::string& CompressID) {
  if (CompressID == kLzmaCompressID) return THostCodec::Lzma;
  if (CompressID == kZstdCompressID) return THostCodec::Zstd;
  return std::nullopt;
}

const char* HostCodecName(THostCodec Codec) { return Codec == THostCodec::Lzma ? "lzma" : "zstd"; }

int DefaultHostLevel(THostCodec Codec) {
  return Codec == THostCodec::Lzma ? kLzmaDefaultLevel : kZstdDefaultLevel;
}

int64_t CompressHostBody(TStream& Dest, TStream& Source, int64_t Size, THostCodec Codec, int Level,
                         uint32_t& Checksum, const TShowProgressEvent& OnProgress) {
  const int low = Codec == THostCodec::Lzma ? kLzmaMinLevel : kZstdMinLevel;
  const int high = Codec == THostCodec::Lzma ? kLzmaMaxLevel : kZstdMaxLevel;
  if (Level < low || Level > high) {
    throw Exception(std::string(HostCodecName(Codec)) + " level " + std::to_string(Level) + " is outside " +
                    std::to_string(low) + " to " + std::to_string(high));
  }
  TSourceReader reader(Source, Size, OnProgress);
  const int64_t written =
      Codec == THostCodec::Lzma ? CompressLzma(Dest, reader, Size, Level) : CompressZstd(Dest, reader, Size, Level);
  Checksum = reader.Sum();
  return written;
}

uint32_t ExpandHostBody(TStream& Dest, TStream& Source, int64_t SourceSize, int64_t ExpandedSize,
                        THostCodec Codec) {
  if (SourceSize < 0 || ExpandedSize < 0) RaiseDamaged("a member has a negative size");
  TBodyReader body(Source, SourceSize);
  TExpandedSink sink(Dest, ExpandedSize);
  if (Codec == THostCodec::Lzma) {
    ExpandLzma(body, sink);
  } else {
    ExpandZstd(body, sink);
  }
  sink.Finish();
  return sink.Sum();
}

void EquipHostCodecs(TQXInstCompress& Component) {
  Component.OnRecognize = [before = Component.OnRecognize](const std::string& CompressID, bool& recognized) {
    if (before) before(CompressID, recognized);
    if (HostCodecOf(CompressID)) recognized = true;
  };
  Component.OnExpand = [before = Component.OnExpand](TStream& dest, TStream& source, int32_t Sourcesize,
                                                     int32_t Destsize, const std::string& CompressID,
                                                     int32_t& checksum) {
    const std::optional<THostCodec> codec = HostCodecOf(CompressID);
    if (!codec) {
      if (before) before(dest, source, Sourcesize, Destsize, CompressID, checksum);
      return;
    }
    checksum = static_cast<int32_t>(ExpandHostBody(dest, source, Sourcesize, Destsize, *codec));
  };
  Component.OnCompress = [before = Component.OnCompress](TStream& dest, TStream& source, std::string& CompressID,
                                                         int32_t& Outputsize, int32_t& checksum) {
    std::optional<THostCodec> codec = HostCodecOf(CompressID);
    if (!codec && before) {
      before(dest, source, CompressID, Outputsize, checksum);
      return;
    }
    if (!codec) codec = THostCodec::Lzma;
    CompressID = HostCompressID(*codec);
    uint32_t sum = 0;
    const int64_t size = source.Size() - source.Position();
    const int64_t written = CompressHostBody(dest, source, size, *codec, DefaultHostLevel(*codec), sum);
    if (written > INT32_MAX) throw Exception("the compressed body exceeds 2 GiB");
    Outputsize = static_cast<int32_t>(written);
    checksum = static_cast<int32_t>(sum);
  };
}

TMemberHeader AppendHostMember(TStream& Archive, const TMemberSource& Member, THostCodec Codec, int Level,
                               const TCodecSettings& Settings) {
  if (Settings.Key != 0) throw Exception("locked members (a key) cannot use the host codecs");
  TMemberHeader header;
  header.FileDate = Member.FileDate;
  header.Attributes = Member.Attributes;
  header.ExpandedSize = Member.Size;
  header.Method = kMethodCustom;
  header.LockFlag = 0;
  // The header goes first with sizes still unknown and is written again
  // once the body is complete.
  const int64_t start = Archive.Position();
  WriteMemberHeader(Archive, header, Member.Name);
  uint32_t sum = 0;
  const int64_t body =
      CompressHostBody(Archive, *Member.Data, Member.Size, Codec, Level, sum, Settings.OnShowProgress);
  if (body > INT32_MAX) throw Exception("the compressed body of \"" + Member.Name + "\" exceeds 2 GiB");
  header.CompressedSize = static_cast<int32_t>(body);
  header.Checksum = static_cast<int32_t>(sum);
  const int64_t end = Archive.Position();
  Archive.SetPosition(start);
  WriteMemberHeader(Archive, header, Member.Name);
  Archive.SetPosition(end);
  return header;
}

}  // namespace qx
