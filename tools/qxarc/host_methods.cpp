// qxarc's lzma and zstd methods, through the host-codec layer when qxarc is
// built with it.
#include "qxarc.h"

#ifdef QX_HOST_CODECS
#include "hostcodec/host_codecs.h"
#endif

namespace qx::qxarc {

#ifdef QX_HOST_CODECS

namespace {
// Only "zstd" selects Zstd; any other HostMethod, the empty one included, maps to Lzma, so callers
// must check HostMethod first.
THostCodec CodecOf(const TOptions& options) {
  return options.HostMethod == "zstd" ? THostCodec::Zstd : THostCodec::Lzma;
}
}  // namespace

// Reports that this build carries the host codecs, so option parsing accepts -m lzma and -m zstd.
bool HostCodecsBuiltIn() { return true; }

void EquipForHostArchives(TQXInstCompress& component) { EquipHostCodecs(component); }

std::string HostMethodName(const std::string& compressID, uint8_t method) {
  const std::optional<THostCodec> codec = HostCodecOf(compressID);
  // Empty unless the compress ID belongs to a host codec and the member uses the custom method; a
  // host archive's other methods keep their ordinary names.
  if (!codec || method != kMethodCustom) return {};
  return HostCodecName(*codec);
}

std::string HostArchiveID(const TOptions& options) { return HostCompressID(CodecOf(options), options.Solid); }

bool IsSolidHostArchiveID(const std::string& compressID) { return IsSolidHostArchive(compressID); }

void ExpandHostMethodBody(TStream& dest, TStream& source, int64_t bodySize, int64_t expandedSize,
                          const TOptions& options) {
  ExpandHostBody(dest, source, bodySize, expandedSize, CodecOf(options));
}

namespace {
class TSolidStream : public TSolidHostStream {
 public:
  // A thin adapter that lets callers hold one THostSolidWriter behind the TSolidHostStream
  // interface; every Append goes to that writer, so members must be appended in archive order.
  TSolidStream(THostCodec codec, int level, int64_t total) : writer_(codec, level, total) {}
  TMemberHeader Append(TStream& archive, const TMemberSource& member, bool last,
                       const TCodecSettings& settings) override {
    return writer_.Append(archive, member, last, settings);
  }

 private:
  THostSolidWriter writer_;
};
}  // namespace

std::unique_ptr<TSolidHostStream> StartSolidHostStream(const TOptions& options, int64_t totalSize) {
  const THostCodec codec = CodecOf(options);
  // The level comes from --level when given, otherwise from the chosen codec's default.
  return std::make_unique<TSolidStream>(codec, options.Level.value_or(DefaultHostLevel(codec)), totalSize);
}

TMemberHeader AppendHostMethodMember(TStream& archive, const TMemberSource& member, const TOptions& options,
                                     const TCodecSettings& settings) {
  const THostCodec codec = CodecOf(options);
  return AppendHostMember(archive, member, codec, options.Level.value_or(DefaultHostLevel(codec)), settings);
}

#else

// Without the host codecs these stubs report no host archive: names and IDs come back empty and
// the solid check is false. The operations that would need a codec throw.
bool HostCodecsBuiltIn() { return false; }
void EquipForHostArchives(TQXInstCompress&) {}
std::string HostMethodName(const std::string&, uint8_t) { return {}; }
std::string HostArchiveID(const TOptions&) { return {}; }
bool IsSolidHostArchiveID(const std::string&) { return false; }
void ExpandHostMethodBody(TStream&, TStream&, int64_t, int64_t, const TOptions&) {
  throw Exception("this qxarc is built without the lzma and zstd methods");
}
std::unique_ptr<TSolidHostStream> StartSolidHostStream(const TOptions&, int64_t) {
  throw Exception("this qxarc is built without the lzma and zstd methods");
}
TMemberHeader AppendHostMethodMember(TStream&, const TMemberSource&, const TOptions&, const TCodecSettings&) {
  throw Exception("this qxarc is built without the lzma and zstd methods");
}

#endif

}  // namespace qx::qxarc
