// Writing archives: the records, byte-exact with the reader, and members
// compressed through the codec frame.
#pragma once

#include <cstdint>
#include <string>

#include "archive/archive_format.h"
#include "codec/codec_settings.h"
#include "platform/stream.h"

namespace qx {

void WriteArchiveHeader(TStream& Stream, const TArchiveHeader& Header);
// Writes the member header followed by the name; NameLength comes from Name.
void WriteMemberHeader(TStream& Stream, TMemberHeader Header, const std::string& Name);

struct TMemberSource {
  std::string Name;      // archive name, backslash as separator
  TStream* Data;         // read from its current position
  int32_t Size;          // bytes to take from Data
  uint32_t FileDate = 0;
  uint16_t Attributes = 0x20;
};

// The source delivered fewer bytes than the member's Size: a file that
// shrank or changed while it was read. Carries the source's name.
QX_DECLARE_EXCEPTION(ESourceChanged, EReadError);

// Appends one member. Method is stored (0), "LZH" (2) or "LH5" (4); a
// non-zero Key locks a compressed member (LockFlag 2, body scrambled). A body
// that would be longer than the data is stored instead. Returns the
// header that was written. Raises ESourceChanged when Data ends before Size
// bytes: the member would otherwise claim bytes that were never read (a
// stored member's header and the bytes before the end are then already in
// Archive).
TMemberHeader AppendMember(TStream& Archive, const TMemberSource& Member, uint8_t Method, int32_t Key,
                           const TShowProgressEvent& OnProgress = {});
// The same with the codec run's settings given whole: Key, OnShowProgress,
// the time-slice yields and a workspace to reuse. The output limit always
// applies (UnlimitedOutput and CompressMargin are not taken), since a body
// that does not fit is stored.
TMemberHeader AppendMember(TStream& Archive, const TMemberSource& Member, uint8_t Method,
                           const TCodecSettings& Settings);

}  // namespace qx
