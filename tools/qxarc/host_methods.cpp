// qxarc's lzma and zstd methods, through the host-codec layer when qxarc is
// built with it.
#include "qxarc.h"

#ifdef QX_HOST_CODECS
#include "hostcodec/host_codecs.h"
#endif

namespace qx::qxarc {

#ifdef QX_HOST_CODECS

namespace {
THostCodec CodecOf(const TOptions& options) {
  return options.HostMethod == "zstd" ? THostCodec::Zstd : THostCodec::Lzma;
}
}  // namespace

bool HostCodecsBuiltIn() { return true; }

void EquipForHostArchives(TQXInstCompress& component) { EquipHostCodecs(component); }

std::string HostMethodName(const std::string& compressID, uint8_t method) {
  const std::optional<THostCodec> codec = HostCodecOf(compressID);
  if (!codec || method != kMethodCustom) return {};
  return HostCodecName(*codec);
}

std::string HostArchiveID(const TOptions& options) { return HostCompressID(CodecOf(options)); }

TMemberHeader AppendHostMethodMember(TStream& archive, const TMemberSource& member, const TOptions& options,
                                     const TCodecSettings& settings) {
  const THostCodec codec = CodecOf(options);
  return AppendHostMember(archive, member, codec, options.Level.value_or(DefaultHostLevel(codec)), settings);
}

#else

bool HostCodecsBuiltIn() { return false; }
void EquipForHostArchives(TQXInstCompress&) {}
std::string HostMethodName(const std::string&, uint8_t) { return {}; }
std::string HostArchiveID(const TOptions&) { return {}; }
TMemberHeader AppendHostMethodMember(TStream&, const TMemberSource&, const TOptions&, const TCodecSettings&) {
  throw Exception("this qxarc is built without the lzma and zstd methods");
}

#endif

}  // namespace qx::qxarc
