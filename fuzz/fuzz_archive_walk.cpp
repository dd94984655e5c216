// The archive walk: arbitrary bytes as an archive file, expanded through
// ExpandFile for one of a few member names, with and without a key; then
// walked and verified member by member with the tools' strict rules.
//
// Input: [options][key u32][archive file...]
//   options bits 0-1: the member name; bit 2: use the key (0 becomes 1).
//
// Checks: only the system's own exceptions leave the walk; the archive file
// is closed afterwards (it can be opened exclusively again); the
// destination never holds more than the members the walk examines allow: a
// stored body's size, ExpandedSize plus the last match (59 LZH, 255 LH5),
// 127 bytes per RLE body byte plus one. The strict walk yields a prefix of
// the members the component's walk yields; a member it passes as verified
// expands to exactly ExpandedSize bytes whose sum is the header's Checksum
// (or, for a locked compressed member, that sum plus the key), with a
// method that can be expanded when ExpandedSize is above 0.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/inst_compress.h"
#include "fuzz_util.h"

using namespace qx;
using namespace qx::fuzz;

namespace {

constexpr int64_t kDestCap = 256 << 10;

const char* const kNames[4] = {kInstallerMemberName, "a", "INSTALLER\\qxinstall.EXE", ""};

int32_t Le32(const Bytes& b, size_t at) {
  return static_cast<int32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
}

// A plain model of the walk: the most output the members named `wanted`
// may produce, up to the point where the walk stops or refuses the archive.
int64_t OutputBound(const Bytes& archive, const std::string& wanted) {
  if (archive.size() < 21) return 0;
  const int32_t totalSize = Le32(archive, 8);
  int64_t bound = 0;
  uint32_t passed = 0;
  size_t pos = 21;
  while (pos + 25 <= archive.size()) {
    const auto nameLength = static_cast<int16_t>(archive[pos] | archive[pos + 1] << 8);
    if (nameLength < 0 || pos + 25 + nameLength > archive.size()) break;
    if (static_cast<int32_t>(passed) >= totalSize) break;
    const int32_t expanded = Le32(archive, pos + 8);
    const int32_t compressed = Le32(archive, pos + 12);
    const uint8_t method = archive[pos + 16];
    if (compressed < 0) break;
    const std::string name(archive.begin() + static_cast<ptrdiff_t>(pos + 25),
                           archive.begin() + static_cast<ptrdiff_t>(pos + 25 + nameLength));
    if (SameNameIgnoringAsciiCase(name, wanted)) {
      switch (method) {
        case kMethodStored: bound += compressed; break;
        case kMethodRle: bound += 127 * static_cast<int64_t>(compressed) + 1; break;
        case kMethodLzh: bound += std::max(expanded, 0) + 59; break;
        case kMethodLh5: bound += std::max(expanded, 0) + 255; break;
        default: break;
      }
    }
    pos += 25 + static_cast<size_t>(nameLength) + static_cast<size_t>(compressed);
    passed += static_cast<uint32_t>(expanded);
  }
  return bound;
}

// The member names a walk yields before it ends or refuses the archive.
std::vector<std::string> WalkNames(const std::filesystem::path& path, const TArchiveReaderOptions& options) {
  TQXInstCompress component;
  std::vector<std::string> names;
  try {
    TArchiveReader reader(path.string(), component, options);
    while (reader.Next()) names.push_back(reader.Member().Name);
  } catch (const Exception&) {
  }
  return names;
}

void CheckVerifiedMember(const TMemberHeader& h, const Bytes& expanded, uint32_t key) {
  const uint32_t sum = ByteSum(expanded);
  const auto checksum = static_cast<uint32_t>(h.Checksum);
  const bool locked = h.Method != kMethodStored && h.LockFlag > 0;
  if (static_cast<int64_t>(expanded.size()) != h.ExpandedSize) {
    Fail("a verified member expanded to " + std::to_string(expanded.size()) + " bytes, its header gives " +
         std::to_string(h.ExpandedSize));
  }
  if (sum != checksum && !(locked && sum + key == checksum)) Fail("a verified member has another byte sum");
  const bool expandable = h.Method <= kMethodLh5 && h.Method != kMethodCustom;
  if (!expandable && h.ExpandedSize > 0) Fail("a member of method " + std::to_string(h.Method) + " verified");
}

// The tools' walk: every member verified, and expanded again when it passes.
void VerifyStrictly(const std::filesystem::path& path, int32_t key) {
  TQXInstCompress component;
  component.Key = key;
  try {
    TArchiveReader reader(path.string(), component, kStrictReading);
    while (reader.Next()) {
      const TMemberHeader h = reader.Member().Header;
      try {
        // Verify has no output to cap: only members of a size the cap
        // allows go there.
        if (h.ExpandedSize > kDestCap) {
          CappedStream capped(kDestCap);
          reader.Expand(capped);
          CheckVerifiedMember(h, capped.Data(), static_cast<uint32_t>(key));
          continue;
        }
        reader.Verify();
        TMemoryStream dest;
        reader.Expand(dest);
        CheckVerifiedMember(h, dest.Data(), static_cast<uint32_t>(key));
      } catch (const Exception&) {
        // A member that fails is reported by the tool; the walk goes on.
      }
    }
  } catch (const Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  const uint8_t options = in.Byte();
  uint32_t key = in.U32();
  const Bytes archive = in.Rest();
  if (key == 0) key = 1;
  const char* wanted = kNames[options & 3];

  const std::filesystem::path path = ScratchRoot() / "archive.qxa";
  WriteFile(path, archive);
  TQXInstCompress component;
  component.Key = (options & 4) != 0 ? static_cast<int32_t>(key) : 0;
  CappedStream dest(kDestCap);
  try {
    component.ExpandFile(path.string(), dest, wanted);
  } catch (const Exception&) {
    // Every failure of a damaged archive is one of the system's exceptions;
    // anything else escapes and is a finding.
  }
  const auto written = static_cast<int64_t>(dest.Data().size());
  const int64_t bound = OutputBound(archive, wanted);
  if (written > bound) {
    Fail("the walk wrote " + std::to_string(written) + " bytes, its members allow " + std::to_string(bound));
  }
  // The walk closed the file on every path: an exclusive open succeeds.
  { TFileStream reopened(path.string(), FileMode::OpenReadExclusive); }

  const std::vector<std::string> strict = WalkNames(path, kStrictReading);
  const std::vector<std::string> lenient = WalkNames(path, kComponentReading);
  if (strict.size() > lenient.size() || !std::equal(strict.begin(), strict.end(), lenient.begin())) {
    Fail("the strict walk yields members the component's walk does not");
  }
  VerifyStrictly(path, component.Key);
  return 0;
}
