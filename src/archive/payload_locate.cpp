// The marker scan alone, in a file of its own: the Setup launcher links it
// and none of the payload reading in setup_payload.cpp.
#include <cstring>
#include <memory>

#include "archive/archive_format.h"
#include "archive/setup_payload.h"

namespace qx {

int32_t LocatePayloadBlock(TStream& Program, const uint8_t* Marker) {
  TStream& file = Program;
  file.SetPosition(0);
  const int64_t fileSize = file.Size();
  auto block = std::make_unique<uint8_t[]>(kPayloadScanBlockSize);
  int32_t result = 0;
  int64_t base = 0;
  int32_t n = file.Read(block.get(), kPayloadScanBlockSize);
  while (result == 0 && n > kPayloadMarkerLength) {
    const uint8_t* found = nullptr;
    for (int32_t i = 0; i + kPayloadMarkerLength <= n; ++i) {
      if (block[i] == Marker[0] && std::memcmp(&block[i], Marker, kPayloadMarkerLength) == 0) {
        found = &block[i];
        break;
      }
    }
    if (found != nullptr) {
      file.SetPosition(base + (found - block.get()) + kPayloadMarkerLength);
      uint8_t slot[4];
      // A slot cut off by the end of the file counts as no payload.
      if (file.Read(slot, 4) < 4) return 0;
      if (slot[0] == 'X') return 0;
      const auto value = static_cast<int32_t>(LoadLE32(slot));
      if (fileSize <= value) return 0;
      result = value;
      if (result != 0) break;
    }
    base += n - kPayloadMarkerLength;
    file.SetPosition(base);
    n = file.Read(block.get(), kPayloadScanBlockSize);
  }
  return result;
}

}  // namespace qx
