// The payload archives of a setup file: the Setup launcher with archives
// appended as payload blocks, each a u32 little-endian size followed by that
// many bytes of archive. The launcher's constant data holds the marker
// "QXI_SIZE" and behind it a 4-byte slot with the first block's file offset;
// an unpatched slot begins with the letter "X". A signed setup ends in its
// certificate table, which the blocks end before.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/stream.h"

namespace qx {

inline constexpr int32_t kPayloadMarkerLength = 8;
// The scan reads blocks of this size, each overlapping the one before by
// the marker's length.
inline constexpr int32_t kPayloadScanBlockSize = 16384;

// The 8 marker bytes, "QXI_SIZE". Built at run time: a program that links
// this library never holds them in order, so that a launcher stays the only
// file part in which they occur.
std::array<uint8_t, kPayloadMarkerLength> PayloadMarkerBytes();

// Scans Program from its first byte for the 8-byte Marker and returns the
// slot value behind its first usable occurrence: 0 when there is none, when
// the slot is unpatched or when the value is not below the file's size; a
// slot holding 0 is passed over; a negative value is returned unchanged.
// The Setup launcher runs this scan with its own constant's bytes.
int32_t LocatePayloadBlock(TStream& Program, const uint8_t* Marker);
// The same with PayloadMarkerBytes().
int32_t LocatePayloadBlock(TStream& Program);

// The launcher's second slot, which says how it starts the installer: the
// 8-byte marker "QXI_ARGS" and 4 bytes behind it. As built they hold "----",
// the default: two quoted arguments, exit code 0 whatever the installer
// returns. "PASS" turns on pass-through: the launcher's own command-line
// tail goes to the installer behind the two arguments, and the installer's
// exit code becomes the launcher's. The marker shares no 8 bytes with the
// payload marker, and no run of its 12 bytes begins or ends a part of that
// marker, so the payload scan can never take it, alone or with its
// neighbours, for its own.
inline constexpr int32_t kLaunchModeMarkerLength = 8;
inline constexpr int32_t kLaunchModeSlotSize = 4;

enum class TLaunchMode { Default, PassThrough };

// The slot's bytes for a mode.
inline std::array<uint8_t, kLaunchModeSlotSize> LaunchModeSlotBytes(TLaunchMode Mode) {
  if (Mode == TLaunchMode::PassThrough) return {'P', 'A', 'S', 'S'};
  return {'-', '-', '-', '-'};
}
// The mode 4 slot bytes select: pass-through for exactly "PASS", the
// default for anything else.
inline TLaunchMode LaunchModeOf(const uint8_t* Slot) {
  return Slot[0] == 'P' && Slot[1] == 'A' && Slot[2] == 'S' && Slot[3] == 'S' ? TLaunchMode::PassThrough
                                                                                : TLaunchMode::Default;
}

// The 8 marker bytes, "QXI_ARGS", built at run time as PayloadMarkerBytes
// are: the launcher's constant stays the only place they occur in order.
std::array<uint8_t, kLaunchModeMarkerLength> LaunchModeMarkerBytes();

// The offset of the launch-mode slot in a launcher's bytes (Image, Size):
// the 4 bytes behind the marker's one occurrence; nothing when the marker
// does not occur (a launcher built without the slot). Raises Exception when
// it occurs more than once or its slot is cut off by the end.
std::optional<size_t> FindLaunchModeSlot(const uint8_t* Image, size_t Size);

// The launch mode of a setup file as its launcher part (the bytes before
// the first payload block) holds it; nothing when the file carries no
// payload or its launcher has no slot. Raises as FindLaunchModeSlot does.
std::optional<TLaunchMode> SetupLaunchMode(TStream& Setup);

// A signed PE image's certificate table: where it begins in the file and
// its size.
struct TCertificateTable {
  int64_t Offset = 0;
  int64_t Size = 0;
};
// The certificate table of a PE image, when it carries one.
std::optional<TCertificateTable> FindCertificateTable(TStream& Image);

// One archive in a setup's payload: its number (from 1; archive 1 holds the
// installer program), where its bytes begin in the file and how many there
// are.
struct TPayloadArchive {
  int Number = 1;
  int64_t Offset = 0;
  int64_t Size = 0;
};

// The payload archives of a setup, found through the marker slot as the
// launcher finds them; nothing when the file carries no payload. Raises
// EArchiveDamaged (codec/errors.h) when the blocks do not fit the file: a
// size field cut off, a block larger than what follows it, or, in a signed
// setup, a certificate table where the first block should begin. The stream
// must be the whole setup file.
std::optional<std::vector<TPayloadArchive>> PayloadArchives(TStream& Setup);

// A setup file without the payload archive asked for.
QX_DECLARE_EXCEPTION(ENoPayloadArchive, Exception);

// Opens payload archive Number (from 1) of the setup file SetupPath as a
// read-only stream of its own, positioned at the archive's first byte and
// ending at its last; the stream keeps the file open, shared for reading
// and writing with others (the setup may be running). Raises
// ENoPayloadArchive when the file carries no payload or fewer archives, and
// the errors of PayloadArchives and of opening the file.
std::unique_ptr<TStream> OpenPayloadArchive(const std::string& SetupPath, int Number);

}  // namespace qx
