// The host codecs: LZMA2 (liblzma, the .xz format) and zstd (libzstd) for
// archives of the custom method. Such an archive carries a CompressID of
// its own codec ("XZ1" or "ZS1") and every member of method 3, so that a
// reader without these codecs refuses it at its header. Each member body is
// a complete stream of its library (an .xz stream, a zstd frame), which the
// library's own command-line tool expands when the body is written out raw;
// the member header keeps its expanded size and 32-bit byte sum, checked as
// for every other method.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "archive/archive_writer.h"
#include "archive/inst_compress.h"
#include "codec/codec_settings.h"
#include "codec/errors.h"
#include "platform/stream.h"

namespace qx {

enum class THostCodec : uint8_t { Lzma, Zstd };

// The archive CompressIDs of the codecs, and of their solid archives.
inline constexpr char kLzmaCompressID[] = "XZ1";
inline constexpr char kZstdCompressID[] = "ZS1";
inline constexpr char kLzmaSolidCompressID[] = "XZS";
inline constexpr char kZstdSolidCompressID[] = "ZSS";

// The largest window (dictionary) a body may ask for. A reader refuses a
// body that asks for more before it allocates it, so that a reader's memory
// stays within this window plus the decoders' own few hundred KiB whatever
// the archive says. Level 9 of LZMA2 and level 19 of zstd fit.
inline constexpr uint32_t kHostWindowLimit = 64u << 20;

// The levels each codec takes and the default.
inline constexpr int kLzmaMinLevel = 0, kLzmaMaxLevel = 9, kLzmaDefaultLevel = 9;
inline constexpr int kZstdMinLevel = 1, kZstdMaxLevel = 19, kZstdDefaultLevel = 19;

const char* HostCompressID(THostCodec Codec, bool Solid = false);
// The codec of an archive CompressID (solid or not), or nothing for any
// other id.
std::optional<THostCodec> HostCodecOf(const std::string& CompressID);
bool IsSolidHostArchive(const std::string& CompressID);
// "lzma" or "zstd".
const char* HostCodecName(THostCodec Codec);
int DefaultHostLevel(THostCodec Codec);

// A member body that cannot be expanded: damage, a lying size, a window past
// kHostWindowLimit.
QX_DECLARE_EXCEPTION(EHostBodyDamaged, EArchiveDamaged);

// Equips the component with the host codecs: OnRecognize accepts their
// CompressIDs, OnExpand expands their bodies, and OnCompress compresses with
// the codec its CompressID names (lzma at its default level when the id is
// none of theirs; the id is then set to lzma's). Handlers already set for
// other ids are kept and asked first.
void EquipHostCodecs(TQXInstCompress& Component);

// Compresses Size bytes of Source into Dest as one stream of the codec;
// returns the body's length and gives the byte sum of the bytes read. Raises
// ESourceChanged when Source ends early. Program files (an MZ or ELF
// header) go through the x86 branch filter before LZMA2.
int64_t CompressHostBody(TStream& Dest, TStream& Source, int64_t Size, THostCodec Codec, int Level,
                         uint32_t& Checksum, const TShowProgressEvent& OnProgress = {});
// Expands a body of SourceSize bytes at Source's position into Dest, which
// must come to exactly ExpandedSize bytes; returns their byte sum. Raises
// EHostBodyDamaged for anything else.
uint32_t ExpandHostBody(TStream& Dest, TStream& Source, int64_t SourceSize, int64_t ExpandedSize,
                        THostCodec Codec);

// Appends one member of method 3 compressed with the codec (also for an
// empty member, whose body is an empty stream). Settings.Key must be 0:
// host-codec members are never locked. OnShowProgress is reported as the
// data is read.
TMemberHeader AppendHostMember(TStream& Archive, const TMemberSource& Member, THostCodec Codec, int Level,
                               const TCodecSettings& Settings);

// Solid archives. Their members are cut from one stream of the codec, which
// runs through all of them in archive order: each member may use the bytes
// of the members before it (within the window), and the encoder flushes at
// every member's end, so that a member's body holds exactly what its bytes
// need beyond what came before. A body is an 8-byte tag followed by its part
// of the stream. The tag is two little-endian 32-bit words: the member's
// place in the stream, counted from 0, in bits 0-29, bit 30 set when its
// bytes went through the x86 call filter (program files: liblzma's branch
// filter cannot flush inside a stream, so solid archives use a filter of
// their own, on either codec), bit 31 on the member that ends the stream;
// then the CRC-32 of the member's expanded bytes. A reader
// therefore expands the members in order; a component equipped with
// EquipHostCodecs keeps the stream between its OnExpand calls, from one
// archive header to the next, and refuses a member whose predecessors it
// has not expanded (as ExpandFile, which skips other members, would ask)
// or whose predecessor failed. The window is that of the codec's level,
// at most kHostWindowLimit: lzma's dictionary (64 MiB at level 9), for zstd
// the power of two that holds the whole archive, at most 64 MiB.
class THostSolidWriter {
 public:
  // TotalSize: the bytes of all members together, to size the window.
  THostSolidWriter(THostCodec Codec, int Level, int64_t TotalSize);
  ~THostSolidWriter();
  THostSolidWriter(const THostSolidWriter&) = delete;
  THostSolidWriter& operator=(const THostSolidWriter&) = delete;

  // Appends the next member; Last ends the stream (the archive's last
  // member). Settings.Key must be 0.
  TMemberHeader Append(TStream& Archive, const TMemberSource& Member, bool Last, const TCodecSettings& Settings);

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

}  // namespace qx
