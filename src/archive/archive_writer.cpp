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

namespace {

// Passes reads on and counts the bytes they deliver, so that a source that
// ends early is told from one that delivered everything.
class TCountingSource : public TStream {
 public:
  explicit TCountingSource(TStream& inner) : inner_(inner) {}
  int32_t Read(void* buffer, int32_t count) override {
    const int32_t n = inner_.Read(buffer, count);
    if (n > 0) delivered_ += n;
    return n;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return inner_.Seek(offset, origin); }
  int64_t Size() override { return inner_.Size(); }
  std::string StreamName() const override { return inner_.StreamName(); }

  int64_t Delivered() const { return delivered_; }

 private:
  TStream& inner_;
  int64_t delivered_ = 0;
};

[[noreturn]] void RaiseSourceChanged(const TStream& source) {
  throw ESourceChanged("file changed while it was read", source.StreamName());
}

}  // namespace

TMemberHeader AppendMember(TStream& Archive, const TMemberSource& Member, uint8_t Method, int32_t Key,
                           const TShowProgressEvent& OnProgress) {
  TCodecSettings settings;
  settings.Key = Key;
  settings.OnShowProgress = OnProgress;
  return AppendMember(Archive, Member, Method, settings);
}

TMemberHeader AppendMember(TStream& Archive, const TMemberSource& Member, uint8_t Method,
                           const TCodecSettings& Settings) {
  const int32_t Key = Settings.Key;
  TMemberHeader header;
  header.FileDate = Member.FileDate;
  header.Attributes = Member.Attributes;
  header.ExpandedSize = Member.Size;
  header.NameLength = static_cast<int16_t>(Member.Name.size());
  const int64_t dataStart = Member.Data->Position();

  if (Method != kMethodStored && Member.Size > 0) {
    TMemoryStream body;
    TCodecSettings settings = Settings;
    settings.UnlimitedOutput = false;
    settings.CompressMargin = 0;
    uint32_t checksum = 0;
    try {
      TCountingSource source(*Member.Data);
      const int32_t size = RunCodec(settings, body, source, Member.Size, 0, Method, checksum, false, false);
      // The codecs end at the end of their input, wherever it comes.
      if (source.Delivered() != Member.Size) RaiseSourceChanged(*Member.Data);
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
    const int32_t asked = left < static_cast<int32_t>(sizeof chunk) ? left : static_cast<int32_t>(sizeof chunk);
    // A short read is no end (pipes deliver what they have); none is.
    const int32_t n = Member.Data->Read(chunk, asked);
    if (n <= 0) RaiseSourceChanged(*Member.Data);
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
