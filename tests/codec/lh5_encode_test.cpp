#include "codec/lh5_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/codecs.h"
#include "codec/frame.h"
#include "codec/lh5_writer.h"

namespace qx::lh5 {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMethodLh5 = 4;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Compresses data with RunCodec; unlimited unless told otherwise.
Bytes Compress(const Bytes& data, int32_t key = 0, bool unlimited = true, uint32_t* checksum = nullptr) {
  TCodecSettings settings;
  settings.Key = key;
  settings.UnlimitedOutput = unlimited;
  TMemoryStream source(data);
  TMemoryStream dest;
  uint32_t sum = 0;
  const int32_t written = RunCodec(settings, dest, source, static_cast<int32_t>(data.size()), 0, kMethodLh5,
                                   sum, /*Expand=*/false, /*Locked=*/false);
  EXPECT_EQ(written, static_cast<int32_t>(dest.Data().size()));
  if (checksum) *checksum = sum;
  return dest.Data();
}

Bytes Expand(const Bytes& body, size_t size, int32_t key = 0, bool locked = false) {
  TCodecSettings settings;
  settings.Key = key;
  TMemoryStream source(body);
  TMemoryStream dest;
  uint32_t sum = 0;
  RunCodec(settings, dest, source, static_cast<int32_t>(body.size()), static_cast<int32_t>(size), kMethodLh5, sum,
           /*Expand=*/true, locked);
  return dest.Data();
}

// ---------------------------------------------------------------------------
// Exact bodies.

TEST(Lh5Encode, EmptyInputWritesNothing) { EXPECT_TRUE(Compress({}).empty()); }

TEST(Lh5Encode, SingleByteIsOneSingleSymbolBlock) {
  // 0000000000000001  block of 1 item
  // 00000 00000        code-length alphabet: single code 0
  // 000000000 001000001  symbol alphabet: single code 0x41
  // 0000 0000          no position class
  // (the literal takes no bits) 0000 padding
  EXPECT_EQ(Compress({0x41}), (Bytes{0x00, 0x01, 0x00, 0x00, 0x04, 0x10, 0x00}));
}

TEST(Lh5Encode, FourEqualBytesAreALiteralAndAMatch) {
  // Literal 'a', then a match of 3 at distance 1 (position field 0).
  EXPECT_EQ(Compress(ToBytes("aaaa")), (Bytes{0x00, 0x02, 0x20, 0x04, 0x30, 0x11, 0x36, 0x45, 0x40, 0x10}));
}

}  // namespace
}  // namespace qx::lh5
