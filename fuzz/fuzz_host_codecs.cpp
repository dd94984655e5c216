// The host codecs: arbitrary bytes as an archive of their ids walked and
// expanded through an equipped component, or as data that goes through a
// writer and back.
//
// Input: [mode][rest...]
//   mode bit 7 clear: rest is an archive file. Walked with the tools' strict
//     rules, every member expanded in turn by one component (as solid
//     archives need), then looked up by ExpandFile for the name "a".
//     Checks: only the library's exceptions leave; no member writes more
//     than its ExpandedSize; a member that expands without an error gives
//     exactly ExpandedSize bytes whose sum is its Checksum. Output stops at
//     4 MiB per member.
//   mode bit 7 set: rest is data, cut into ((mode >> 2) & 3) + 1 members and
//     written with lzma (bit 0 clear) or zstd, solid when bit 1 is set, at
//     the fastest level. Checks: the archive expands to the same members.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/archive_writer.h"
#include "fuzz_util.h"
#include "hostcodec/host_codecs.h"

using namespace qx;
using namespace qx::fuzz;

namespace {

// Past this, a member's output stops the member (a body of a few KB can
// claim gigabytes of zeros, which would only cost time).
constexpr int64_t kDestCap = 4 << 20;

// Counts and sums what it is given; raises once past kDestCap.
class TCountingSink : public TStream {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    if (count_ + count > kDestCap) throw Exception("past the fuzz target's cap");
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (int32_t i = 0; i < count; ++i) sum_ += bytes[i];
    count_ += count;
    return count;
  }
  int64_t Seek(int64_t, SeekOrigin) override { return count_; }
  int64_t Count() const { return count_; }
  uint32_t Sum() const { return sum_; }

 private:
  int64_t count_ = 0;
  uint32_t sum_ = 0;
};

void Walk(const Bytes& archive) {
  // Archives of the built-in methods are the other targets' (and slow here
  // with large members): only the host codecs' ids are walked.
  if (archive.size() < 8 || !HostCodecOf(std::string(archive.begin() + 5, archive.begin() + 8))) return;
  TMemoryStream file(archive);
  TQXInstCompress component;
  component.NoTimeSliceYields = true;
  EquipHostCodecs(component);
  try {
    TArchiveReader reader(file, component, kStrictReading);
    while (reader.Next()) {
      const TMemberHeader& h = reader.Member().Header;
      TCountingSink sink;
      bool expanded = false;
      try {
        reader.Expand(sink);
        expanded = true;
      } catch (const Exception&) {
      }
      if (sink.Count() > std::max<int32_t>(h.ExpandedSize, 0) && h.Method == kMethodCustom) std::abort();
      if (expanded && h.ExpandedSize <= kDestCap && (sink.Count() != h.ExpandedSize || sink.Sum() != static_cast<uint32_t>(h.Checksum))) {
        std::abort();
      }
    }
  } catch (const Exception&) {
  }
  TMemoryStream again(archive);
  TCountingSink sink;
  try {
    component.ExpandFile(again, sink, "a");
  } catch (const Exception&) {
  }
}

void RoundTrip(uint8_t mode, const Bytes& data) {
  const THostCodec codec = (mode & 1) != 0 ? THostCodec::Zstd : THostCodec::Lzma;
  const bool solid = (mode & 2) != 0;
  const size_t parts = ((mode >> 2) & 3u) + 1;
  const int level = codec == THostCodec::Lzma ? kLzmaMinLevel : kZstdMinLevel;
  std::vector<Bytes> members;
  for (size_t i = 0; i < parts; ++i) {
    const size_t from = data.size() * i / parts;
    const size_t to = data.size() * (i + 1) / parts;
    members.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(from),
                         data.begin() + static_cast<std::ptrdiff_t>(to));
  }
  TMemoryStream out;
  TQXInstCompress component;
  TArchiveHeader header;
  component.MakeArchiveHeader(header, HostCompressID(codec, solid), caMulti, static_cast<int32_t>(data.size()));
  WriteArchiveHeader(out, header);
  THostSolidWriter writer(codec, level, static_cast<int64_t>(data.size()));
  for (size_t i = 0; i < parts; ++i) {
    TMemoryStream source(members[i]);
    const TMemberSource member{std::string(1, static_cast<char>('a' + i)), &source,
                               static_cast<int32_t>(members[i].size())};
    if (solid) {
      writer.Append(out, member, i + 1 == parts, {});
    } else {
      AppendHostMember(out, member, codec, level, {});
    }
  }
  TMemoryStream file(out.Data());
  component.NoTimeSliceYields = true;
  EquipHostCodecs(component);
  TArchiveReader reader(file, component, kStrictReading);
  size_t seen = 0;
  // The reader stops once the sizes add up: trailing empty members are
  // not walked.
  while (reader.Next()) {
    TMemoryStream dest;
    reader.Expand(dest);
    if (seen >= parts || dest.Data() != members[seen]) std::abort();
    ++seen;
  }
  for (; seen < parts; ++seen) {
    if (!members[seen].empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader input(data, size);
  const uint8_t mode = input.Byte();
  if ((mode & 0x80) != 0) {
    RoundTrip(mode, input.Rest());
  } else {
    Walk(input.Rest());
  }
  return 0;
}
