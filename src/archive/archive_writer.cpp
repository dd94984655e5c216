#include "archive/archive_writer.h"

#include "codec/errors.h"

namespace qx {

void WriteArchiveHeader(TStream& Stream, const TArchiveHeader& Header) {
  const auto bytes = Header.Encode();
  Stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void WriteMemberHeader(TStream& Stream, TMemberHeader Header, const std::string& Name) {
  if (Name.size() > 0x7FFF) throw Exception("Member name too long: \"" + Name + "\"");
  Header.NameLength = static_cast<int16_t>(Name.size());
  const auto bytes = Header.Encode();
  Stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  Stream.WriteBuffer(Name.data(), Header.NameLength);
}

TMemberHeader AppendMember(TStream& Archive, const TMemberSource& Member, uint8_t Method, int32_t Key,
                           const TShowProgressEvent& OnProgress) {
  TMemberHeader header;
  header.FileDate = Member.FileDate;
  header.Attributes = Member.Attributes;
  header.ExpandedSize = Member.Size;
  header.NameLength = static_cast<int16_t>(Member.Name.size());
  const int64_t dataStart = Member.Data->Position();

  if (Method != kMethodStored && Member.Size > 0) {
    TMemoryStream body;
    TCodecSettings settings;
    settings.Key = Key;
    settings.OnShowProgress = OnProgress;
    uint32_t checksum = 0;
    try {
      const int32_t size = RunCodec(settings, body, *Member.Data, Member.Size, 0, Method, checksum, false, false);
      header.Method = Method;
      header.CompressedSize = size;
      header.Checksum = static_cast<int32_t>(checksum);
      header.LockFlag = Key != 0 ? 2 : 0;
      WriteMemberHeader(Archive, header, Member.Name);
      Archive.WriteBuffer(body.Data().data(), size);
      return header;
    } catch (const EUnableToCompress&) {
      Member.Data->SetPosition(dataStart);  // store it instead
    }
  }

  // Stored: the bytes as they are, summed on the way.
  header.Method = kMethodStored;
  header.CompressedSize = Member.Size;
  header.LockFlag = 0;
  const int64_t headerPos = Archive.Position();
  WriteMemberHeader(Archive, header, Member.Name);
  uint32_t sum = 0;
  uint8_t chunk[65536];
  int32_t left = Member.Size;
  while (left > 0) {
    const int32_t n = left < static_cast<int32_t>(sizeof chunk) ? left : static_cast<int32_t>(sizeof chunk);
    Member.Data->ReadBuffer(chunk, n);
    for (int32_t i = 0; i < n; ++i) sum += chunk[i];
    Archive.WriteBuffer(chunk, n);
    left -= n;
  }
  header.Checksum = static_cast<int32_t>(sum);
  const int64_t end = Archive.Position();
  Archive.SetPosition(headerPos);
  WriteMemberHeader(Archive, header, Member.Name);
  Archive.SetPosition(end);
  return header;
}

}  // namespace qx
