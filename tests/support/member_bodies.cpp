/*
 * Produces sample data that spans several blocks and turns it into member bodies. RLE is encoded
 * here, with a key-derived XOR, and the other non-stored methods go through CompressRun.
 * EncodedMember wraps a body with the original size and byte sum, ready for BuildArchive.
 */
#include "support/member_bodies.h"

#include <algorithm>
#include <random>

#include "codec/frame.h"
#include "support/codec_samples.h"

namespace qx::test {

Bytes SampleData(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data;
  while (data.size() < size) {
    // Picks noise, a run or a copy of earlier data, each about a third of the time.
    switch (random() % 3) {
      case 0:
        for (auto i = static_cast<uint32_t>(200 + random() % 2000); i > 0; --i) data.push_back(static_cast<uint8_t>(random()));
        break;
      case 1:
        // The run is 1 to 300 bytes long. One run in five is of the escape byte 0x94.
        data.insert(data.end(), 1 + random() % 300, static_cast<uint8_t>(random() % 5 == 0 ? 0x94 : random()));
        break;
      default:
        if (data.size() > 100) {
          const size_t from = random() % (data.size() - 50);
          // from stays below size - 50, and length is at most min(400, size - from - 3) + 2. The
          // copy therefore never reads past the bytes present when it began.
          const size_t length = 3 + random() % std::min<size_t>(400, data.size() - from - 3);
          for (size_t i = 0; i < length; ++i) data.push_back(data[from + i]);
        }
    }
  }
  data.resize(size);
  return data;
}

Bytes RleEncode(const Bytes& data) {
  Bytes body;
  for (size_t i = 0; i < data.size();) {
    const uint8_t b = data[i];
    // The escape byte is always written as 94 00, one byte at a time, so runs of it are never
    // counted.
    if (b == 0x94) {
      body.insert(body.end(), {0x94, 0x00});
      ++i;
      continue;
    }
    size_t run = 1;
    while (i + run < data.size() && data[i + run] == b && run < 255) ++run;
    if (run >= 4) {
      body.insert(body.end(), {b, 0x94, static_cast<uint8_t>(run)});
    } else {
      // Runs of 1 to 3 bytes are written out as they are, since the three-byte form would not be
      // shorter.
      body.insert(body.end(), run, b);
    }
    i += run;
  }
  return body;
}

Bytes EncodeBody(uint8_t method, const Bytes& data, int32_t key) {
  if (method == kMethodStored) return data;
  if (method == kMethodRle) {
    Bytes body = RleEncode(data);
    const auto k = static_cast<uint32_t>(key);
    // The key's bytes are used low to high, repeating every four: key 0x01020304 XORs with 04 03
    // 02 01 04 and so on. Key 0 leaves the body as it was.
    for (size_t i = 0; i < body.size(); ++i) body[i] ^= static_cast<uint8_t>(k >> (8 * (i % 4)));
    return body;
  }
  return CompressRun(method, data, key).Output;
}

RawMember EncodedMember(const std::string& name, uint8_t method, const Bytes& data, int32_t key) {
  RawMember member{name, EncodeBody(method, data, key)};
  member.Method = method;
  member.ExpandedSize = static_cast<int32_t>(data.size());
  // The checksum is taken over the original data, not the encoded body.
  member.Checksum = ByteSum(data);
  return member;
}

}  // namespace qx::test
