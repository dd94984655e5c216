#include "archive/archive_writer.h"

#include "codec/errors.h"
#include "codec/frame.h"

#include <algorithm>
#include <vector>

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

// Where a compressed body goes while its size and checksum, which its header
// holds, are not known yet. Up to kHeldBytes it stays in memory, then it
// goes into the archive behind a provisional header, which Finish completes
// in place: the memory a member takes does not grow with its size.
class TPendingBody : public TStream {
 public:
  static constexpr int32_t kHeldBytes = 1 << 20;

  TPendingBody(TStream& archive, const TMemberHeader& header, const std::string& name, int32_t size)
      : archive_(archive), header_(header), name_(name) {
    held_.reserve(static_cast<size_t>(size < kHeldBytes ? size : kHeldBytes));
  }

  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    if (count <= 0) return 0;
    if (!inArchive_ && held_.size() + static_cast<size_t>(count) > static_cast<size_t>(kHeldBytes)) {
      // Asked only here: a buffered archive's position can cost a system call.
      start_ = archive_.Position();
      WriteMemberHeader(archive_, header_, name_);
      archive_.WriteBuffer(held_.data(), static_cast<int32_t>(held_.size()));
      std::vector<uint8_t>().swap(held_);
      inArchive_ = true;
    }
    if (inArchive_) {
      archive_.WriteBuffer(buffer, count);
    } else {
      const auto* bytes = static_cast<const uint8_t*>(buffer);
      held_.insert(held_.end(), bytes, bytes + count);
    }
    return count;
  }
  int64_t Seek(int64_t, SeekOrigin) override { return 0; }
  std::string StreamName() const override { return archive_.StreamName(); }

  // Writes the member with its final header.
  void Finish(const TMemberHeader& header) {
    if (!inArchive_) {
      WriteMemberHeader(archive_, header, name_);
      archive_.WriteBuffer(held_.data(), static_cast<int32_t>(held_.size()));
      return;
    }
    const int64_t end = archive_.Position();
    archive_.SetPosition(start_);
    WriteMemberHeader(archive_, header, name_);
    archive_.SetPosition(end);
  }
  // Drops the body: the archive is back where the member began. What was
  // written of it there is shorter than the member's data and is written
  // over by the stored member that follows.
  void Abandon() {
    if (inArchive_) archive_.SetPosition(start_);
  }

 private:
  TStream& archive_;
  TMemberHeader header_;  // provisional: sizes and checksum not known yet
  const std::string& name_;
  int64_t start_ = 0;
  std::vector<uint8_t> held_;
  bool inArchive_ = false;
};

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
    header.Method = Method;
    header.LockFlag = Key != 0 ? 2 : 0;
    TPendingBody body(Archive, header, Member.Name, Member.Size);
    TCodecSettings settings = Settings;
    settings.UnlimitedOutput = false;
    settings.CompressMargin = 0;
    uint32_t checksum = 0;
    try {
      TCountingSource source(*Member.Data);
      // The output limit is Size: a body that would not be shorter than the
      // data ends before passing it.
      const int32_t size = RunCodec(settings, body, source, Member.Size, 0, Method, checksum, false, false);
      // The codecs end at the end of their input, wherever it comes.
      if (source.Delivered() != Member.Size) RaiseSourceChanged(*Member.Data);
      header.CompressedSize = size;
      header.Checksum = static_cast<int32_t>(checksum);
      body.Finish(header);
      return header;
    } catch (const EUnableToCompress&) {
      body.Abandon();
      Member.Data->SetPosition(dataStart);  // store it instead
    }
  }

  // Stored: the bytes as they are, summed on the way.
  header.Method = kMethodStored;
  header.CompressedSize = Member.Size;
  header.LockFlag = 0;
  uint32_t sum = 0;
  uint8_t chunk[65536];
  // Fills the chunk's first count bytes and sums them. A short read is no
  // end (pipes deliver what they have); none is.
  const auto fill = [&](int32_t count) {
    for (int32_t got = 0; got < count;) {
      const int32_t n = Member.Data->Read(chunk + got, count - got);
      if (n <= 0) RaiseSourceChanged(*Member.Data);
      got += n;
    }
    for (int32_t i = 0; i < count; ++i) sum += chunk[i];
  };
  const auto nextCount = [&](int32_t left) { return std::min(left, static_cast<int32_t>(sizeof chunk)); };
  int32_t left = Member.Size;
  int32_t count = nextCount(left);
  fill(count);
  // A body that fits one chunk goes out behind its complete header; a longer
  // one has its header written again with the checksum at the end.
  const bool whole = count == left;
  if (whole) header.Checksum = static_cast<int32_t>(sum);
  const int64_t headerPos = whole ? 0 : Archive.Position();
  WriteMemberHeader(Archive, header, Member.Name);
  while (true) {
    Archive.WriteBuffer(chunk, count);
    left -= count;
    if (left == 0) break;
    count = nextCount(left);
    fill(count);
  }
  if (whole) return header;
  header.Checksum = static_cast<int32_t>(sum);
  const int64_t end = Archive.Position();
  Archive.SetPosition(headerPos);
  WriteMemberHeader(Archive, header, Member.Name);
  Archive.SetPosition(end);
  return header;
}

}  // namespace qx
