// The archive's two records and the method table, with their byte layout.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "codec/method.h"

namespace qx {

// 21 bytes at the start of an archive.
struct TArchiveHeader {
  std::array<char, 5> Signature{};   // "VARN" 1Ah
  std::array<char, 3> CompressID{};  // the archive's method id
  int32_t TotalSize = 0;             // sum of the members' ExpandedSize
  uint8_t ArchiveType = 0;           // 1 (caMulti)
  int32_t Reserved = 0;
  int32_t LockFlag = 0;              // 2 when made with a positive key

  static constexpr int32_t kSize = 21;
  std::array<uint8_t, kSize> Encode() const;
  static TArchiveHeader Decode(const uint8_t* bytes);
};

// 25 bytes before every member's name and body.
struct TMemberHeader {
  int16_t NameLength = 0;
  uint32_t FileDate = 0;  // packed DOS date (high word) and time (low word)
  uint16_t Attributes = 0;
  int32_t ExpandedSize = 0;
  int32_t CompressedSize = 0;
  uint8_t Method = 0;
  int32_t Checksum = 0;
  int32_t LockFlag = 0;   // 2 for a body scrambled with the key

  static constexpr int32_t kSize = 25;
  std::array<uint8_t, kSize> Encode() const;
  static TMemberHeader Decode(const uint8_t* bytes);
};

inline constexpr char kArchiveSignature[5] = {'V', 'A', 'R', 'N', 0x1A};
inline constexpr uint8_t caMulti = 1;

// Method ids; a method's number is its index. The numbers are the codec's.
inline constexpr const char* kMethodIds[kMethodCount] = {"NON", "RLE", "LZH", "CUS", "LH5"};
inline constexpr uint8_t kMethodStored = MethodNumber(TMethod::Stored);
inline constexpr uint8_t kMethodRle = MethodNumber(TMethod::Rle);
inline constexpr uint8_t kMethodLzh = MethodNumber(TMethod::Lzh);
inline constexpr uint8_t kMethodCustom = MethodNumber(TMethod::Custom);
inline constexpr uint8_t kMethodLh5 = MethodNumber(TMethod::Lh5);

// The member name of the installer program in a setup's first archive.
inline constexpr const char* kInstallerMemberName = "Installer\\QXInstall.exe";

// Little-endian helpers for the records.
inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// ASCII-only case-insensitive equality: a-z fold, nothing else does.
bool SameNameIgnoringAsciiCase(const std::string& a, const std::string& b);
// The name with a-z folded as SameNameIgnoringAsciiCase folds them: two
// names match exactly when their folded forms are equal.
std::string FoldAsciiCase(std::string name);

}  // namespace qx
