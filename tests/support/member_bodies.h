// Member bodies for archive tests: sample data that spans several blocks in
// every method, and its body in each method.
#pragma once

#include <cstdint>

#include "support/test_util.h"

namespace qx::test {

// Stretches of noise that no encoder shrinks, runs (some of the RLE escape
// byte) and repeats of earlier text.
Bytes SampleData(size_t size, uint32_t seed);

// An RLE body: a run of four or more bytes is the byte, the escape 0x94 and
// the run's length; the escape byte itself is the escape and a count of 0.
Bytes RleEncode(const Bytes& data);

// The body of data in the given method (0, 1, 2 or 4), made with the
// encoders through RunCodec; scrambled with key unless key is 0 (stored
// bodies are never scrambled).
Bytes EncodeBody(uint8_t method, const Bytes& data, int32_t key = 0);

// A member of data in the given method with sizes and checksum filled in.
RawMember EncodedMember(const std::string& name, uint8_t method, const Bytes& data, int32_t key = 0);

}  // namespace qx::test
