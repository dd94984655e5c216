#include "archive/archive_reader.h"

namespace qx {

namespace {

using Options = TArchiveReaderOptions;

std::string BodyPastEnd(const std::string& name) {
  return "Damaged archive: the body of member \"" + name + "\" runs past the end of the file";
}

// Passes the expanded bytes on and counts them; sums them too when asked
// (the stored copy has no checksum of its own).
class TCheckedOutput : public TStream {
 public:
  TCheckedOutput(TStream& dest, bool sum) : dest_(dest), sum_(sum) {}

  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    const int32_t written = dest_.Write(buffer, count);
    if (written > 0) {
      count_ += written;
      if (sum_) {
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        for (int32_t i = 0; i < written; ++i) byteSum_ += bytes[i];
      }
    }
    return written;
  }
  int64_t Seek(int64_t, SeekOrigin) override { return count_; }
  std::string StreamName() const override { return dest_.StreamName(); }

  int64_t Count() const { return count_; }
  uint32_t ByteSum() const { return byteSum_; }

 private:
  TStream& dest_;
  bool sum_;
  int64_t count_ = 0;
  uint32_t byteSum_ = 0;
};

}  // namespace

TMemberHeaderRead ReadMemberHeaderAndName(TStream& Stream, TMemberHeader& Header, std::string& Name) {
  uint8_t bytes[TMemberHeader::kSize];
  if (Stream.Read(bytes, TMemberHeader::kSize) != TMemberHeader::kSize) return TMemberHeaderRead::Ended;
  Header = TMemberHeader::Decode(bytes);
  if (Header.NameLength < 0) {
    Name.clear();
    return TMemberHeaderRead::NegativeNameLength;
  }
  Name.assign(static_cast<size_t>(Header.NameLength), '\0');
  if (Stream.Read(Name.data(), Header.NameLength) != Header.NameLength) return TMemberHeaderRead::Ended;
  return TMemberHeaderRead::Complete;
}

TArchiveReader::TArchiveReader(TStream& Archive, TQXInstCompress& Component, const TArchiveReaderOptions& Options)
    : archive_(Archive), component_(Component), options_(Options) {
  Open();
}

TArchiveReader::TArchiveReader(const std::string& ArchiveName, TQXInstCompress& Component,
                               const TArchiveReaderOptions& Options)
    : owned_(std::make_unique<TFileStream>(ArchiveName, FileMode::OpenReadExclusive)),
      archive_(*owned_),
      component_(Component),
      options_(Options) {
  Open();
}

TArchiveReader::~TArchiveReader() = default;

void TArchiveReader::Open() {
  if (options_.ShortFile == Options::TShortFile::Refuse) {
    const int64_t left = archive_.Size() - archive_.Position();
    if (left < TArchiveHeader::kSize) {
      throw EArchiveDamaged(left <= 0 ? "Not an archive: the file is empty"
                                      : "Not an archive: the file is shorter than an archive header");
    }
  }
  // A file too short for a header reads as an archive without members.
  component_.ReadArchiveHeader(archive_, header_, compressID_);
  fileSize_ = archive_.Size();
}

bool TArchiveReader::Next() {
  if (done_) return false;
  if (bodyCut_) {
    done_ = true;
    throw EArchiveDamaged(BodyPastEnd(member_.Name));
  }
  // Codecs may stop short of their body's end; the next header follows it.
  if (started_) archive_.SetPosition(member_.BodyOffset + member_.Header.CompressedSize);
  started_ = true;

  TMemberHeader& h = member_.Header;
  const TMemberHeaderRead read = ReadMemberHeaderAndName(archive_, h, member_.Name);
  if (read == TMemberHeaderRead::Ended || passed_ >= header_.TotalSize) {
    done_ = true;
    const bool cutOff = read == TMemberHeaderRead::Ended && passed_ < header_.TotalSize;
    if (cutOff && options_.CutOff == Options::TCutOff::Refuse) {
      throw EArchiveDamaged("Damaged archive: the archive ends before its members add up to its total size (cut off?)");
    }
    return false;
  }
  // Damage is reported when the walk reaches it, never passed over in
  // silence: a negative length would move the walk backwards.
  if (read == TMemberHeaderRead::NegativeNameLength) {
    done_ = true;
    throw EArchiveDamaged("Damaged archive: a member header has a negative name length");
  }
  if (h.CompressedSize < 0) {
    done_ = true;
    throw EArchiveDamaged("Damaged archive: member \"" + member_.Name + "\" has a negative compressed size");
  }
  member_.BodyOffset = archive_.Position();
  if (member_.BodyOffset + h.CompressedSize > fileSize_) {
    if (h.Method != kMethodStored || options_.CutStoredBody == Options::TCutStoredBody::Refuse) {
      done_ = true;
      throw EArchiveDamaged(BodyPastEnd(member_.Name));
    }
    bodyCut_ = true;
  }
  // Written out with the format's 32-bit wrap-around.
  passed_ = static_cast<int32_t>(static_cast<uint32_t>(passed_) + static_cast<uint32_t>(h.ExpandedSize));
  return true;
}

void TArchiveReader::Expand(TStream& Dest) {
  archive_.SetPosition(member_.BodyOffset);
  ExpandMemberBody(component_, options_, compressID_, member_.Header, archive_, Dest);
}

void ExpandMemberBody(TQXInstCompress& Component, const TArchiveReaderOptions& Rules, const std::string& CompressID,
                      const TMemberHeader& Header, TStream& Body, TStream& Dest) {
  const TMemberHeader& h = Header;
  if (Rules.Verify == Options::TVerify::ExpandMemberOnly) {
    Component.ExpandMember(Dest, Body, h.CompressedSize, h.ExpandedSize, h.Checksum, h.Method, CompressID,
                           h.LockFlag);
    return;
  }
  const bool stored = h.Method == kMethodStored;
  const bool complete = Rules.Verify == Options::TVerify::Complete;
  if (complete) {
    // ExpandMember reads and writes nothing for these and checks only that
    // the checksum is 0: a member with bytes would come out empty.
    const bool expandable = stored || h.Method == kMethodRle || h.Method == kMethodLzh || h.Method == kMethodLh5 ||
                            (h.Method == kMethodCustom && Component.OnExpand);
    if (!expandable && h.ExpandedSize > 0) {
      throw EUnrecognizedCompressionMethod("cannot expand method " + std::to_string(h.Method));
    }
    if (stored && h.CompressedSize != h.ExpandedSize) {
      throw EArchiveDamaged("Damaged archive: a stored body of " + std::to_string(h.CompressedSize) +
                            " bytes for an expanded size of " + std::to_string(h.ExpandedSize));
    }
  }
  TCheckedOutput output(Dest, stored);
  // Zeros read past the body add nothing to its byte sum: a body cut short
  // (an LH5 body of 0 bytes, say) would pass the checksum as zeros.
  struct TRefuseReadPastInput {
    TQXInstCompress& Component;
    const bool Before = Component.RefuseReadPastInput;
    explicit TRefuseReadPastInput(TQXInstCompress& component) : Component(component) {
      Component.RefuseReadPastInput = true;
    }
    ~TRefuseReadPastInput() { Component.RefuseReadPastInput = Before; }
  } refuse(Component);
  Component.ExpandMember(output, Body, h.CompressedSize, h.ExpandedSize, h.Checksum, h.Method, CompressID,
                         h.LockFlag);
  if (stored && output.ByteSum() != static_cast<uint32_t>(h.Checksum)) throw EBadChecksum();
  if (complete && output.Count() != h.ExpandedSize) {
    throw EArchiveDamaged("Damaged archive: the member expanded to " + std::to_string(output.Count()) +
                          " bytes, its header gives " + std::to_string(h.ExpandedSize));
  }
}

void TArchiveReader::Verify() {
  // Nothing to write to: the output only counts.
  class TNowhere : public TStream {
   public:
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void*, int32_t count) override { return count; }
    int64_t Seek(int64_t, SeekOrigin) override { return 0; }
  } nowhere;
  Expand(nowhere);
}

}  // namespace qx
