/*
 * Wraps liblhasa, zlib and libdeflate behind plain functions over Bytes, each compiled only when
 * its QX_BENCH_HAVE_ macro is defined; otherwise its Have function returns false and its work
 * functions throw PeerError. Lhasa reads from memory through a custom input stream whose callbacks
 * advance a MemoryInput cursor, and Reader owns the stream and reader pair for one call. Library
 * failures surface as PeerError.
 */
#include "peers.h"

#include <algorithm>
#include <cstring>

#ifdef QX_BENCH_HAVE_LHASA
#include <lhasa.h>
#endif
#ifdef QX_BENCH_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef QX_BENCH_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace qxbench {

#ifdef QX_BENCH_HAVE_LHASA
namespace {

struct MemoryInput {
  const uint8_t* Data;
  size_t Size;
  size_t Position;
};

int ReadMemory(void* handle, void* buf, size_t len) {
  auto* in = static_cast<MemoryInput*>(handle);
  // Clamped to the bytes left after Position, so a read at the end copies nothing and returns 0.
  const size_t n = std::min(len, in->Size - in->Position);
  std::memcpy(buf, in->Data + in->Position, n);
  in->Position += n;
  return static_cast<int>(n);
}

int SkipMemory(void* handle, size_t bytes) {
  auto* in = static_cast<MemoryInput*>(handle);
  // A skip past the end fails with 0 and leaves Position unchanged; success returns 1.
  if (bytes > in->Size - in->Position) return 0;
  in->Position += bytes;
  return 1;
}

// Nothing to close: the buffer belongs to the archive Bytes that the caller holds for the Reader's
// lifetime.
void CloseMemory(void*) {}

const LHAInputStreamType kMemoryStreamType = {ReadMemory, SkipMemory, CloseMemory};

// One reader over an archive in memory, standing on its first member.
class Reader {
 public:
  // input_ is initialised before the stream is created, so the callbacks get a valid handle; the
  // constructor also moves to the first member, so Get() is ready to read its data.
  explicit Reader(const Bytes& archive) : input_{archive.data(), archive.size(), 0} {
    stream_ = lha_input_stream_new(&kMemoryStreamType, &input_);
    if (stream_ == nullptr) throw PeerError("lhasa: no input stream");
    reader_ = lha_reader_new(stream_);
    if (reader_ == nullptr || lha_reader_next_file(reader_) == nullptr) {
      // A throwing constructor runs no destructor, so the partly built pair is freed here.
      Release();
      throw PeerError("lhasa: no member in the archive");
    }
  }
  ~Reader() { Release(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  LHAReader* Get() { return reader_; }

 private:
  void Release() {
    // The reader is freed before the stream it reads from.
    if (reader_ != nullptr) lha_reader_free(reader_);
    if (stream_ != nullptr) lha_input_stream_free(stream_);
    reader_ = nullptr;
    stream_ = nullptr;
  }

  MemoryInput input_;
  LHAInputStream* stream_ = nullptr;
  LHAReader* reader_ = nullptr;
};

}  // namespace

bool HaveLhasa() { return true; }

size_t LhasaDecode(const Bytes& archive, Bytes& out) {
  Reader reader(archive);
  size_t done = 0;
  // Reads until out is full or lhasa delivers nothing more; a result below out.size() means a
  // short member.
  while (done < out.size()) {
    const size_t n = lha_reader_read(reader.Get(), out.data() + done, out.size() - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool LhasaCheck(const Bytes& archive) {
  Reader reader(archive);
  return lha_reader_check(reader.Get(), nullptr, nullptr) != 0;
}
#else
bool HaveLhasa() { return false; }
size_t LhasaDecode(const Bytes&, Bytes&) { throw PeerError("built without liblhasa"); }
bool LhasaCheck(const Bytes&) { throw PeerError("built without liblhasa"); }
#endif

#ifdef QX_BENCH_HAVE_LIBDEFLATE
bool HaveLibdeflate() { return true; }

size_t LibdeflateInflate(const Bytes& gz, Bytes& out) {
  // The decompressor is allocated and freed inside each call, so that cost falls within the timed
  // run.
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) throw PeerError("libdeflate: no decompressor");
  size_t done = 0;
  const libdeflate_result rc = libdeflate_gzip_decompress(d, gz.data(), gz.size(), out.data(), out.size(), &done);
  libdeflate_free_decompressor(d);
  if (rc != LIBDEFLATE_SUCCESS) throw PeerError("libdeflate: gzip data not decompressed");
  return done;
}
#else
bool HaveLibdeflate() { return false; }
size_t LibdeflateInflate(const Bytes&, Bytes&) { throw PeerError("built without libdeflate"); }
#endif

#ifdef QX_BENCH_HAVE_ZLIB
namespace {
constexpr int kGzipWindowBits = 15 + 16;  // the gzip wrapper, with its CRC-32
}

bool HaveZlib() { return true; }

size_t GzipDeflate(const Bytes& in, Bytes& out) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw PeerError("zlib: deflateInit2 failed");
  const size_t bound = deflateBound(&z, static_cast<uLong>(in.size()));
  // Growing out to deflateBound lets one deflate call with Z_FINISH complete the stream.
  if (out.size() < bound) out.resize(bound);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t size = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw PeerError("zlib: deflate did not finish");
  return size;
}

size_t GzipInflate(const Bytes& gz, size_t size, Bytes& out) {
  z_stream z{};
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) throw PeerError("zlib: inflateInit2 failed");
  z.next_in = const_cast<Bytef*>(gz.data());
  // Only the first size bytes are offered, and out must already hold the whole expansion, since
  // the single Z_FINISH call must reach Z_STREAM_END.
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const size_t done = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw PeerError("zlib: inflate did not finish");
  return done;
}
#else
bool HaveZlib() { return false; }
size_t GzipDeflate(const Bytes&, Bytes&) { throw PeerError("built without zlib"); }
size_t GzipInflate(const Bytes&, size_t, Bytes&) { throw PeerError("built without zlib"); }
#endif

}  // namespace qxbench
