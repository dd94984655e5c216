// A walk over an archive's members with the reader's own rules: the members
// are visited in order until their expanded sizes add up to the header's
// TotalSize, and each one can be expanded through the component.
#pragma once

#include <cstdint>
#include <string>

#include "archive/archive_format.h"
#include "archive/inst_compress.h"
#include "platform/stream.h"

namespace qx::tools {

struct TArchiveEntry {
  TMemberHeader Header;
  std::string Name;
  int64_t BodyOffset = 0;
};

class TArchiveWalk {
 public:
  // Opens the archive and validates its header through the component
  // (whose exceptions pass unchanged). A file too short to hold a header is
  // refused: the component would read it as an archive without members.
  TArchiveWalk(const std::string& path, TQXInstCompress& component);

  const TArchiveHeader& Header() const { return header_; }
  const std::string& CompressID() const { return compressID_; }
  int64_t FileSize() const { return fileSize_; }

  // Moves to the next member; false once the walk is over. Raises
  // EArchiveDamaged for a member that cannot be passed safely.
  bool Next(TArchiveEntry& entry);
  // Expands the current member into Dest through the component's
  // ExpandMember, with its key and checksum tests.
  void Expand(const TArchiveEntry& entry, TStream& Dest);
  // After the walk: true when the file ended before the members added up to
  // TotalSize (a cut-off archive).
  bool Truncated() const { return truncated_; }

 private:
  TQXInstCompress& component_;
  TFileStream file_;
  TArchiveHeader header_;
  std::string compressID_;
  int64_t fileSize_ = 0;
  int64_t nextHeader_ = 0;
  int32_t passed_ = 0;
  bool truncated_ = false;
  bool done_ = false;
};

}  // namespace qx::tools
