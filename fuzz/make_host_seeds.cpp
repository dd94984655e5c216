// Seeds of fuzz_host_codecs: archives of every host-codec id (solid or not)
// with members of program-like, text and empty data, and round-trip inputs.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "hostcodec/host_codecs.h"

using namespace qx;

namespace {

using Bytes = std::vector<uint8_t>;

// Every fifth byte (i = 0, 5, 10, ...) is 0xE8 and the rest are (i * 31) % 7, so always 0 to 6;
// for example i = 1 gives 3. When there are at least two bytes, the first two are overwritten.
Bytes ProgramLike(size_t size) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i % 5 == 0 ? 0xE8 : (i * 31) % 7);
  if (size >= 2) data[0] = 'M', data[1] = 'Z';
  return data;
}

// Builds the archive the way fuzz_host_codecs' RoundTrip does, at level 1. The total of all member
// sizes is summed first because both the header and the solid writer take it. Solid archives go
// through the one shared writer, and other archives append each member on its own.
Bytes Archive(THostCodec codec, bool solid, const std::vector<std::pair<std::string, Bytes>>& files) {
  TMemoryStream out;
  int64_t total = 0;
  for (const auto& f : files) total += static_cast<int64_t>(f.second.size());
  TQXInstCompress component;
  TArchiveHeader header;
  component.MakeArchiveHeader(header, HostCompressID(codec, solid), caMulti, static_cast<int32_t>(total));
  WriteArchiveHeader(out, header);
  // Made even for non-solid archives, though only the solid branch uses it.
  THostSolidWriter writer(codec, 1, total);
  for (size_t i = 0; i < files.size(); ++i) {
    TMemoryStream source(files[i].second);
    const TMemberSource member{files[i].first, &source, static_cast<int32_t>(files[i].second.size())};
    if (solid) {
      // Marks the final member, so the writer knows the shared stream ends there.
      writer.Append(out, member, i + 1 == files.size(), {});
    } else {
      AppendHostMember(out, member, codec, 1, {});
    }
  }
  return out.Data();
}

// Writes the mode byte and then the rest, the [mode][rest...] layout that fuzz_host_codecs reads.
void Write(const std::filesystem::path& path, uint8_t mode, const Bytes& rest) {
  std::ofstream out(path, std::ios::binary);
  out.put(static_cast<char>(mode));
  out.write(reinterpret_cast<const char*>(rest.data()), static_cast<std::streamsize>(rest.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_host_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  // 31 is the literal's length without its terminating null.
  const Bytes text(reinterpret_cast<const uint8_t*>("a line of text, a line of text\n"),
                   reinterpret_cast<const uint8_t*>("a line of text, a line of text\n") + 31);
  int n = 0;
  // The four codec and solid pairs each give one archive seed (mode 0, bit 7 clear, so it is
  // walked) and one round-trip seed. n counts across both, which names them archive0, trip1,
  // archive2 and so on.
  for (const THostCodec codec : {THostCodec::Lzma, THostCodec::Zstd}) {
    for (const bool solid : {false, true}) {
      Write(dir / ("archive" + std::to_string(n++)), 0,
            Archive(codec, solid, {{"e", {}}, {"a", ProgramLike(3000)}, {"b", text}, {"c", ProgramLike(500)}}));
      // Mode 0x80 asks for a round trip, bit 0 picks zstd and bit 1 solid. The 8 sets bits 2 to 3
      // to 2, so ((8 >> 2) & 3) + 1 = 3 members.
      Write(dir / ("trip" + std::to_string(n++)),
            static_cast<uint8_t>(0x80 | (codec == THostCodec::Zstd ? 1 : 0) | (solid ? 2 : 0) | 8),
            ProgramLike(2000));
    }
  }
  return 0;
}
