/*
 * Reading side of the archive component: it checks archive headers, maps method ids to method
 * numbers and expands members with checksum and key checks. ReadArchiveHeader validates the
 * signature and archive type, then resolves the id through RecognizeMethod, which asks OnRecognize
 * only about ids outside the built-in table. ExpandFile walks the archive with TArchiveReader and
 * expands every member whose name matches. ExpandMember copies stored bodies directly, runs the
 * built-in decoders through ExpandCodec with settings built by CodecSettings, or hands custom
 * methods to OnExpand, then checks the sum against the stored checksum.
 */
#include "archive/inst_compress.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "archive/archive_reader.h"
#include "codec/frame.h"

namespace qx {

void TQXInstCompress::SetTargetPath(const std::string& Value) {
  FTargetPath = Value;
  // An empty value stays empty, and a value that already ends in a backslash is not doubled;
  // "C:\dir" becomes "C:\dir\".
  if (!Value.empty() && Value.back() != '\\') FTargetPath += '\\';
}

void TQXInstCompress::ReadArchiveHeader(TStream& Stream, TArchiveHeader& Header, std::string& CompressID) {
  // Sized to three bytes before either path runs, so the short-stream path copies exactly three
  // bytes into the made header.
  CompressID.assign(3, '\0');
  if (Stream.Size() - Stream.Position() < TArchiveHeader::kSize) {
    // Too short to hold a header: an empty archive with nothing to examine.
    MakeArchiveHeader(Header, CompressID, caMulti, 0);
    return;
  }
  uint8_t bytes[TArchiveHeader::kSize];
  Stream.ReadBuffer(bytes, TArchiveHeader::kSize);
  Header = TArchiveHeader::Decode(bytes);
  // The signature is checked before the type, so a stream that fails both raises EInvalidHeader.
  if (std::memcmp(Header.Signature.data(), kArchiveSignature, 5) != 0) throw EInvalidHeader();
  if (Header.ArchiveType != caMulti) throw EInvalidHeaderArchiveType();
  CompressID.assign(Header.CompressID.data(), 3);
  // The result is dropped: the call is there so that an unknown id raises
  // EUnrecognizedCompressionMethod before any member is read.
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
  // Zero or a negative Key leaves the archive unlocked; ExpandMember passes LockFlag == 2 on as
  // the codec's Locked flag.
  Header.LockFlag = Key > 0 ? 2 : 0;
}

uint8_t TQXInstCompress::RecognizeMethod(const std::string& CompressID) {
  // The index into kMethodIds is the method number, and the first equal id wins; OnRecognize is
  // asked only after all five fail, and kMethodCustom is returned only if it sets recognized.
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

bool TQXInstCompress::ReadMemberHeader(TStream& Stream, TMemberHeader& Header, std::string& MemberName) {
  // A header or a name cut off by the end of the stream gives false, just as no header does.
  return ReadMemberHeaderAndName(Stream, Header, MemberName) == TMemberHeaderRead::Complete;
}

void TQXInstCompress::ExpandFile(const std::string& ArchiveName, TStream& Dest, const std::string& MemberName) {
  TFileStream file(ArchiveName, FileMode::OpenReadExclusive);
  ExpandFile(file, Dest, MemberName);
}

void TQXInstCompress::ExpandFile(TStream& file, TStream& Dest, const std::string& MemberName) {
  TArchiveReader reader(file, *this, kComponentReading);
  while (reader.Next()) {
    // Every matching member is expanded, not just the first, so duplicate names append their
    // bodies to Dest one after another.
    if (SameNameIgnoringAsciiCase(reader.Member().Name, MemberName)) reader.Expand(Dest);
  }
}

TCodecSettings TQXInstCompress::CodecSettings() const {
  TCodecSettings settings;
  settings.Key = Key;
  settings.OnShowProgress = OnShowProgress;
  settings.CompressMargin = CompressMargin;
  // Only this flag clears the yield; otherwise it keeps DefaultYieldTimeSlice, and Workspace and
  // UnlimitedOutput keep their defaults.
  if (NoTimeSliceYields) settings.YieldTimeSlice = nullptr;
  settings.RefuseReadPastInput = RefuseReadPastInput;
  return settings;
}

void TQXInstCompress::ExpandMember(TStream& Dest, TStream& Source, int32_t CompressedSize, int32_t ExpandedSize,
                                   int32_t Checksum, uint8_t Method, const std::string& CompressID,
                                   int32_t LockFlag) {
  // Stored bodies skip both this key check and the checksum check below, because that case returns
  // straight after the copy.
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
        // LockFlag 2 makes the frame unscramble the body; LockFlag 1 only makes the checksum check
        // below accept a Key-shifted sum.
        ExpandCodec(CodecSettings(), Dest, Source, CompressedSize, ExpandedSize, Method, sum, LockFlag == 2);
      } catch (const ELZHBadDecodeTable&) {
        // A wrong key yields garbage code tables, so for a locked member a bad table is reported
        // as a key error.
        if (LockFlag > 0) throw EInvalidKey();
        throw;
      } catch (const EArchiveDamaged&) {
        // A wrong key turns the body into noise, which may well need more
        // input than there is.
        if (LockFlag > 0) throw EInvalidKey();
        throw;
      }
      break;
    case kMethodCustom:
      if (OnExpand) {
        int32_t handlerSum = 0;
        OnExpand(Dest, Source, CompressedSize, ExpandedSize, CompressID, handlerSum);
        // Without an OnExpand handler sum stays 0, so the member passes only if its stored
        // checksum is 0, or equals Key when locked.
        sum = static_cast<uint32_t>(handlerSum);
      }
      break;
    default:
      break;  // unknown methods read and write nothing
  }

  const auto expected = static_cast<uint32_t>(Checksum);
  if (sum == expected) return;
  if (LockFlag > 0) {
    // The sum wraps modulo 2^32: with Key 5, an expanded sum of 100 matches a stored 105. Any
    // other mismatch on a locked member raises EInvalidKey, not EBadChecksum.
    if (static_cast<uint32_t>(Key) + sum == expected) return;
    throw EInvalidKey();
  }
  throw EBadChecksum();
}

void ExtractArchiveMember(const std::string& ArchiveName, TStream& Dest, const std::string& MemberName,
                          const TShowProgressEvent& OnProgress) {
  // The component has no owner and Key 0, so every locked member that is not stored fails with
  // EInvalidKey.
  auto component = std::make_unique<TQXInstCompress>(nullptr);
  component->OnShowProgress = OnProgress;
  component->ExpandFile(ArchiveName, Dest, MemberName);
}

}  // namespace qx
