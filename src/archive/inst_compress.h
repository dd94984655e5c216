// TQXInstCompress: the component that reads archives and expands members.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "archive/archive_format.h"
#include "codec/errors.h"
#include "codec/codec_settings.h"
#include "platform/component.h"
#include "platform/stream.h"

namespace qx {

// The mode a file-name check is asked about.
enum class TCProcessMode : uint8_t { cpmCompress, cpmExpand };

using TCompressEvent = TEvent<void(TStream& dest, TStream& source, std::string& CompressID, int32_t& Outputsize,
                                   int32_t& checksum)>;
using TExpandEvent = TEvent<void(TStream& dest, TStream& source, int32_t Sourcesize, int32_t Destsize,
                                 const std::string& CompressID, int32_t& checksum)>;
using TFilenameCheckEvent = TEvent<void(std::string& filepath, TCProcessMode mode)>;
using TRecognizeEvent = TEvent<void(const std::string& CompressID, bool& recognized)>;
// TShowProgressEvent comes with the codec frame: void(int32_t& PercentageDone).

class TQXInstCompress : public TComponent {
 public:
  explicit TQXInstCompress(TComponent* owner = nullptr) : TComponent(owner) {}

  // Published settings and handlers; several are kept for hosts that use
  // them and are read by nothing here.
  TCompressEvent OnCompress;
  TExpandEvent OnExpand;
  TFilenameCheckEvent OnCheckFile;
  TRecognizeEvent OnRecognize;
  TShowProgressEvent OnShowProgress;
  bool MakeDirectories = false;
  bool ExceptionOnFileError = false;
  int32_t Key = 0;
  bool CheckSpaceBeforeExpand = false;
  // Unpublished: read only by the codec frame in compress mode.
  int32_t CompressMargin = 0;
  // Unpublished: a host that has no other work to let run (a command-line
  // program) sets it to leave out the frame's time-slice yields. Off, like
  // every field of a new instance, so that the yields stay on by default.
  bool NoTimeSliceYields = false;
  // Unpublished: ExpandMember fails a body that ends before its data does
  // (the decoder needs more than CompressedSize bytes; see
  // TCodecSettings::RefuseReadPastInput) instead of expanding zeros. Set by
  // the checking walks of TArchiveReader for the member they expand.
  bool RefuseReadPastInput = false;

  const std::string& TargetPath() const { return FTargetPath; }
  // Stores the path with a trailing backslash unless it is empty.
  void SetTargetPath(const std::string& Value);

  // Reads and validates the archive header at the stream's position.
  void ReadArchiveHeader(TStream& Stream, TArchiveHeader& Header, std::string& CompressID);
  // Fills a fresh header; LockFlag 2 only for a positive Key.
  void MakeArchiveHeader(TArchiveHeader& Header, const std::string& CompressID, uint8_t ArchiveType,
                         int32_t TotalSize);
  // Maps a method id to its number, asking OnRecognize about unknown ids.
  uint8_t RecognizeMethod(const std::string& CompressID);
  // True when a whole member header and its whole name were read.
  bool ReadMemberHeader(TStream& Stream, TMemberHeader& Header, std::string& MemberName);
  // Expands every member named MemberName (ASCII case folded) into Dest.
  void ExpandFile(const std::string& ArchiveName, TStream& Dest, const std::string& MemberName);
  // The same walk over an archive already open, from its position.
  void ExpandFile(TStream& Archive, TStream& Dest, const std::string& MemberName);
  // Expands one member body at Source's position into Dest and verifies it.
  void ExpandMember(TStream& Dest, TStream& Source, int32_t CompressedSize, int32_t ExpandedSize, int32_t Checksum,
                    uint8_t Method, const std::string& CompressID, int32_t LockFlag);

  // The settings a codec run takes from this component.
  TCodecSettings CodecSettings() const;

 private:
  std::string FTargetPath;
};

// Expands the member MemberName of the archive file ArchiveName into Dest
// with a component made for this one call. OnProgress may be empty.
void ExtractArchiveMember(const std::string& ArchiveName, TStream& Dest, const std::string& MemberName,
                          const TShowProgressEvent& OnProgress);

}  // namespace qx
