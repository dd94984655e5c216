/*
 * Stores archive member bodies with liblzma (.xz) or zstd and expands them again. Writing goes
 * from TSourceReader, which reads the member's bytes and keeps their byte sum, CRC-32 and
 * progress, into CompressLzma or CompressZstd. Reading goes from TBodyReader, which reads exactly
 * the body, through a decoder into TExpandedSink, which insists on the header's expanded size. In
 * solid archives THostSolidWriter runs one encoder stream across all members, with an 8-byte tag
 * in front of each body; TSolidDecoder must then see the members in order from place 0, and
 * TCallFilter rewrites x86 call operands in program files on both sides. EquipHostCodecs installs
 * these on the component's callbacks, which share one TSolidDecoder that each recognized archive
 * id resets.
 */
#include "hostcodec/host_codecs.h"

#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace qx {

namespace {

// Size of each read from a source or body and of each encoder output buffer: 65536 bytes.
constexpr size_t kChunk = 1 << 16;
// The windows the decoders accept, as zstd's base-2 log.
constexpr int kZstdWindowLogLimit = 26;
// Ties the zstd log to the byte limit, so changing one without the other fails to compile: 1 << 26
// is 67108864 bytes.
static_assert((1u << kZstdWindowLogLimit) == kHostWindowLimit);
// liblzma counts its own tables too: the window plus a little.
constexpr uint64_t kLzmaMemoryLimit = uint64_t{kHostWindowLimit} + (1u << 20);

// With the limit at 2^26 bytes, the shift by 20 puts 64 into the message.
std::string WindowRefused() {
  return "Damaged archive: the member's body asks for a window larger than the " +
         std::to_string(kHostWindowLimit >> 20) + " MiB this reader allows";
}

// Being [[noreturn]] lets the switch cases below call it with no break and no fall-through into
// the next case.
[[noreturn]] void RaiseDamaged(const std::string& what) { throw EHostBodyDamaged("Damaged archive: " + what); }

// Unsigned addition wraps, so this is the byte sum modulo 2^32; passing the previous sum back in
// lets it run across chunks.
uint32_t ByteSum(const uint8_t* bytes, size_t count, uint32_t sum) {
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  return sum;
}

// Executables and shared objects hold x86 code whose call targets the
// branch filter makes relative, so that repeated calls compress better.
bool LooksLikeProgram(const uint8_t* bytes, size_t count) {
  // Only the first peeked chunk is checked, for the "MZ" or 0x7F "ELF" marks at its very start.
  if (count >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return true;
  return count >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
}

// Reads the member's bytes: exactly Size of them, summed, with progress.
class TSourceReader {
 public:
  // Keeps a reference to onProgress, so the event must outlive the reader. The one buffer is
  // reused by every Next, so a returned pointer holds only until the next read.
  TSourceReader(TStream& source, int64_t size, const TShowProgressEvent& onProgress)
      : source_(source), size_(size), onProgress_(onProgress), buffer_(kChunk) {}

  // The next chunk; empty once Size bytes were read. Raises ESourceChanged
  // when the source ends before.
  std::pair<const uint8_t*, size_t> Next() {
    // For size 100000 the chunks are 65536 then 34464 bytes; a size of 0 gives an empty chunk at
    // once.
    const auto want = static_cast<int32_t>(std::min<int64_t>(size_ - read_, static_cast<int64_t>(kChunk)));
    int32_t got = 0;
    while (got < want) {
      const int32_t n = source_.Read(buffer_.data() + got, want - got);
      // A read that returns nothing before the member's full size has arrived means the source is
      // shorter than its stated size.
      if (n <= 0) throw ESourceChanged("file changed while it was read", source_.StreamName());
      got += n;
    }
    read_ += got;
    // Sum and CRC take in every byte as it is read, the peeked chunk included, so after the last
    // chunk they cover the whole member exactly once.
    sum_ = ByteSum(buffer_.data(), static_cast<size_t>(got), sum_);
    crc_ = lzma_crc32(buffer_.data(), static_cast<size_t>(got), crc_);
    if (onProgress_ && size_ > 0) {
      // read_ * 100 / size_ in int64 avoids overflow; the size_ > 0 test above keeps the division
      // off zero, and only a changed percent is reported.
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
    // The first Peek reads a real chunk through Next, so it counts toward sum, CRC and progress;
    // later Peeks return the same buffer without reading.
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
    // Hands the peeked chunk out once, then falls back to Next, which overwrites the buffer, so
    // the peeked bytes must be used before the second Take.
    if (peeked_ && !peekTaken_) {
      peekTaken_ = true;
      return {buffer_.data(), peekCount_};
    }
    return Next();
  }
  // Without the peek condition, a member that fits in one chunk would report done right after
  // Peek, and its bytes would never be handed out.
  bool Done() const { return read_ == size_ && (!peeked_ || peekTaken_); }
  uint32_t Sum() const { return sum_; }
  uint32_t Crc() const { return crc_; }

 private:
  TStream& source_;
  int64_t size_;
  const TShowProgressEvent& onProgress_;
  std::vector<uint8_t> buffer_;
  int64_t read_ = 0;
  uint32_t sum_ = 0;
  uint32_t crc_ = 0;
  // -1 so that the first percent, even 0, is reported.
  int32_t lastPercent_ = -1;
  bool peeked_ = false;
  bool peekTaken_ = false;
  size_t peekCount_ = 0;
};

int64_t CompressLzma(TStream& dest, TSourceReader& reader, int64_t size, int level) {
  lzma_options_lzma options;
  // lzma_lzma_preset returns true for a level it does not support.
  if (lzma_lzma_preset(&options, static_cast<uint32_t>(level))) throw Exception("invalid lzma level");
  // A window larger than the member holds nothing more and costs memory.
  options.dict_size = static_cast<uint32_t>(
      std::clamp<int64_t>(size, LZMA_DICT_SIZE_MIN, static_cast<int64_t>(options.dict_size)));
  // The filter choice needs the first bytes before the encoder starts; they stay pending for the
  // first Take.
  const auto [first, firstCount] = reader.Peek();
  lzma_filter filters[3];
  size_t n = 0;
  if (LooksLikeProgram(first, firstCount)) filters[n++] = {LZMA_FILTER_X86, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &options};
  // LZMA_VLI_UNKNOWN ends liblzma's filter list; three slots hold the optional x86 filter, LZMA2
  // and this terminator.
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};

  lzma_stream stream = LZMA_STREAM_INIT;
  // LZMA_CHECK_CRC32 puts a CRC-32 of the data into the .xz stream itself.
  if (lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC32) != LZMA_OK) {
    throw Exception("lzma: cannot start the encoder (out of memory?)");
  }
  // lzma_end runs on every way out, including the throws inside the loop.
  const std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> owner(&stream, lzma_end);
  std::vector<uint8_t> out(kChunk);
  int64_t written = 0;
  lzma_action action = LZMA_RUN;
  while (true) {
    // New input is given only once the last chunk is used up; after LZMA_FINISH no input is added
    // and the loop runs until the stream ends.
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
    // LZMA_STREAM_END comes only after LZMA_FINISH, once all output was delivered; written is the
    // body's compressed size.
    if (ret == LZMA_STREAM_END) return written;
    if (ret != LZMA_OK) throw Exception("lzma: the encoder failed (code " + std::to_string(ret) + ")");
  }
}

int64_t CompressZstd(TStream& dest, TSourceReader& reader, int64_t size, int level) {
  // ZSTD_freeCCtx runs on every way out.
  const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) throw Exception("zstd: cannot start the encoder (out of memory?)");
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
  // The frame carries zstd's content checksum, which the decoder checks.
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
  // The pledged size must match the bytes given; the reader yields exactly size bytes or throws.
  ZSTD_CCtx_setPledgedSrcSize(context.get(), static_cast<unsigned long long>(size));
  std::vector<uint8_t> out(ZSTD_CStreamOutSize());
  int64_t written = 0;
  ZSTD_inBuffer in{nullptr, 0, 0};
  while (true) {
    if (in.pos == in.size && !reader.Done()) {
      const auto [bytes, count] = reader.Take();
      in = {bytes, count, 0};
    }
    // The end is declared once all input is consumed and the reader is done; with a size of 0 that
    // is the very first pass. ZSTD_e_end returns the bytes still to flush, so the loop repeats
    // until that reaches 0.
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
  // expected is the expanded size from the member header.
  TExpandedSink(TStream& dest, int64_t expected) : dest_(dest), expected_(expected) {}
  void Put(const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    // Checked before writing, so nothing past the expected size reaches dest; the subtraction form
    // cannot overflow. Example: expected 10, count_ 8, count 3 gives 3 > 2 and raises.
    if (static_cast<int64_t>(count) > expected_ - count_) {
      RaiseDamaged("the member expands to more than the " + std::to_string(expected_) + " bytes its header gives");
    }
    dest_.WriteBuffer(bytes, static_cast<int32_t>(count));
    count_ += static_cast<int64_t>(count);
    sum_ = ByteSum(bytes, count, sum_);
    crc_ = lzma_crc32(bytes, count, crc_);
  }
  // Catches output that stops short of the header's size; Put already caught output that ran over
  // it.
  void Finish() const {
    if (count_ != expected_) {
      RaiseDamaged("the member expands to " + std::to_string(count_) + " bytes, its header gives " +
                   std::to_string(expected_));
    }
  }
  uint32_t Sum() const { return sum_; }
  uint32_t Crc() const { return crc_; }

 private:
  TStream& dest_;
  int64_t expected_;
  int64_t count_ = 0;
  uint32_t sum_ = 0;
  uint32_t crc_ = 0;
};

// Reads the body: exactly its size, never past it.
class TBodyReader {
 public:
  // left_ is the body's remaining byte count; Next never asks the source for more than that.
  TBodyReader(TStream& source, int64_t size) : source_(source), left_(size), buffer_(kChunk) {}
  std::pair<const uint8_t*, size_t> Next() {
    const auto want = static_cast<int32_t>(std::min<int64_t>(left_, static_cast<int64_t>(kChunk)));
    int32_t got = 0;
    while (got < want) {
      const int32_t n = source_.Read(buffer_.data() + got, want - got);
      // Unlike TSourceReader, an early end here is a damaged archive rather than a changed source.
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

// Flags 0: one .xz stream and nothing after it; the memory limit refuses windows larger than
// kHostWindowLimit.
void ExpandLzma(TBodyReader& body, TExpandedSink& sink) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, kLzmaMemoryLimit, 0) != LZMA_OK) {
    throw Exception("lzma: cannot start the decoder (out of memory?)");
  }
  const std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> owner(&stream, lzma_end);
  std::vector<uint8_t> out(kChunk);
  lzma_action action = LZMA_RUN;
  while (true) {
    // Same feeding pattern as the encoder: once the body is done, LZMA_FINISH makes a stream that
    // stops short report LZMA_BUF_ERROR.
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
    // Output goes to the sink before the return code is looked at, so bytes decoded before an
    // error are already written, and an oversize body raises in Put first.
    sink.Put(out.data(), out.size() - stream.avail_out);
    if (ret == LZMA_STREAM_END) {
      // Trailing bytes are caught both in the current chunk and in chunks not yet read.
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
  // ZSTD_decompressStream returns 0 once a frame is fully decoded and flushed; starting at 1 makes
  // an empty body count as a cut-off frame.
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
    // Any input after a complete frame is trailing data: either the rest of this chunk or a fresh
    // chunk just read.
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


// Solid archives: the tag before each member's part of the stream.
constexpr uint32_t kLastMemberBit = 0x80000000u;
// A tag's bit 31 marks the last member, bit 30 the call filter, and the low 30 bits give the
// place.
constexpr uint32_t kCallFilterBit = 0x40000000u;
// Example: tag 0xC0000002 is place 2, the last member, with the call filter.
constexpr uint32_t kPlaceMask = 0x3FFFFFFFu;
// The tag: the member's place and flags, then the CRC-32 of its expanded
// bytes. The stream's own check comes only at its end, and the header's
// byte sum is checked by the component after the handler returns: the CRC
// lets the stream itself stop at the first member that came out wrong.
constexpr int32_t kTagSize = 8;

// liblzma's x86 branch filter cannot flush inside a stream, which the cut
// at every member's end needs; solid archives filter program files with
// this one instead, before either codec. It makes the 32-bit relative
// target of each x86 call (E8) absolute, counted from the member's start, so
// that calls to one function from many places become the same bytes.
// Only targets within +-16 MiB are converted, and they stay in that range
// (arithmetic modulo 2^25), so that the reverse sees the same candidates:
// those are chosen on the E8 bytes alone, which no conversion changes, and
// the four bytes after each candidate are never a candidate themselves. A
// call whose target runs past the member's end is left as it is.
class TCallFilter {
 public:
  // true on the writing side (relative to absolute), false on the reading side (absolute back to
  // relative).
  explicit TCallFilter(bool encode) : encode_(encode) {}

  // Takes the next bytes of the member and appends to Out those that are
  // final; End: the member ends here.
  void Put(const uint8_t* bytes, size_t count, bool end, std::vector<uint8_t>& out) {
    // held_ keeps the bytes not yet final: those from an E8 whose four operand bytes have not all
    // arrived.
    held_.insert(held_.end(), bytes, bytes + count);
    size_t i = next_;
    while (i < held_.size()) {
      if (held_[i] != 0xE8) {
        ++i;
        continue;
      }
      // A candidate whose operand is not complete waits for the next Put; at the member's end it
      // cannot be one, so the tail is passed on as it is.
      if (i + 5 > held_.size()) {
        if (end) i = held_.size();
        break;
      }
      // The offset is the member position just past the operand. Example: E8 at member byte 100,
      // operand 0x00000010: offset 105, encoded as 16 + 105 = 121 = 0x00000079, and decoding
      // subtracts 105 to get 0x10 back.
      Convert(&held_[i + 1], static_cast<uint32_t>(position_ + static_cast<int64_t>(i) + 5));
      // Skipping the operand keeps its bytes from ever being candidates, as the reverse pass
      // needs.
      i += 5;
    }
    // Everything before i is final and goes out; position_ moves on by the same count so later
    // offsets stay counted from the member's start.
    out.insert(out.end(), held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(i));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(i));
    position_ += static_cast<int64_t>(i);
    next_ = 0;
  }

 private:
  void Convert(uint8_t* operand, uint32_t offset) const {
    const uint32_t value = uint32_t{operand[0]} | uint32_t{operand[1]} << 8 | uint32_t{operand[2]} << 16 |
                           uint32_t{operand[3]} << 24;
    // Near targets only: the top byte is a sign extension.
    if (operand[3] != 0x00 && operand[3] != 0xFF) return;
    // Values -2^24 .. 2^24-1 (top byte 0x00 or 0xFF) are biased to 0 .. 2^25-1.
    constexpr uint32_t kRange = 1u << 25;
    const uint32_t biased = value + (1u << 24);  // 0 .. 2^25 - 1
    // Adding and subtracting modulo 2^25 reverse each other exactly, and the result, unbiased,
    // again has its top byte 0x00 or 0xFF, so decoding treats the same bytes as candidates.
    const uint32_t moved = (encode_ ? biased + offset : biased - offset) & (kRange - 1);
    const uint32_t result = moved - (1u << 24);
    for (int b = 0; b < 4; ++b) operand[b] = static_cast<uint8_t>(result >> (8 * b));
  }

  bool encode_;
  std::vector<uint8_t> held_;
  size_t next_ = 0;
  // Number of member bytes already passed out; the base of every offset.
  int64_t position_ = 0;
};

// Runs the encoder over the bytes with the action given; for a flush or
// the finish until it is complete.
int64_t LzmaPump(lzma_stream& stream, TStream& dest, const uint8_t* bytes, size_t count, lzma_action action,
                 std::vector<uint8_t>& out) {
  // LZMA_RUN returns once all input is taken, even if the encoder still holds output;
  // LZMA_SYNC_FLUSH and LZMA_FINISH loop until liblzma reports LZMA_STREAM_END, which it does when
  // either completes.
  stream.next_in = bytes;
  stream.avail_in = count;
  int64_t written = 0;
  while (true) {
    stream.next_out = out.data();
    stream.avail_out = out.size();
    const lzma_ret ret = lzma_code(&stream, action);
    const size_t produced = out.size() - stream.avail_out;
    if (produced > 0) dest.WriteBuffer(out.data(), static_cast<int32_t>(produced));
    written += static_cast<int64_t>(produced);
    if (ret == LZMA_STREAM_END) return written;
    if (ret != LZMA_OK) throw Exception("lzma: the encoder failed (code " + std::to_string(ret) + ")");
    if (action == LZMA_RUN && stream.avail_in == 0) return written;
  }
}

int64_t ZstdPump(ZSTD_CCtx* context, TStream& dest, const uint8_t* bytes, size_t count, ZSTD_EndDirective mode,
                 std::vector<uint8_t>& out) {
  ZSTD_inBuffer in{bytes, count, 0};
  int64_t written = 0;
  while (true) {
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const size_t left = ZSTD_compressStream2(context, &output, &in, mode);
    if (ZSTD_isError(left)) throw Exception(std::string("zstd: the encoder failed: ") + ZSTD_getErrorName(left));
    if (output.pos > 0) dest.WriteBuffer(out.data(), static_cast<int32_t>(output.pos));
    written += static_cast<int64_t>(output.pos);
    // ZSTD_e_continue stops once the input is consumed; flush and end stop when nothing is left to
    // flush.
    if (mode == ZSTD_e_continue ? in.pos == in.size : left == 0) return written;
  }
}

// Eight bytes: the tag, then the CRC, each little-endian.
void PutTag(TStream& dest, uint32_t tag, uint32_t crc) {
  uint8_t bytes[kTagSize];
  for (int b = 0; b < 4; ++b) {
    bytes[b] = static_cast<uint8_t>(tag >> (8 * b));
    bytes[4 + b] = static_cast<uint8_t>(crc >> (8 * b));
  }
  dest.WriteBuffer(bytes, kTagSize);
}

// The reading side of a solid archive: one decoder through its members.
class TSolidDecoder {
 public:
  ~TSolidDecoder() { Reset(); }

  // A new archive: back to its first member.
  void Reset() {
    if (lzmaOpen_) lzma_end(&lzma_);
    lzmaOpen_ = false;
    lzma_ = LZMA_STREAM_INIT;
    zstd_.reset();
    next_ = 0;
    failed_ = false;
    ended_ = false;
  }

  uint32_t Expand(TStream& dest, TStream& source, int64_t bodySize, int64_t expandedSize, THostCodec codec) {
    // Every solid body holds at least its 8-byte tag.
    if (bodySize < kTagSize || expandedSize < 0) RaiseDamaged("a member's body is too short for a solid member");
    uint8_t tagBytes[kTagSize];
    // The tag must come back from a single Read call.
    if (source.Read(tagBytes, kTagSize) != kTagSize) RaiseDamaged("the member's body runs past the end of the file");
    const uint32_t tag = LoadLE32(tagBytes);
    const uint32_t crc = LoadLE32(tagBytes + 4);
    const uint32_t place = tag & kPlaceMask;
    const bool last = (tag & kLastMemberBit) != 0;
    if (failed_) {
      throw EHostBodyDamaged("Damaged archive: a member before this one in the solid stream failed to expand, "
                             "and this one builds on it");
    }
    // A place ahead of the expected one means earlier members were skipped; a place behind it is
    // damage.
    if (place != next_) {
      if (place > next_) {
        throw EHostBodyDamaged("Cannot expand a member of a solid archive on its own: it builds on the " +
                               std::to_string(place - next_) +
                               " member(s) before it, which must be expanded first, in archive order");
      }
      RaiseDamaged("a solid member's place in the stream (" + std::to_string(place) + ") is not the expected " +
                   std::to_string(next_));
    }
    if (ended_) RaiseDamaged("a member follows the end of the solid stream");
    // Set before decoding so that any throw below leaves it set, and every later member of the
    // stream is refused.
    failed_ = true;  // until this member has come out whole
    // Only place 0 starts a decoder; each later member continues the same stream and history.
    if (place == 0) Start(codec);
    TBodyReader body(source, bodySize - kTagSize);
    TExpandedSink sink(dest, expandedSize);
    filter_.reset();
    // Filter state belongs to one member: positions restart at 0 for each.
    if ((tag & kCallFilterBit) != 0) filter_.emplace(false);
    while (!body.Done()) {
      const auto [bytes, count] = body.Next();
      if (codec == THostCodec::Lzma) {
        PumpLzma(bytes, count, sink);
      } else {
        PumpZstd(bytes, count, sink);
      }
    }
    // The writer ended the last member with LZMA_FINISH; an empty call with LZMA_FINISH drives the
    // decoder to the stream's end.
    if (codec == THostCodec::Lzma && last && !ended_) PumpLzma(nullptr, 0, sink);
    if (last && !ended_) RaiseDamaged("the last member's body ends inside the solid stream");
    if (!last && ended_) RaiseDamaged("the solid stream ends before its last member");
    if (filter_) {
      filtered_.clear();
      // Releases bytes still held at the member's end, such as an E8 within its last four bytes,
      // unchanged.
      filter_->Put(nullptr, 0, true, filtered_);
      sink.Put(filtered_.data(), filtered_.size());
    }
    sink.Finish();
    // The CRC covers the bytes after the reverse filter, the member's original bytes, as the
    // writer's reader computed it.
    if (sink.Crc() != crc) RaiseDamaged("the member's bytes do not match the CRC-32 its body gives");
    failed_ = false;
    ++next_;
    // The byte sum goes back for the component's header check.
    return sink.Sum();
  }

 private:
  void Start(THostCodec codec) {
    if (codec == THostCodec::Lzma) {
      if (lzma_stream_decoder(&lzma_, kLzmaMemoryLimit, 0) != LZMA_OK) {
        throw Exception("lzma: cannot start the decoder (out of memory?)");
      }
      lzmaOpen_ = true;
    } else {
      zstd_.reset(ZSTD_createDCtx());
      if (!zstd_) throw Exception("zstd: cannot start the decoder (out of memory?)");
      ZSTD_DCtx_setParameter(zstd_.get(), ZSTD_d_windowLogMax, kZstdWindowLogLimit);
    }
  }

  // Decodes what the bytes give, all of it: the encoder flushed at the
  // member's end.
  void PumpLzma(const uint8_t* bytes, size_t count, TExpandedSink& sink) {
    // Once the stream has ended, any further body bytes are damage.
    if (ended_) {
      if (count > 0) RaiseDamaged("the member's body goes on after the solid stream's end");
      return;
    }
    lzma_.next_in = bytes;
    lzma_.avail_in = count;
    do {
      lzma_.next_out = out_.data();
      lzma_.avail_out = out_.size();
      // Only the call with no bytes, for the last member, uses LZMA_FINISH.
      const lzma_ret ret = lzma_code(&lzma_, count == 0 ? LZMA_FINISH : LZMA_RUN);
      Emit(out_.data(), out_.size() - lzma_.avail_out, sink);
      if (ret == LZMA_STREAM_END) {
        ended_ = true;
        if (lzma_.avail_in != 0) RaiseDamaged("the member's body goes on after the solid stream's end");
        return;
      }
      switch (ret) {
        case LZMA_OK: break;
        case LZMA_MEMLIMIT_ERROR: throw EHostBodyDamaged(WindowRefused());
        case LZMA_FORMAT_ERROR: RaiseDamaged("the solid stream is not an .xz stream");
        case LZMA_BUF_ERROR: RaiseDamaged("the member's body ends inside the solid stream");
        case LZMA_MEM_ERROR: throw Exception("lzma: out of memory");
        default: RaiseDamaged("the solid .xz stream is corrupt (code " + std::to_string(ret) + ")");
      }
    } while (lzma_.avail_in > 0 || lzma_.avail_out == 0);
  }

  void PumpZstd(const uint8_t* bytes, size_t count, TExpandedSink& sink) {
    ZSTD_inBuffer in{bytes, count, 0};
    bool full = false;
    // full: the last call filled out_, so the decoder is called again even when no input remains.
    while (in.pos < in.size || full) {
      if (ended_) RaiseDamaged("the member's body goes on after the solid stream's end");
      ZSTD_outBuffer output{out_.data(), out_.size(), 0};
      const size_t hint = ZSTD_decompressStream(zstd_.get(), &output, &in);
      if (ZSTD_isError(hint)) {
        if (ZSTD_getErrorCode(hint) == ZSTD_error_frameParameter_windowTooLarge) {
          throw EHostBodyDamaged(WindowRefused());
        }
        RaiseDamaged(std::string("the solid zstd frame is corrupt (") + ZSTD_getErrorName(hint) + ")");
      }
      Emit(out_.data(), output.pos, sink);
      full = output.pos == output.size;
      // A complete frame ends the solid stream; the loop raises if any input follows.
      if (hint == 0) ended_ = true;
    }
  }

  // Expanded bytes go out through the member's call filter, if it has one.
  void Emit(const uint8_t* bytes, size_t count, TExpandedSink& sink) {
    if (!filter_) {
      sink.Put(bytes, count);
      return;
    }
    filtered_.clear();
    filter_->Put(bytes, count, false, filtered_);
    sink.Put(filtered_.data(), filtered_.size());
  }

  lzma_stream lzma_ = LZMA_STREAM_INIT;
  bool lzmaOpen_ = false;
  // Null until Start creates the context for a zstd archive.
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> zstd_{nullptr, ZSTD_freeDCtx};
  std::optional<TCallFilter> filter_;
  std::vector<uint8_t> filtered_;
  std::vector<uint8_t> out_ = std::vector<uint8_t>(kChunk);
  uint32_t next_ = 0;
  bool failed_ = false;
  bool ended_ = false;
};

}  // namespace

// Encoder state kept across Append calls: Next is the place of the next member, and Ended turns
// true after the last.
struct THostSolidWriter::TState {
  THostCodec Codec;
  lzma_stream Lzma = LZMA_STREAM_INIT;
  bool LzmaOpen = false;
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> Zstd{nullptr, ZSTD_freeCCtx};
  std::vector<uint8_t> Out = std::vector<uint8_t>(kChunk);
  uint32_t Next = 0;
  bool Ended = false;
  ~TState() {
    if (LzmaOpen) lzma_end(&Lzma);
  }
};

// The level is checked against the codec's range before any encoder is made.
THostSolidWriter::THostSolidWriter(THostCodec Codec, int Level, int64_t TotalSize) : state_(std::make_unique<TState>()) {
  state_->Codec = Codec;
  const int low = Codec == THostCodec::Lzma ? kLzmaMinLevel : kZstdMinLevel;
  const int high = Codec == THostCodec::Lzma ? kLzmaMaxLevel : kZstdMaxLevel;
  if (Level < low || Level > high) {
    throw Exception(std::string(HostCodecName(Codec)) + " level " + std::to_string(Level) + " is outside " +
                    std::to_string(low) + " to " + std::to_string(high));
  }
  if (Codec == THostCodec::Lzma) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, static_cast<uint32_t>(Level))) throw Exception("invalid lzma level");
    options.dict_size = static_cast<uint32_t>(
        std::clamp<int64_t>(TotalSize, LZMA_DICT_SIZE_MIN, static_cast<int64_t>(options.dict_size)));
    // Program files go through TCallFilter, member by member.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_stream_encoder(&state_->Lzma, filters, LZMA_CHECK_CRC32) != LZMA_OK) {
      throw Exception("lzma: cannot start the encoder (out of memory?)");
    }
    state_->LzmaOpen = true;
  } else {
    state_->Zstd.reset(ZSTD_createCCtx());
    if (!state_->Zstd) throw Exception("zstd: cannot start the encoder (out of memory?)");
    ZSTD_CCtx* context = state_->Zstd.get();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, Level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setPledgedSrcSize(context, static_cast<unsigned long long>(std::max<int64_t>(TotalSize, 0)));
    // The window that holds the whole archive, within the limit: members
    // reach back to any member before them.
    int windowLog = 10;
    while (windowLog < kZstdWindowLogLimit && (int64_t{1} << windowLog) < TotalSize) ++windowLog;
    // Smallest power of two from 2^10 that covers TotalSize, at most 2^26. Example: 5000000 bytes
    // gives 23, as 2^22 = 4194304 is too small and 2^23 = 8388608 covers it.
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
    // Long-distance matching only for windows above 8 MiB.
    if (windowLog > 23) ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
  }
}

THostSolidWriter::~THostSolidWriter() = default;

TMemberHeader THostSolidWriter::Append(TStream& Archive, const TMemberSource& Member, bool Last,
                                       const TCodecSettings& Settings) {
  // Locked members are refused before anything is written.
  if (Settings.Key != 0) throw Exception("locked members (a key) cannot use the host codecs");
  TState& state = *state_;
  if (state.Ended) throw Exception("a member after the last one of a solid archive");
  TMemberHeader header;
  header.FileDate = Member.FileDate;
  header.Attributes = Member.Attributes;
  header.ExpandedSize = Member.Size;
  header.Method = kMethodCustom;
  header.LockFlag = 0;
  const int64_t start = Archive.Position();
  WriteMemberHeader(Archive, header, Member.Name);
  // Places must fit the tag's low 30 bits.
  if (state.Next > kPlaceMask) throw Exception("a solid archive holds at most 2^30 members");
  TSourceReader reader(*Member.Data, Member.Size, Settings.OnShowProgress);
  const auto [first, firstCount] = reader.Peek();
  std::optional<TCallFilter> filter;
  if (LooksLikeProgram(first, firstCount)) filter.emplace(true);
  // The tag is fixed before the body: the place, the last flag, and the filter flag from the
  // peeked first chunk.
  const uint32_t tag = state.Next | (Last ? kLastMemberBit : 0) | (filter ? kCallFilterBit : 0);
  // Writes a placeholder CRC of 0, which the write after the body replaces.
  PutTag(Archive, tag, 0);  // the CRC is written once the member's bytes were read
  int64_t body = kTagSize;
  std::vector<uint8_t> filtered;
  while (!reader.Done()) {
    auto [bytes, count] = reader.Take();
    if (filter) {
      filtered.clear();
      // reader.Done() after Take marks the last chunk, so the filter releases its held bytes with
      // it.
      filter->Put(bytes, count, reader.Done(), filtered);
      bytes = filtered.data();
      count = filtered.size();
    }
    // body counts the compressed bytes of this member, including the 8-byte tag.
    body += state.Codec == THostCodec::Lzma ? LzmaPump(state.Lzma, Archive, bytes, count, LZMA_RUN, state.Out)
                                            : ZstdPump(state.Zstd.get(), Archive, bytes, count, ZSTD_e_continue, state.Out);
  }
  // The member's end: everything it needs goes into its own body.
  body += state.Codec == THostCodec::Lzma
              ? LzmaPump(state.Lzma, Archive, nullptr, 0, Last ? LZMA_FINISH : LZMA_SYNC_FLUSH, state.Out)
              : ZstdPump(state.Zstd.get(), Archive, nullptr, 0, Last ? ZSTD_e_end : ZSTD_e_flush, state.Out);
  if (body > INT32_MAX) throw Exception("the compressed body of \"" + Member.Name + "\" exceeds 2 GiB");
  ++state.Next;
  state.Ended = Last;
  header.CompressedSize = static_cast<int32_t>(body);
  // The byte sum is over the original bytes, before the call filter.
  header.Checksum = static_cast<int32_t>(reader.Sum());
  const int64_t end = Archive.Position();
  // Goes back to write the final header and the real CRC in the tag, then returns to the end for
  // the next member.
  Archive.SetPosition(start);
  WriteMemberHeader(Archive, header, Member.Name);
  PutTag(Archive, tag, reader.Crc());
  Archive.SetPosition(end);
  return header;
}

namespace {
}  // namespace

const char* HostCompressID(THostCodec Codec, bool Solid) {
  if (Codec == THostCodec::Lzma) return Solid ? kLzmaSolidCompressID : kLzmaCompressID;
  return Solid ? kZstdSolidCompressID : kZstdCompressID;
}

// Both the plain and the solid id of a codec map to it; any other id gives nullopt.
std::optional<THostCodec> HostCodecOf(const std::string& CompressID) {
  if (CompressID == kLzmaCompressID || CompressID == kLzmaSolidCompressID) return THostCodec::Lzma;
  if (CompressID == kZstdCompressID || CompressID == kZstdSolidCompressID) return THostCodec::Zstd;
  return std::nullopt;
}

bool IsSolidHostArchive(const std::string& CompressID) {
  return CompressID == kLzmaSolidCompressID || CompressID == kZstdSolidCompressID;
}

const char* HostCodecName(THostCodec Codec) { return Codec == THostCodec::Lzma ? "lzma" : "zstd"; }

int DefaultHostLevel(THostCodec Codec) {
  return Codec == THostCodec::Lzma ? kLzmaDefaultLevel : kZstdDefaultLevel;
}

// The same level check as the solid writer, then the reader feeds the chosen encoder.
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
  // reader.Sum() covers every byte of the member, the peeked chunk included.
  Checksum = reader.Sum();
  return written;
}

uint32_t ExpandHostBody(TStream& Dest, TStream& Source, int64_t SourceSize, int64_t ExpandedSize,
                        THostCodec Codec) {
  // Negative sizes are refused before any reading.
  if (SourceSize < 0 || ExpandedSize < 0) RaiseDamaged("a member has a negative size");
  TBodyReader body(Source, SourceSize);
  TExpandedSink sink(Dest, ExpandedSize);
  if (Codec == THostCodec::Lzma) {
    ExpandLzma(body, sink);
  } else {
    ExpandZstd(body, sink);
  }
  // Raises unless exactly ExpandedSize bytes came out.
  sink.Finish();
  return sink.Sum();
}

// Each handler captures the one that was installed before it and passes ids it does not know on to
// it.
void EquipHostCodecs(TQXInstCompress& Component) {
  // The solid stream between members; every archive header read starts it
  // anew.
  auto solid = std::make_shared<TSolidDecoder>();
  Component.OnRecognize = [before = Component.OnRecognize, solid](const std::string& CompressID, bool& recognized) {
    // Recognizing an archive restarts the solid stream, so its members again must start at place
    // 0.
    solid->Reset();
    if (before) before(CompressID, recognized);
    // Host ids are marked recognized whatever the earlier handler decided.
    if (HostCodecOf(CompressID)) recognized = true;
  };
  Component.OnExpand = [before = Component.OnExpand, solid](TStream& dest, TStream& source, int32_t Sourcesize,
                                                            int32_t Destsize, const std::string& CompressID,
                                                            int32_t& checksum) {
    const std::optional<THostCodec> codec = HostCodecOf(CompressID);
    if (!codec) {
      // Custom members of an archive of another id: as an unequipped
      // component, this one cannot expand them.
      if (!before) throw EUnrecognizedCompressionMethod("cannot expand method " + std::to_string(kMethodCustom));
      before(dest, source, Sourcesize, Destsize, CompressID, checksum);
      return;
    }
    // Solid ids go through the shared decoder, which keeps its stream between members; other ids
    // expand each body on its own.
    const uint32_t sum = IsSolidHostArchive(CompressID) ? solid->Expand(dest, source, Sourcesize, Destsize, *codec)
                                                        : ExpandHostBody(dest, source, Sourcesize, Destsize, *codec);
    checksum = static_cast<int32_t>(sum);
  };
  Component.OnCompress = [before = Component.OnCompress](TStream& dest, TStream& source, std::string& CompressID,
                                                         int32_t& Outputsize, int32_t& checksum) {
    std::optional<THostCodec> codec = HostCodecOf(CompressID);
    // An unknown id goes to the earlier handler when there is one; with none, lzma is used.
    if (!codec && before) {
      before(dest, source, CompressID, Outputsize, checksum);
      return;
    }
    if (!codec) codec = THostCodec::Lzma;
    // The id is replaced, so the archive records the codec actually used.
    CompressID = HostCompressID(*codec);
    uint32_t sum = 0;
    // Compresses from the source's current position to its end.
    const int64_t size = source.Size() - source.Position();
    const int64_t written = CompressHostBody(dest, source, size, *codec, DefaultHostLevel(*codec), sum);
    if (written > INT32_MAX) throw Exception("the compressed body exceeds 2 GiB");
    Outputsize = static_cast<int32_t>(written);
    checksum = static_cast<int32_t>(sum);
  };
}

// Writes one stand-alone member: a header with the sizes still unknown, the body, then the header
// again at its start with the sizes and byte sum.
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
