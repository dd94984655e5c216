// A one-member LHA archive around one of our bodies, so that an LHA reader
// decodes exactly the bytes our decoder does.
#pragma once

#include <cstdint>
#include <string>

#include "bench_data.h"

namespace qxbench {

// CRC-16 with the reflected polynomial 0xA001 and start value 0, the check
// value of LHA archives.
uint16_t Crc16(const Bytes& data);

// A level-0 header for method ("-lh5-", "-lh1-"), the body, and the end
// mark. Original is the expanded data (its size and CRC go into the header).
Bytes WrapLevel0(const std::string& method, const Bytes& body, const Bytes& original);

}  // namespace qxbench
