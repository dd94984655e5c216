// The peers, called in this process on the same data as our codecs: liblhasa
// decoding our bodies inside an LHA archive, zlib's gzip format at level 6,
// and libdeflate inflating the same gzip data from one whole buffer into
// another. Each is there only when the build found its library.
#pragma once

#include <cstddef>
#include <stdexcept>

#include "bench_data.h"

namespace qxbench {

struct PeerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool HaveLhasa();
bool HaveZlib();
bool HaveLibdeflate();

// Decodes the one member of archive into out (sized to the member's length
// beforehand). Returns the bytes delivered.
size_t LhasaDecode(const Bytes& archive, Bytes& out);
// True when lhasa decodes the member and finds its CRC-16 right.
bool LhasaCheck(const Bytes& archive);

// Deflates in as gzip, level 6, into out (resized as needed); returns the
// compressed size.
size_t GzipDeflate(const Bytes& in, Bytes& out);
// Inflates the first size bytes of gz into out (sized to the expanded
// length beforehand); returns the bytes delivered.
size_t GzipInflate(const Bytes& gz, size_t size, Bytes& out);
// libdeflate's whole-buffer inflate of the same gzip data into out (sized
// to the expanded length beforehand); returns the bytes delivered.
size_t LibdeflateInflate(const Bytes& gz, Bytes& out);

}  // namespace qxbench
