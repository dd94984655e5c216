// Round-trips bytes through the mingw builds of liblzma and libzstd (an .xz
// stream with the x86 branch filter read back by lzma_stream_decoder, a zstd
// frame read back by ZSTD_decompress), so that scripts/test-windows.sh sees
// both libraries link statically and work under wine.
#include <lzma.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

std::vector<std::uint8_t> SampleBytes() {
  // Repeats with a varying tail, and call-like bytes for the branch filter.
  std::vector<std::uint8_t> bytes;
  std::uint32_t state = 12345;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1103515245u + 12345u;
    bytes.push_back(i % 97 == 0 ? std::uint8_t{0xE8} : static_cast<std::uint8_t>((state >> 24) % 16 + 'a'));
  }
  return bytes;
}

bool LzmaRoundTrip(const std::vector<std::uint8_t>& input) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6) != 0) return false;
  lzma_filter filters[] = {{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::vector<std::uint8_t> packed(lzma_stream_buffer_bound(input.size()));
  size_t packedSize = 0;
  if (lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, input.data(), input.size(), packed.data(),
                                &packedSize, packed.size()) != LZMA_OK) {
    std::puts("lzma: encoding failed");
    return false;
  }
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, UINT64_MAX, 0) != LZMA_OK) return false;
  std::vector<std::uint8_t> output(input.size() + 1);
  stream.next_in = packed.data();
  stream.avail_in = packedSize;
  stream.next_out = output.data();
  stream.avail_out = output.size();
  const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
  const size_t produced = output.size() - stream.avail_out;
  lzma_end(&stream);
  output.resize(produced);
  std::printf("lzma %s: %zu bytes -> %zu\n", lzma_version_string(), input.size(), packedSize);
  return result == LZMA_STREAM_END && output == input;
}

bool ZstdRoundTrip(const std::vector<std::uint8_t>& input) {
  std::vector<std::uint8_t> packed(ZSTD_compressBound(input.size()));
  const size_t packedSize = ZSTD_compress(packed.data(), packed.size(), input.data(), input.size(), 19);
  if (ZSTD_isError(packedSize)) {
    std::printf("zstd: %s\n", ZSTD_getErrorName(packedSize));
    return false;
  }
  std::vector<std::uint8_t> output(input.size() + 1);
  const size_t produced = ZSTD_decompress(output.data(), output.size(), packed.data(), packedSize);
  if (ZSTD_isError(produced)) return false;
  output.resize(produced);
  std::printf("zstd %s: %zu bytes -> %zu\n", ZSTD_versionString(), input.size(), packedSize);
  return output == input;
}

}  // namespace

int main() {
  const std::vector<std::uint8_t> input = SampleBytes();
  const bool lzma = LzmaRoundTrip(input);
  const bool zstd = ZstdRoundTrip(input);
  std::puts(lzma && zstd ? "host libraries: both round trips passed" : "host libraries: a round trip FAILED");
  return lzma && zstd ? 0 : 1;
}
