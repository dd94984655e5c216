// TArchiveReader: the one walk over an archive's members. It reads and
// validates the archive header through the component, yields the members in
// order until their expanded sizes add up to the header's TotalSize (with the
// format's 32-bit wrap-around), refuses damage that cannot be passed safely,
// and expands or verifies the current member through the component's
// ExpandMember. ExpandFile and the tools differ only in the options below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/archive_format.h"
#include "archive/inst_compress.h"
#include "platform/stream.h"

namespace qx {

struct TArchiveReaderOptions {
  // A file too short to hold an archive header.
  enum class TShortFile : uint8_t {
    EmptyArchive,  // read as an archive without members
    Refuse,        // EArchiveDamaged "Not an archive: ..."
  };
  // The file ends inside a member header or name before the members add up
  // to TotalSize.
  enum class TCutOff : uint8_t {
    EndQuietly,  // the walk simply ends there
    Refuse,      // EArchiveDamaged: the archive was cut off
  };
  // A stored body that runs past the end of the file. Every other body that
  // does is refused when the walk reaches it.
  enum class TCutStoredBody : uint8_t {
    // Expanding it copies the whole chunks that are there and then fails
    // with the stream copy's read error; passing over it is refused.
    CopyWhatIsThere,
    Refuse,  // refused when the walk reaches it, like every other body
  };
  // How much Expand and Verify check beyond ExpandMember.
  enum class TVerify : uint8_t {
    // ExpandMember's checks alone: stored bodies are copied unchecked, and
    // a member whose method cannot be expanded gives no bytes.
    ExpandMemberOnly,
    // ExpandMember's checks, a stored body's byte sum must match its
    // header's Checksum (EBadChecksum), and a body that ends before its
    // data does fails with EArchiveDamaged where the decoder would read
    // zeros on (TQXInstCompress::RefuseReadPastInput): for callers that run
    // what they expand.
    StoredSum,
    // Also: a stored body's length and byte sum must match its header; a
    // member of a method that cannot be expanded here (custom without an
    // OnExpand handler, or unknown) with ExpandedSize above 0 fails with
    // "cannot expand method N"; every member must expand to exactly
    // ExpandedSize bytes.
    Complete,
  };

  TShortFile ShortFile = TShortFile::EmptyArchive;
  TCutOff CutOff = TCutOff::EndQuietly;
  TCutStoredBody CutStoredBody = TCutStoredBody::CopyWhatIsThere;
  TVerify Verify = TVerify::ExpandMemberOnly;
};

// ExpandFile's rules: archives of other writers that the component has always
// read keep being read as before.
inline constexpr TArchiveReaderOptions kComponentReading{};

// Every doubt is an error and every member is checked completely: for tools
// that say whether an archive is sound.
inline constexpr TArchiveReaderOptions kStrictReading{
    TArchiveReaderOptions::TShortFile::Refuse, TArchiveReaderOptions::TCutOff::Refuse,
    TArchiveReaderOptions::TCutStoredBody::Refuse, TArchiveReaderOptions::TVerify::Complete};

// Reads one member header and its name at the stream's position. Ended: the
// stream ended inside them; NegativeNameLength: the header was read, but its
// name length is negative (no name is read).
enum class TMemberHeaderRead : uint8_t { Complete, Ended, NegativeNameLength };
TMemberHeaderRead ReadMemberHeaderAndName(TStream& Stream, TMemberHeader& Header, std::string& Name);

// One member as the walk met it.
struct TArchiveMember {
  TMemberHeader Header;
  std::string Name;
  int64_t BodyOffset = 0;  // position of the body in the archive stream
};

class TArchiveReader {
 public:
  // Reads the archive header at the stream's position; the stream must
  // outlive the reader.
  TArchiveReader(TStream& Archive, TQXInstCompress& Component, const TArchiveReaderOptions& Options);
  // Opens the archive file exclusively and keeps it open while the reader
  // lives.
  TArchiveReader(const std::string& ArchiveName, TQXInstCompress& Component, const TArchiveReaderOptions& Options);
  ~TArchiveReader();
  TArchiveReader(const TArchiveReader&) = delete;
  TArchiveReader& operator=(const TArchiveReader&) = delete;

  const TArchiveHeader& Header() const { return header_; }
  const std::string& CompressID() const { return compressID_; }

  // Moves to the next member; false once the walk is over. Raises
  // EArchiveDamaged for a member that cannot be passed safely.
  bool Next();
  // The current member (valid after Next() returned true).
  const TArchiveMember& Member() const { return member_; }
  // Expands the current member into Dest through the component's
  // ExpandMember (key and checksum tests), with the checks of the options.
  void Expand(TStream& Dest);
  // Expands the current member to nowhere: the same checks, no output.
  void Verify();

 private:
  void Open();

  std::unique_ptr<TStream> owned_;
  TStream& archive_;
  TQXInstCompress& component_;
  TArchiveReaderOptions options_;
  TArchiveHeader header_;
  std::string compressID_;
  int64_t fileSize_ = 0;
  TArchiveMember member_;
  bool started_ = false;
  bool done_ = false;
  // The current member's body runs past the end of the file (a stored body
  // kept for CopyWhatIsThere): the walk cannot go on behind it.
  bool bodyCut_ = false;
  int32_t passed_ = 0;
};

// Expands one member's body, read from Body's position, into Dest with the
// checks Rules ask for: what TArchiveReader::Expand does for the member it
// stands on, for a body copied elsewhere (so that several threads can expand
// members of one archive, each with a component of its own).
void ExpandMemberBody(TQXInstCompress& Component, const TArchiveReaderOptions& Rules, const std::string& CompressID,
                      const TMemberHeader& Header, TStream& Body, TStream& Dest);

}  // namespace qx
