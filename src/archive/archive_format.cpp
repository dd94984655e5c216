/*
 * Turns the archive header (21 bytes) and the member header (25 bytes) into fixed little-endian
 * byte layouts and back, with Encode and Decode using the same offsets, and compares or folds
 * member names with ASCII-only case folding. Decode reads from a raw pointer, so callers must
 * supply at least kSize bytes.
 */
#include "archive/archive_format.h"

#include <cstring>

namespace qx {

std::array<uint8_t, TArchiveHeader::kSize> TArchiveHeader::Encode() const {
  std::array<uint8_t, kSize> b{};
  // Signature fills bytes 0-4 and CompressID bytes 5-7; neither gets a terminator in the record.
  std::memcpy(&b[0], Signature.data(), 5);
  std::memcpy(&b[5], CompressID.data(), 3);
  StoreLE32(&b[8], static_cast<uint32_t>(TotalSize));
  b[12] = ArchiveType;
  // ArchiveType takes the single byte 12, so Reserved and LockFlag sit at unaligned offsets 13 and
  // 17.
  StoreLE32(&b[13], static_cast<uint32_t>(Reserved));
  StoreLE32(&b[17], static_cast<uint32_t>(LockFlag));
  return b;
}

TArchiveHeader TArchiveHeader::Decode(const uint8_t* b) {
  TArchiveHeader h;
  std::memcpy(h.Signature.data(), &b[0], 5);
  std::memcpy(h.CompressID.data(), &b[5], 3);
  h.TotalSize = static_cast<int32_t>(LoadLE32(&b[8]));
  h.ArchiveType = b[12];
  h.Reserved = static_cast<int32_t>(LoadLE32(&b[13]));
  h.LockFlag = static_cast<int32_t>(LoadLE32(&b[17]));
  return h;
}

std::array<uint8_t, TMemberHeader::kSize> TMemberHeader::Encode() const {
  std::array<uint8_t, kSize> b{};
  StoreLE16(&b[0], static_cast<uint16_t>(NameLength));
  StoreLE32(&b[2], FileDate);
  StoreLE16(&b[6], Attributes);
  StoreLE32(&b[8], static_cast<uint32_t>(ExpandedSize));
  StoreLE32(&b[12], static_cast<uint32_t>(CompressedSize));
  b[16] = Method;
  StoreLE32(&b[17], static_cast<uint32_t>(Checksum));
  StoreLE32(&b[21], static_cast<uint32_t>(LockFlag));
  return b;
}

TMemberHeader TMemberHeader::Decode(const uint8_t* b) {
  TMemberHeader h;
  // A stored length above 0x7FFF comes back negative: bytes FF FF decode to -1.
  h.NameLength = static_cast<int16_t>(LoadLE16(&b[0]));
  h.FileDate = LoadLE32(&b[2]);
  h.Attributes = LoadLE16(&b[6]);
  h.ExpandedSize = static_cast<int32_t>(LoadLE32(&b[8]));
  h.CompressedSize = static_cast<int32_t>(LoadLE32(&b[12]));
  h.Method = b[16];
  h.Checksum = static_cast<int32_t>(LoadLE32(&b[17]));
  h.LockFlag = static_cast<int32_t>(LoadLE32(&b[21]));
  return h;
}

namespace {

// Only a-z fold, by subtracting 32: 'q' (0x71) becomes 'Q' (0x51), and all other bytes stay as
// they are.
char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

}  // namespace

bool SameNameIgnoringAsciiCase(const std::string& a, const std::string& b) {
  // Folding keeps the length, so names of different lengths can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::string FoldAsciiCase(std::string name) {
  for (char& c : name) c = FoldAscii(c);
  return name;
}

}  // namespace qx
