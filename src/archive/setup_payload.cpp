#include "archive/setup_payload.h"

#include <algorithm>
#include <cstring>

#include "archive/archive_format.h"
#include "codec/errors.h"

namespace qx {

namespace {

// Reversed, and read through volatile so that the compiler cannot fold the
// bytes back into order in the program.
const volatile uint8_t kMarkerReversed[kPayloadMarkerLength] = {'E', 'Z', 'I', 'S', '_', 'I', 'X', 'Q'};

const volatile uint8_t kLaunchModeMarkerReversed[kLaunchModeMarkerLength] = {'S', 'G', 'R', 'A', '_', 'I', 'X', 'Q'};

bool ReadAt(TStream& file, int64_t offset, void* buffer, int32_t count) {
  if (offset < 0 || offset + count > file.Size()) return false;
  file.SetPosition(offset);
  return file.Read(buffer, count) == count;
}

// A window onto one archive of a setup file that owns the file.
class TPayloadArchiveStream : public TStream {
 public:
  TPayloadArchiveStream(std::unique_ptr<TFileStream> file, const TPayloadArchive& where)
      : file_(std::move(file)), window_(*file_, where.Offset, where.Size) {}

  int32_t Read(void* buffer, int32_t count) override { return window_.Read(buffer, count); }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return window_.Seek(offset, origin); }
  int64_t Size() override { return window_.Size(); }
  std::string StreamName() const override { return window_.StreamName(); }
  int LastSystemError() const override { return window_.LastSystemError(); }

 private:
  std::unique_ptr<TFileStream> file_;
  TSubStream window_;
};

}  // namespace

std::array<uint8_t, kPayloadMarkerLength> PayloadMarkerBytes() {
  std::array<uint8_t, kPayloadMarkerLength> marker{};
  for (int i = 0; i < kPayloadMarkerLength; ++i) marker[static_cast<size_t>(i)] = kMarkerReversed[kPayloadMarkerLength - 1 - i];
  return marker;
}

std::array<uint8_t, kLaunchModeMarkerLength> LaunchModeMarkerBytes() {
  std::array<uint8_t, kLaunchModeMarkerLength> marker{};
  for (int i = 0; i < kLaunchModeMarkerLength; ++i) {
    marker[static_cast<size_t>(i)] = kLaunchModeMarkerReversed[kLaunchModeMarkerLength - 1 - i];
  }
  return marker;
}

std::optional<size_t> FindLaunchModeSlot(const uint8_t* Image, size_t Size) {
  const auto marker = LaunchModeMarkerBytes();
  std::optional<size_t> found;
  int count = 0;
  const uint8_t* end = Image + Size;
  for (const uint8_t* at = Image; (at = std::search(at, end, marker.begin(), marker.end())) != end; ++at) {
    if (count++ == 0) found = static_cast<size_t>(at - Image);
  }
  if (!found) return std::nullopt;
  if (count > 1) {
    // The marker's name from its bytes: this library holds no copy in order.
    throw Exception("the launch-mode marker \"" + std::string(marker.begin(), marker.end()) + "\" occurs " +
                    std::to_string(count) + " times: which slot the launcher reads is not clear");
  }
  const size_t slot = *found + kLaunchModeMarkerLength;
  if (Size - slot < kLaunchModeSlotSize) throw Exception("the launch-mode slot is cut off by the end of the launcher");
  return slot;
}

std::optional<TLaunchMode> SetupLaunchMode(TStream& Setup) {
  const int32_t first = LocatePayloadBlock(Setup);
  if (first <= 0) return std::nullopt;
  std::vector<uint8_t> launcher(static_cast<size_t>(first));
  Setup.SetPosition(0);
  Setup.ReadBuffer(launcher.data(), first);
  const auto slot = FindLaunchModeSlot(launcher.data(), launcher.size());
  if (!slot) return std::nullopt;
  return LaunchModeOf(&launcher[*slot]);
}

int32_t LocatePayloadBlock(TStream& Program) {
  const auto marker = PayloadMarkerBytes();
  return LocatePayloadBlock(Program, marker.data());
}

std::optional<TCertificateTable> FindCertificateTable(TStream& Image) {
  uint8_t dos[0x40];
  if (!ReadAt(Image, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  const int64_t pe = LoadLE32(&dos[0x3C]);
  // "PE\0\0", the 20-byte file header, then the optional header's magic.
  uint8_t head[26];
  if (!ReadAt(Image, pe, head, sizeof head) || std::memcmp(head, "PE\0\0", 4) != 0) return std::nullopt;
  const int64_t optional = pe + 24;
  const uint16_t magic = LoadLE16(&head[24]);
  // The data directories follow the fixed fields: 96 bytes of them in a
  // 32-bit image, 112 in a 64-bit one, the count in the last 4.
  const int64_t fixed = magic == 0x10B ? 96 : magic == 0x20B ? 112 : 0;
  uint8_t count[4];
  if (fixed == 0 || !ReadAt(Image, optional + fixed - 4, count, 4)) return std::nullopt;
  constexpr uint32_t kCertificateTable = 4;
  uint8_t entry[8];
  if (LoadLE32(count) <= kCertificateTable || !ReadAt(Image, optional + fixed + 8 * kCertificateTable, entry, 8)) {
    return std::nullopt;
  }
  // The entry gives a file offset (not an address) and a size.
  if (LoadLE32(&entry[4]) == 0) return std::nullopt;
  return TCertificateTable{LoadLE32(&entry[0]), LoadLE32(&entry[4])};
}

std::optional<std::vector<TPayloadArchive>> PayloadArchives(TStream& Setup) {
  TStream& file = Setup;
  const int64_t fileSize = file.Size();
  const int32_t first = LocatePayloadBlock(file);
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

std::unique_ptr<TStream> OpenPayloadArchive(const std::string& SetupPath, int Number) {
  auto file = std::make_unique<TFileStream>(SetupPath, FileMode::OpenReadShared);
  const auto archives = PayloadArchives(*file);
  if (!archives) throw ENoPayloadArchive(SetupPath + ": not a setup, or a launcher with no payload");
  if (Number < 1 || static_cast<size_t>(Number) > archives->size()) {
    throw ENoPayloadArchive(SetupPath + ": no payload archive " + std::to_string(Number) + " (the setup carries " +
                            std::to_string(archives->size()) + ")");
  }
  return std::make_unique<TPayloadArchiveStream>(std::move(file), (*archives)[static_cast<size_t>(Number) - 1]);
}

}  // namespace qx
