// The resources of a Windows program (PE image), read and written by qxarc
// itself: the icon, the version information and the manifest's execution
// level of a setup. No resource compiler is involved.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/stream.h"

namespace qx::qxarc {

// Resource types by number.
constexpr uint16_t kResourceIcon = 3;
constexpr uint16_t kResourceGroupIcon = 14;
constexpr uint16_t kResourceVersion = 16;
constexpr uint16_t kResourceManifest = 24;

// The text of a resource type or name, shared by the resources under it: a
// directory names a type once for all of them.
class TResourceText {
 public:
  TResourceText() = default;
  TResourceText(std::u16string text)
      : text_(text.empty() ? nullptr : std::make_shared<const std::u16string>(std::move(text))) {}
  TResourceText(const char16_t* text) : TResourceText(std::u16string(text)) {}
  const std::u16string& Str() const {
    static const std::u16string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  bool empty() const { return text_ == nullptr; }
  // The same text, not merely an equal one.
  bool SameAs(const TResourceText& other) const { return text_ == other.text_; }
  bool operator==(const TResourceText& other) const { return SameAs(other) || Str() == other.Str(); }

 private:
  std::shared_ptr<const std::u16string> text_;
};

// A resource type or name: a number, or (when Text is not empty) a string.
struct TResourceName {
  uint16_t Id = 0;
  TResourceText Text;
  bool IsText() const { return !Text.empty(); }
  // The order of a directory's entries: strings first, then numbers.
  std::strong_ordering operator<=>(const TResourceName& other) const;
  bool operator==(const TResourceName& other) const = default;
};

struct TResource {
  TResourceName Type;
  TResourceName Name;
  uint16_t Language = 0;
  uint32_t CodePage = 0;
  std::vector<uint8_t> Data;
};
// Kept in directory order (type, name, language).
using TResourceTree = std::vector<TResource>;

// What `qxarc setup` changes in the launcher's resources.
struct TResourceOptions {
  std::optional<std::vector<uint8_t>> Icon;  // the bytes of an .ico file
  std::vector<std::pair<std::string, std::string>> VersionStrings;  // UTF-8
  uint16_t VersionLanguage = 0x0409;
  std::string ExecutionLevel;  // empty: the stub's
  bool Any() const { return Icon || !VersionStrings.empty() || !ExecutionLevel.empty(); }
};

// One image of an .ico file.
struct TIconImage {
  uint8_t Width = 0;  // 0 stands for 256
  uint8_t Height = 0;
  uint8_t Colors = 0;
  uint16_t Planes = 0;    // from the image's own header, as is the bit count
  uint16_t BitCount = 0;
  std::vector<uint8_t> Data;
};
// The images of an .ico file; raises Exception with the reason when the
// file is no usable icon (images overlapping each other or the directory,
// or lying outside the file, among others).
std::vector<TIconImage> ParseIconFile(const std::vector<uint8_t>& file);

// "1", "1.2", "1.2.3" or "1.2.3.4", each number at most 65535; missing
// numbers are 0. Raises Exception with the reason for any other form.
std::array<uint16_t, 4> ParseVersionNumber(const std::string& text);

// A version resource (VS_VERSIONINFO) as read back.
struct TVersionInfo {
  uint16_t Language = 0;
  uint16_t CodePage = 0;
  std::array<uint16_t, 4> FileVersion{};
  std::array<uint16_t, 4> ProductVersion{};
  std::vector<std::pair<std::string, std::string>> Strings;  // UTF-8
};
// The version resource for these strings (UTF-8, stored as UTF-16): one
// string table for the language and code page 1200, the fixed part filled
// from FileVersion and ProductVersion (each standing in for the other when
// only one is given). Raises Exception for a malformed key, value or number.
std::vector<uint8_t> BuildVersionInfo(const std::vector<std::pair<std::string, std::string>>& strings,
                                      uint16_t language);
std::optional<TVersionInfo> ParseVersionInfo(const std::vector<uint8_t>& data);
// "1.2.3.4".
std::string VersionNumberText(const std::array<uint16_t, 4>& v);

// The level of a manifest's requestedExecutionLevel, if it has one.
std::optional<std::string> ManifestExecutionLevel(const std::vector<uint8_t>& manifest);
// The manifest with that level; raises Exception when it has no
// requestedExecutionLevel to change.
std::vector<uint8_t> WithExecutionLevel(const std::vector<uint8_t>& manifest, const std::string& level);
bool IsExecutionLevel(const std::string& level);

// The resource section for a tree, laid out for the address rva.
std::vector<uint8_t> BuildResourceSection(const TResourceTree& tree, uint32_t rva);

// The resources of a PE image read from a file: nothing when the file is no
// PE image or has no resource directory. Raises Exception when the
// directory is damaged, among that when its parts add up to more than it
// holds (the work and memory stay within the file's size).
std::optional<TResourceTree> ReadResources(TStream& file);

// The tree with the options applied: the icon's images as RT_ICON 1..n in
// RT_GROUP_ICON 1 (replacing any icons there were), the version resource
// (replacing any), the manifest's level.
TResourceTree ApplyResourceOptions(TResourceTree tree, const TResourceOptions& options);

// Rewrites the resources of an image (the launcher, before its payload is
// appended): the new resource directory goes into the .rsrc section in
// place of the old one (or before the relocations), the relocation section
// behind it moving on; where another section follows, into a .rsrc section
// added at the end, the old one blanked. The headers follow. Raises
// Exception with the reason when the image cannot take it (signed, data
// behind its last section, no room for another section header).
void RewriteResources(std::vector<uint8_t>& image, const TResourceOptions& options);

// The PE checksum of a whole file given in consecutive parts; the header's
// own checksum field (at checksumOffset) counts as 0.
class TPeChecksum {
 public:
  explicit TPeChecksum(uint64_t checksumOffset) : skip_(checksumOffset) {}
  void Add(const uint8_t* data, size_t size);
  uint32_t Finish() const;

 private:
  uint64_t skip_;
  uint64_t length_ = 0;
  uint64_t sum_ = 0;
  int pending_ = -1;  // a low byte waiting for its high byte
};
// Where an image keeps its checksum; nothing when it is no PE image.
std::optional<uint64_t> PeChecksumOffset(const std::vector<uint8_t>& image);

}  // namespace qx::qxarc
