/*
 * Walks an archive's members one at a time without expanding them. The constructor opens the file
 * for exclusive reading and reads the archive header. Next reads each member header and name and
 * skips over the body. Expand decompresses a member that Next returned. Because both methods seek
 * before reading, Expand may be called between Next calls. Damage throws EArchiveDamaged, while a
 * file that ends inside a member header or name stops the walk and marks it truncated instead.
 */
#include "common/archive_walk.h"

namespace qx::tools {

TArchiveWalk::TArchiveWalk(const std::string& path, TQXInstCompress& component)
    : component_(component), file_(path, FileMode::OpenReadExclusive) {
  fileSize_ = file_.Size();
  if (fileSize_ < TArchiveHeader::kSize) {
    throw EArchiveDamaged(fileSize_ == 0 ? "Not an archive: the file is empty"
                                         : "Not an archive: the file is shorter than an archive header");
  }
  component_.ReadArchiveHeader(file_, header_, compressID_);
  nextHeader_ = file_.Position();
}

bool TArchiveWalk::Next(TArchiveEntry& entry) {
  if (done_) return false;
  file_.SetPosition(nextHeader_);
  // The walk ends where the reader's would: at the end of the file or once
  // the members passed add up to TotalSize.
  if (passed_ >= header_.TotalSize) {
    done_ = true;
    return false;
  }
  uint8_t bytes[TMemberHeader::kSize];
  if (file_.Read(bytes, TMemberHeader::kSize) != TMemberHeader::kSize) {
    done_ = true;
    truncated_ = true;
    return false;
  }
  entry.Header = TMemberHeader::Decode(bytes);
  // Checked before the size_t cast below, where a negative length would become an enormous
  // allocation.
  if (entry.Header.NameLength < 0) {
    throw EArchiveDamaged("Damaged archive: a member header has a negative name length");
  }
  entry.Name.assign(static_cast<size_t>(entry.Header.NameLength), '\0');
  if (file_.Read(entry.Name.data(), entry.Header.NameLength) != entry.Header.NameLength) {
    done_ = true;
    truncated_ = true;
    return false;
  }
  if (entry.Header.CompressedSize < 0) {
    throw EArchiveDamaged("Damaged archive: member \"" + entry.Name + "\" has a negative compressed size");
  }
  entry.BodyOffset = file_.Position();
  const int64_t bodyEnd = entry.BodyOffset + entry.Header.CompressedSize;
  // A body that runs past the end counts as damage rather than truncation, and the check keeps
  // nextHeader_ within the file.
  if (bodyEnd > fileSize_) {
    throw EArchiveDamaged("Damaged archive: the body of member \"" + entry.Name + "\" runs past the end of the file");
  }
  nextHeader_ = bodyEnd;
  // The format's 32-bit wrap-around, written out.
  passed_ = static_cast<int32_t>(static_cast<uint32_t>(passed_) + static_cast<uint32_t>(entry.Header.ExpandedSize));
  return true;
}

void TArchiveWalk::Expand(const TArchiveEntry& entry, TStream& Dest) {
  file_.SetPosition(entry.BodyOffset);
  const TMemberHeader& h = entry.Header;
  component_.ExpandMember(Dest, file_, h.CompressedSize, h.ExpandedSize, h.Checksum, h.Method, compressID_,
                          h.LockFlag);
}

}  // namespace qx::tools
