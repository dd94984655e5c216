#include "lha_container.h"

#include <array>

namespace qxbench {
namespace {

std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 1) ? (c >> 1) ^ 0xA001 : c >> 1);
    table[i] = c;
  }
  return table;
}

void PutLe(Bytes& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

uint16_t Crc16(const Bytes& data) {
  static const auto kTable = MakeCrcTable();
  uint16_t crc = 0;
  for (uint8_t b : data) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ b) & 0xFF]);
  return crc;
}

Bytes WrapLevel0(const std::string& method, const Bytes& body, const Bytes& original) {
  const std::string name = "data.bin";
  // Level 0: size and sum bytes, then from offset 2 the method, packed and
  // original size, DOS time, attribute, level, name and CRC-16.
  Bytes header;
  header.push_back(0);  // header size, set below
  header.push_back(0);  // header sum, set below
  header.insert(header.end(), method.begin(), method.end());
  PutLe(header, static_cast<uint32_t>(body.size()), 4);
  PutLe(header, static_cast<uint32_t>(original.size()), 4);
  PutLe(header, 0x5A210000, 4);  // 2025-01-01 00:00
  header.push_back(0x20);        // archive attribute
  header.push_back(0);           // level
  header.push_back(static_cast<uint8_t>(name.size()));
  header.insert(header.end(), name.begin(), name.end());
  PutLe(header, Crc16(original), 2);
  header[0] = static_cast<uint8_t>(header.size() - 2);
  uint8_t sum = 0;
  for (size_t i = 2; i < header.size(); ++i) sum = static_cast<uint8_t>(sum + header[i]);
  header[1] = sum;

  Bytes out = std::move(header);
  out.insert(out.end(), body.begin(), body.end());
  out.push_back(0);  // end of archive
  return out;
}

}  // namespace qxbench
