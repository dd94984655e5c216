#include "archive/inst_compress.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "codec/frame.h"

namespace qx {

void TQXInstCompress::SetTargetPath(const std::string& Value) {
  FTargetPath = Value;
  if (!Value.empty() && Value.back() != '\\') FTargetPath += '\\';
}

void TQXInstCompress::ReadArchiveHeader(TStream& Stream, TArchiveHeader& Header, std::string& CompressID) {
  CompressID.assign(3, '\0');
  if (Stream.Size() - Stream.Position() < TArchiveHeader::kSize) {
    // Too short to hold a header: an empty archive with nothing to examine.
    MakeArchiveHeader(Header, CompressID, caMulti, 0);
    return;
  }
  uint8_t bytes[TArchiveHeader::kSize];
  Stream.ReadBuffer(bytes, TArchiveHeader::kSize);
  Header = TArchiveHeader::Decode(bytes);
  if (std::memcmp(Header.Signature.data(), kArchiveSignature, 5) != 0) throw EInvalidHeader();
  if (Header.ArchiveType != caMulti) throw EInvalidHeaderArchiveType();
  CompressID.assign(Header.CompressID.data(), 3);
  RecognizeMethod(CompressID);
}

void TQXInstCompress::MakeArchiveHeader(TArchiveHeader& Header, const std::string& CompressID, uint8_t ArchiveType,
                                        int32_t TotalSize) {
  std::memcpy(Header.Signature.data(), kArchiveSignature, 5);
  Header.CompressID.fill(0);
  std::memcpy(Header.CompressID.data(), CompressID.data(), std::min<size_t>(3, CompressID.size()));
  Header.TotalSize = TotalSize;
  Header.ArchiveType = ArchiveType;
  Header.Reserved = 0;
  Header.LockFlag = Key > 0 ? 2 : 0;
}

uint8_t TQXInstCompress::RecognizeMethod(const std::string& CompressID) {
  for (uint8_t i = 0; i < 5; ++i) {
    if (CompressID == kMethodIds[i]) return i;
  }
  if (OnRecognize) {
    bool recognized = false;
    OnRecognize(CompressID, recognized);
    if (recognized) return kMethodCustom;
  }
  throw EUnrecognizedCompressionMethod("Unrecognized compression method: \"" + CompressID + "\" in header");
}

namespace {

enum class MemberHeaderRead { Complete, Ended, NegativeNameLength };

MemberHeaderRead ReadMemberHeaderAndName(TStream& Stream, TMemberHeader& Header, std::string& Name) {
  uint8_t bytes[TMemberHeader::kSize];
  if (Stream.Read(bytes, TMemberHeader::kSize) != TMemberHeader::kSize) return MemberHeaderRead::Ended;
  Header = TMemberHeader::Decode(bytes);
  if (Header.NameLength < 0) {
    Name.clear();
    return MemberHeaderRead::NegativeNameLength;
  }
  Name.assign(static_cast<size_t>(Header.NameLength), '\0');
  if (Stream.Read(Name.data(), Header.NameLength) != Header.NameLength) return MemberHeaderRead::Ended;
  return MemberHeaderRead::Complete;
}

}  // namespace

bool TQXInstCompress::ReadMemberHeader(TStream& Stream, TMemberHeader& Header, std::string& Name) {
  return ReadMemberHeaderAndName(Stream, Header, Name) == MemberHeaderRead::Complete;
}

void TQXInstCompress::ExpandFile(const std::string& ArchiveName, TStream& Dest, const std::string& MemberName) {
  TFileStream file(ArchiveName, FileMode::OpenReadExclusive);
  ExpandFile(file, Dest, MemberName);
}

void TQXInstCompress::ExpandFile(TStream& file, TStream& Dest, const std::string& MemberName) {
  TArchiveHeader header;
  std::string compressID;
  ReadArchiveHeader(file, header, compressID);
  const int64_t fileSize = file.Size();

  int32_t passed = 0;
  TMemberHeader member;
  std::string name;
  while (true) {
    const MemberHeaderRead read = ReadMemberHeaderAndName(file, member, name);
    if (read == MemberHeaderRead::Ended || passed >= header.TotalSize) break;
    // Damage is reported when the walk reaches it, never passed over in
    // silence: a negative length would move the walk backwards.
    if (read == MemberHeaderRead::NegativeNameLength) {
      throw EArchiveDamaged("Damaged archive: a member header has a negative name length");
    }
    if (member.CompressedSize < 0) {
      throw EArchiveDamaged("Damaged archive: member \"" + name + "\" has a negative compressed size");
    }
    const int64_t bodyStart = file.Position();
    const int64_t bodyEnd = bodyStart + member.CompressedSize;
    const bool matches = SameNameIgnoringAsciiCase(name, MemberName);
    // A stored body that runs short ends in the stream copy's read error
    // after the chunks it could copy; every other short body is refused.
    if (bodyEnd > fileSize && !(matches && member.Method == kMethodStored)) {
      throw EArchiveDamaged("Damaged archive: the body of member \"" + name + "\" runs past the end of the file");
    }
    if (matches) {
      ExpandMember(Dest, file, member.CompressedSize, member.ExpandedSize, member.Checksum, member.Method,
                   compressID, member.LockFlag);
    }
    // Codecs may stop short of their body's end; the next header follows it.
    file.SetPosition(bodyEnd);
    // Written out with the format's 32-bit wrap-around.
    passed = static_cast<int32_t>(static_cast<uint32_t>(passed) + static_cast<uint32_t>(member.ExpandedSize));
  }
}

TCodecSettings TQXInstCompress::CodecSettings() const {
  TCodecSettings settings;
  settings.Key = Key;
  settings.OnShowProgress = OnShowProgress;
  settings.CompressMargin = CompressMargin;
  return settings;
}

void TQXInstCompress::ExpandMember(TStream& Dest, TStream& Source, int32_t CompressedSize, int32_t ExpandedSize,
                                   int32_t Checksum, uint8_t Method, const std::string& CompressID,
                                   int32_t LockFlag) {
  if (Method != kMethodStored && LockFlag > 0 && Key == 0) throw EInvalidKey();

  uint32_t sum = 0;
  switch (Method) {
    case kMethodStored:
      // A count of 0 would make the copy take the whole source.
      if (CompressedSize > 0) Dest.CopyFrom(Source, CompressedSize);
      return;
    case kMethodRle:
    case kMethodLzh:
    case kMethodLh5:
      try {
        ExpandCodec(CodecSettings(), Dest, Source, CompressedSize, ExpandedSize, Method, sum, LockFlag == 2);
      } catch (const ELZHBadDecodeTable&) {
        if (LockFlag > 0) throw EInvalidKey();
        throw;
      }
      break;
    case kMethodCustom:
      if (OnExpand) {
        int32_t handlerSum = 0;
        OnExpand(Dest, Source, CompressedSize, ExpandedSize, CompressID, handlerSum);
        sum = static_cast<uint32_t>(handlerSum);
      }
      break;
    default:
      break;  // unknown methods read and write nothing
  }

  const auto expected = static_cast<uint32_t>(Checksum);
  if (sum == expected) return;
  if (LockFlag > 0) {
    if (static_cast<uint32_t>(Key) + sum == expected) return;
    throw EInvalidKey();
  }
  throw EBadChecksum();
}

void ExtractArchiveMember(const std::string& ArchiveName, TStream& Dest, const std::string& MemberName,
                          const TShowProgressEvent& OnProgress) {
  auto component = std::make_unique<TQXInstCompress>(nullptr);
  component->OnShowProgress = OnProgress;
  component->ExpandFile(ArchiveName, Dest, MemberName);
}

}  // namespace qx
