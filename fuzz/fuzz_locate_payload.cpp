// LocatePayload on arbitrary file contents, compared with a plain in-memory
// model of the scan: 16384-byte blocks overlapping by 8, the first marker of
// each block, the "X" slot, the signed size test, a 0 slot passed over, a
// slot cut off by the end of the file counting as no payload.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "launcher/launcher.h"

using namespace qx;
using namespace qx::fuzz;

namespace {

constexpr uint8_t kMarker[8] = {'Q', 'X', 'I', '_', 'S', 'I', 'Z', 'E'};

int32_t ModelScan(const Bytes& file) {
  const auto fileSize = static_cast<int64_t>(file.size());
  int64_t base = 0;
  auto blockLength = [&](int64_t from) { return std::min<int64_t>(16384, std::max<int64_t>(0, fileSize - from)); };
  int64_t n = blockLength(0);
  while (n > 8) {
    for (int64_t i = 0; i + 8 <= n; ++i) {
      if (std::memcmp(&file[base + i], kMarker, 8) != 0) continue;
      const int64_t slot = base + i + 8;
      if (slot + 4 > fileSize) return 0;
      if (file[slot] == 'X') return 0;
      uint32_t raw = 0;
      for (int k = 0; k < 4; ++k) raw |= static_cast<uint32_t>(file[slot + k]) << (8 * k);
      const auto value = static_cast<int32_t>(raw);
      if (fileSize <= value) return 0;
      if (value != 0) return value;
      break;  // a 0 slot: on with the next block
    }
    base += n - 8;
    n = blockLength(base);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes file(data, data + size);
  const std::filesystem::path path = ScratchRoot() / "setup.bin";
  WriteFile(path, file);
  const int32_t found = launcher::LocatePayload(path.string(), kMarker);
  const int32_t expected = ModelScan(file);
  if (found != expected) {
    Fail("LocatePayload gave " + std::to_string(found) + ", the scan model " + std::to_string(expected));
  }
  return 0;
}
