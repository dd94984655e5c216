// Setups read back: whether a file is the launcher at all, for the message
// that a launcher carries no payload.
#include <algorithm>
#include <vector>

#include "archive/setup_payload.h"
#include "qxarc/qxarc.h"

namespace qx::qxarc {

bool CarriesMarker(TStream& file) {
  const auto marker = PayloadMarkerBytes();
  constexpr int32_t kChunk = 1 << 16;
  constexpr int32_t kOverlap = static_cast<int32_t>(kPayloadMarkerLength) - 1;
  std::vector<uint8_t> chunk(kChunk);
  file.SetPosition(0);
  int32_t kept = 0;
  for (int32_t n; (n = file.Read(chunk.data() + kept, kChunk - kept)) > 0;) {
    const auto end = chunk.begin() + kept + n;
    if (std::search(chunk.begin(), end, marker.begin(), marker.end()) != end) return true;
    kept = std::min<int32_t>(kOverlap, kept + n);
    std::copy(end - kept, end, chunk.begin());
  }
  return false;
}

}  // namespace qx::qxarc
