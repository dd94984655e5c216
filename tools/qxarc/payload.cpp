// Setups read back: the payload archives behind the Setup launcher, and the
// certificate table of a signed PE image that ends them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/archive_format.h"
#include "codec/errors.h"
#include "launcher/launcher.h"
#include "qxarc/qxarc.h"

namespace qx::qxarc {

namespace {

bool ReadAt(TStream& file, int64_t offset, void* buffer, int32_t count) {
  if (offset < 0 || offset + count > file.Size()) return false;
  file.SetPosition(offset);
  return file.Read(buffer, count) == count;
}

}  // namespace

std::optional<TCertificateTable> FindCertificateTable(TStream& image) {
  uint8_t dos[0x40];
  if (!ReadAt(image, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  const int64_t pe = LoadLE32(&dos[0x3C]);
  // "PE\0\0", the 20-byte file header, then the optional header's magic.
  uint8_t head[26];
  if (!ReadAt(image, pe, head, sizeof head) || std::memcmp(head, "PE\0\0", 4) != 0) return std::nullopt;
  const int64_t optional = pe + 24;
  const uint16_t magic = LoadLE16(&head[24]);
  // The data directories follow the fixed fields: 96 bytes of them in a
  // 32-bit image, 112 in a 64-bit one, the count in the last 4.
  const int64_t fixed = magic == 0x10B ? 96 : magic == 0x20B ? 112 : 0;
  uint8_t count[4];
  if (fixed == 0 || !ReadAt(image, optional + fixed - 4, count, 4)) return std::nullopt;
  constexpr uint32_t kCertificateTable = 4;
  uint8_t entry[8];
  if (LoadLE32(count) <= kCertificateTable || !ReadAt(image, optional + fixed + 8 * kCertificateTable, entry, 8)) {
    return std::nullopt;
  }
  // The entry gives a file offset (not an address) and a size.
  if (LoadLE32(&entry[4]) == 0) return std::nullopt;
  return TCertificateTable{LoadLE32(&entry[0]), LoadLE32(&entry[4])};
}

bool CarriesMarker(TStream& file) {
  constexpr char kMarker[] = "QXI_SIZE";
  constexpr int32_t kChunk = 1 << 16;
  constexpr int32_t kOverlap = sizeof kMarker - 2;
  std::vector<char> chunk(kChunk);
  file.SetPosition(0);
  int32_t kept = 0;
  for (int32_t n; (n = file.Read(chunk.data() + kept, kChunk - kept)) > 0;) {
    const auto end = chunk.begin() + kept + n;
    if (std::search(chunk.begin(), end, kMarker, kMarker + sizeof kMarker - 1) != end) return true;
    kept = std::min<int32_t>(kOverlap, kept + n);
    std::copy(end - kept, end, chunk.begin());
  }
  return false;
}

std::optional<std::vector<TPayloadArchive>> PayloadArchives(TStream& file) {
  const int64_t fileSize = file.Size();
  const int32_t first = launcher::LocatePayload(file);
  if (first <= 0) return std::nullopt;
  // A signed setup ends in its certificate table, aligned to 8 bytes: the
  // blocks end where it begins, less up to 7 bytes of zeros.
  int64_t end = fileSize;
  bool signedSetup = false;
  if (const auto table = FindCertificateTable(file); table && table->Offset >= first && table->Offset <= fileSize) {
    end = table->Offset;
    signedSetup = true;
  }
  std::vector<TPayloadArchive> archives;
  int64_t at = first;
  while (at < end) {
    const int64_t left = end - at;
    if (signedSetup && left <= 7) {
      uint8_t padding[7] = {};
      file.SetPosition(at);
      file.ReadBuffer(padding, static_cast<int32_t>(left));
      bool zeros = true;
      for (int64_t i = 0; i < left; ++i) zeros = zeros && padding[i] == 0;
      if (zeros) break;
    }
    const int number = static_cast<int>(archives.size()) + 1;
    if (left < 4) {
      throw EArchiveDamaged("Damaged setup: " + std::to_string(left) + " bytes at block offset " + std::to_string(at) +
                            " are too few for the size of payload block " + std::to_string(number));
    }
    uint8_t size[4];
    file.SetPosition(at);
    file.ReadBuffer(size, 4);
    const int64_t bytes = LoadLE32(size);
    if (bytes > left - 4) {
      throw EArchiveDamaged("Damaged setup: payload block " + std::to_string(number) + " at block offset " +
                            std::to_string(at) + " gives " + std::to_string(bytes) + " bytes, but " +
                            std::to_string(left - 4) + " follow");
    }
    archives.push_back({number, at + 4, bytes});
    at += 4 + bytes;
  }
  // Only a signed setup can end up here: its table begins where the first
  // block should. The launcher, which does not read the table, would take
  // what lies there for that block.
  if (archives.empty()) {
    throw EArchiveDamaged("Damaged setup: no payload block before the certificate table at offset " +
                          std::to_string(end) + " (the launcher reads its first block at offset " +
                          std::to_string(first) + ")");
  }
  return archives;
}

}  // namespace qx::qxarc
