// The resources of a PE image: its resource directory read into a tree and
// written back from one, the icon file, the version resource and the
// manifest's execution level.
#include "qxarc/pe_resources.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "archive/archive_format.h"
#include "platform/codepage.h"
#include "platform/exceptions.h"

namespace qx::qxarc {

namespace {

// Stores the low byte first, as every multi-byte field in PE images, icon files and version
// resources is little-endian.
void StoreLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Appends instead of storing, so the version and icon-group builders can grow a buffer field by
// field; Append32 is two of these, low half first.
void Append16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Append32(std::vector<uint8_t>& out, uint32_t v) {
  Append16(out, static_cast<uint16_t>(v));
  Append16(out, static_cast<uint16_t>(v >> 16));
}
// Writes each UTF-16 code unit as two bytes with no terminator; callers append the zero themselves
// where the format needs one.
void AppendText(std::vector<uint8_t>& out, const std::u16string& text) {
  for (char16_t c : text) Append16(out, static_cast<uint16_t>(c));
}
// Pads with zero bytes up to the next multiple of alignment, counted from the buffer's start. In
// Block each nested block begins at a multiple of 4 within its parent, so this also aligns to the
// start of the whole resource.
void PadTo(std::vector<uint8_t>& out, size_t alignment) {
  while (out.size() % alignment != 0) out.push_back(0);
}
// Rounds up to a multiple; an alignment of 0, as a damaged header may give, leaves the value
// unchanged. Example: AlignUp(13, 4) is 16, and AlignUp(16, 4) stays 16.
uint64_t AlignUp(uint64_t value, uint32_t alignment) {
  return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}
// Fixed-width uppercase hex, filled from the right, so digits that do not fit are dropped:
// Hex(0x1234, 2) gives "34" and Hex(0x4B0, 4) gives "04B0".
std::string Hex(uint32_t value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = kDigits[value & 15];
  return text;
}

// UTF-8 from the command line into UTF-16; malformed text is refused.
std::u16string Utf16(const std::string& text, const std::string& what) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four. A continuation byte or a byte of 0xF8 and above as lead gives 0 and is
    // refused, as is a sequence cut off by the end of the text.
    const size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || i + length > text.size()) throw Exception(what + " is not valid UTF-8");
    // Keeps the payload bits of the lead: 0x7F >> 2 is 0x1F for two bytes, 0x0F for three, 0x07
    // for four. Example: "é" is C3 A9, giving 0x03 and then 0x03 << 6 | 0x29 = 0xE9.
    uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      // Every following byte must be 10xxxxxx, and each one adds six bits.
      if ((next & 0xC0) != 0x80) throw Exception(what + " is not valid UTF-8");
      code = code << 6 | (next & 0x3Fu);
    }
    // The smallest code point each length may encode. Anything lower is an overlong form and is
    // refused: C0 80 decodes to 0, which is below 0x80. Values past U+10FFFF and encoded
    // surrogates are refused too, since UTF-16 could not carry them.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      throw Exception(what + " is not valid UTF-8");
    }
    // Above the basic plane the code point becomes a surrogate pair. U+1F600 less 0x10000 is
    // 0xF600; its top ten bits, 0x3D, give D83D and its low ten bits, 0x200, give DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    i += length;
  }
  return out;
}

// UTF-16 read from a file into UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    // Only a high surrogate directly followed by a low one is joined. D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = U+1F600, and the index skips past the low half.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00u);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      // A surrogate without its partner cannot be written as UTF-8, so it is replaced instead of
      // failing on a damaged name in a file.
      code = 0xFFFD;
    }
    out += sys::EncodeUtf8(code);
  }
  return out;
}

// Changes ASCII letters only; every other character compares as it is, which is what
// TResourceName's ordering relies on.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// ---------------------------------------------------------------------------
// PE headers

constexpr uint32_t kResourceDirectory = 2;
// Indices into the optional header's data directory array; together with kResourceDirectory they
// select the entries this code reads and rewrites.
constexpr uint32_t kCertificateDirectory = 4;
constexpr uint32_t kBaseRelocationDirectory = 5;
// Each section header is 40 bytes; the fields kept start at its offsets 8, 12, 16 and 20, in the
// order TSection lists them.
constexpr uint32_t kSectionHeaderSize = 40;

struct TSection {
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
};

// File offsets and values gathered once by ParseHeaders. RewriteResources writes through these
// offsets, and they stay valid because the headers themselves never move.
struct TPeHeaders {
  uint64_t Optional = 0;  // the optional header's offset
  uint64_t SectionTable = 0;
  // Offset of the first data directory entry, directly behind the optional header's fixed part.
  uint64_t Directories = 0;
  // The number of entries the header declares, capped at those that fit in the optional header.
  uint32_t DirectoryCount = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfHeaders = 0;
  // Bounds the file offsets that ReadAddress accepts.
  uint64_t FileSize = 0;
  std::vector<TSection> Sections;

  // The COFF header lies 20 bytes before the optional header and holds NumberOfSections at its
  // offset 2. With the PE signature at 0x80, Optional is 0x98 and the count sits at 0x86, the same
  // bytes ParseHeaders reads as head[6].
  uint64_t NumberOfSectionsAt() const { return Optional - 20 + 2; }
  // CheckSum sits at offset 64 in both PE32 and PE32+ optional headers, so one offset serves both.
  uint64_t ChecksumAt() const { return Optional + 64; }
  // Each data directory entry is 8 bytes: an address, then a size.
  uint64_t DirectoryAt(uint32_t index) const { return Directories + 8ull * index; }
};

// Reads count bytes at a file offset; false when they are not all there.
using TReadAt = std::function<bool(uint64_t offset, void* buffer, size_t count)>;

// Returns nullopt for anything that is not a readable PE image: no MZ, no PE signature, a short or
// unknown optional header, or a section header past the end. Addresses inside the image are
// checked where they are used, not here.
std::optional<TPeHeaders> ParseHeaders(const TReadAt& read, uint64_t fileSize) {
  uint8_t dos[0x40];
  if (!read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  // e_lfanew, the file offset of the PE signature, taken from the DOS header.
  const uint64_t pe = LoadLE32(&dos[0x3C]);
  uint8_t head[24];
  if (!read(pe, head, sizeof head) || std::memcmp(head, "PE\0\0", 4) != 0) return std::nullopt;
  TPeHeaders h;
  h.FileSize = fileSize;
  h.Optional = pe + 24;
  const uint16_t sections = LoadLE16(&head[6]);
  const uint16_t optionalSize = LoadLE16(&head[20]);
  uint8_t optional[112];
  // Only 96 bytes are read before the magic is known, because a PE32 fixed part is no longer than
  // that; the buffer has room for PE32+'s 112.
  if (optionalSize < 96 || !read(h.Optional, optional, 96)) return std::nullopt;
  const uint16_t magic = LoadLE16(&optional[0]);
  if (magic != 0x10B && magic != 0x20B) return std::nullopt;
  // The fixed part ends with NumberOfRvaAndSizes: it is 96 bytes for PE32 (0x10B) and 112 for
  // PE32+ (0x20B).
  const uint64_t fixed = magic == 0x10B ? 96 : 112;
  if (optionalSize < fixed || !read(h.Optional, optional, fixed)) return std::nullopt;
  h.SectionAlignment = LoadLE32(&optional[32]);
  h.FileAlignment = LoadLE32(&optional[36]);
  h.SizeOfHeaders = LoadLE32(&optional[60]);
  // A header may declare more directories than its optional header holds; the smaller count keeps
  // DirectoryAt inside it. Example: PE32+ with a 240-byte optional header has room for (240 - 112)
  // / 8 = 16.
  h.DirectoryCount = std::min<uint32_t>(LoadLE32(&optional[fixed - 4]), (optionalSize - static_cast<uint32_t>(fixed)) / 8);
  h.Directories = h.Optional + fixed;
  // The section table follows the optional header at the size the COFF header states, not at the
  // end of the fixed part.
  h.SectionTable = h.Optional + optionalSize;
  for (uint16_t i = 0; i < sections; ++i) {
    uint8_t s[kSectionHeaderSize];
    if (!read(h.SectionTable + kSectionHeaderSize * i, s, sizeof s)) return std::nullopt;
    h.Sections.push_back({LoadLE32(&s[8]), LoadLE32(&s[12]), LoadLE32(&s[16]), LoadLE32(&s[20])});
  }
  return h;
}

// An index at or beyond DirectoryCount, or an unreadable entry, reads as {0, 0}; callers take a
// zero size or address as no such directory.
std::pair<uint32_t, uint32_t> Directory(const TReadAt& read, const TPeHeaders& h, uint32_t index) {
  uint8_t entry[8];
  if (index >= h.DirectoryCount || !read(h.DirectoryAt(index), entry, 8)) return {0, 0};
  return {LoadLE32(&entry[0]), LoadLE32(&entry[4])};
}

// The bytes at an address, which must lie in one section's file data.
std::vector<uint8_t> ReadAddress(const TReadAt& read, const TPeHeaders& h, uint32_t rva, uint32_t size) {
  // The first section whose raw data holds the whole range supplies the bytes. The offset computed
  // here is meaningful only once the range test below holds.
  for (const TSection& s : h.Sections) {
    const uint64_t offset = uint64_t{s.PointerToRawData} + (rva - s.VirtualAddress);
    // Checked before anything is allocated: a damaged size may say 4 GiB.
    if (rva >= s.VirtualAddress && uint64_t{rva} + size <= uint64_t{s.VirtualAddress} + s.SizeOfRawData &&
        offset + size <= h.FileSize) {
      std::vector<uint8_t> bytes(size);
      // A zero size reads nothing and returns an empty vector. A failed read ends the search and
      // leads to the exception, as a range outside every section does.
      if (size == 0 || read(offset, bytes.data(), size)) return bytes;
      break;
    }
  }
  throw Exception("damaged resource directory: " + std::to_string(size) + " bytes at address " + Hex(rva, 8) +
                  "h lie outside the file's sections");
}

// Whether every page the base relocations fix lies below an address.
bool RelocationsBelow(const TReadAt& read, const TPeHeaders& h, uint32_t address) {
  // Each base relocation block starts with the 32-bit page address it fixes and its 32-bit size. A
  // directory that cannot be read counts as not below, so the caller keeps sections from moving.
  const auto [rva, size] = Directory(read, h, kBaseRelocationDirectory);
  std::vector<uint8_t> blocks;
  try {
    blocks = ReadAddress(read, h, rva, size);
  } catch (const Exception&) {
    return false;
  }
  for (size_t at = 0; at + 8 <= blocks.size();) {
    const uint32_t blockSize = LoadLE32(&blocks[at + 4]);
    // A block shorter than its own 8-byte header would never advance the scan, so the scan stops
    // there and the blocks seen so far decide.
    if (blockSize < 8) break;
    // Only each block's page address is compared, not the offsets inside it; one page at or above
    // the address makes the answer false.
    if (LoadLE32(&blocks[at]) >= address) return false;
    at += blockSize;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The resource directory

struct TDirectoryReader {
  // Must outlive the reader; directory offsets are relative to its first byte, so Dir[0] is the
  // root table.
  const std::vector<uint8_t>& Dir;  // from the directory's start to its section's end
  const TReadAt& Read;
  const TPeHeaders& Headers;
  TResourceTree Tree;
  // The tables, entries, names and data entries of an honest directory do
  // not overlap, so together they take no more than its bytes: a damaged
  // one that leads to the same tables over and over, or names overlapping,
  // ends here, before its resources fill the memory. A table counts on
  // every visit; a name is read once and shared by the resources under it,
  // so it counts once.
  uint64_t DirectoryLeft = 0;
  // Names already decoded, keyed by their offset in Dir, so a name shared by several tables is
  // read and charged once and every resource under it gets the same TResourceText.
  std::map<uint32_t, TResourceText> Names;
  // Resources do not overlap either, so together they are no larger than
  // the sections.
  uint64_t DataLeft = 0;

  [[noreturn]] static void Damaged(const std::string& what) { throw Exception("damaged resource directory: " + what); }

  // Offsets and sizes come from the file as 32-bit values; summed in 64 bits, they cannot wrap
  // past the bound.
  void Need(uint64_t offset, uint64_t size) const {
    if (offset + size > Dir.size()) Damaged("an entry lies past the end of its section");
  }
  // Charges the bytes of a table, name or data entry against DirectoryLeft, which starts at
  // Dir.size().
  void Take(uint64_t size) {
    if (size > DirectoryLeft) {
      Damaged("its tables, entries and names add up to more than the directory holds (" +
              std::to_string(Dir.size()) + " bytes)");
    }
    DirectoryLeft -= size;
  }

  TResourceName Name(uint32_t field) {
    // Bit 31 clear means an integer id in the low 16 bits. Bit 31 set means the low 31 bits are
    // the Dir offset of a UTF-16 string prefixed by its length in code units.
    if ((field & 0x80000000u) == 0) return {static_cast<uint16_t>(field), {}};
    const uint32_t at = field & 0x7FFFFFFFu;
    if (const auto known = Names.find(at); known != Names.end()) return {0, known->second};
    Need(at, 2);
    const uint16_t length = LoadLE16(&Dir[at]);
    if (length == 0) Damaged("a name is empty");
    Need(at + 2ull, 2ull * length);
    // Charged only on the first read of this offset; cached lookups have already returned.
    Take(2 + 2ull * length);
    std::u16string text;
    for (uint16_t i = 0; i < length; ++i) text += static_cast<char16_t>(LoadLE16(&Dir[at + 2u + 2u * i]));
    return {0, Names.emplace(at, TResourceText(std::move(text))).first->second};
  }

  // level 0: types, 1: names, 2: languages.
  void Walk(uint32_t offset, int level, TResource& path) {
    Need(offset, 16);
    // A table is 16 bytes whose last two 16-bit fields count the named and the id entries. The
    // 8-byte entries follow it, so the two counts together size the array.
    const size_t count = size_t{LoadLE16(&Dir[offset + 12])} + LoadLE16(&Dir[offset + 14]);
    Need(offset + 16ull, 8ull * count);
    Take(16 + 8ull * count);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* e = &Dir[offset + 16 + 8 * i];
      const uint32_t target = LoadLE32(e + 4);
      const bool subdirectory = (target & 0x80000000u) != 0;
      // Levels 0 and 1 must point to subdirectories (bit 31 of the target set) and level 2 must
      // point to data entries. Because of this check the recursion never goes deeper than three
      // calls.
      if (subdirectory != (level < 2)) Damaged("the tree is not three levels deep");
      // path is one TResource shared by the whole walk. The type set at level 0 and the name set
      // at level 1 stay in it while deeper loops fill in language, code page and data, and each
      // leaf pushes a copy.
      if (level == 0) path.Type = Name(LoadLE32(e));
      if (level == 1) path.Name = Name(LoadLE32(e));
      if (level < 2) {
        Walk(target & 0x7FFFFFFFu, level + 1, path);
        continue;
      }
      path.Language = static_cast<uint16_t>(LoadLE32(e));
      // A data entry is 16 bytes: the data's address at 0, its size at 4 and its code page at 8.
      Need(target, 16);
      Take(16);
      const uint8_t* data = &Dir[target];
      path.CodePage = LoadLE32(data + 8);
      const uint32_t size = LoadLE32(data + 4);
      // Checked before ReadAddress allocates size bytes; the budget starts at the sum of every
      // section's raw size.
      if (size > DataLeft) Damaged("the resources add up to more than the sections hold");
      DataLeft -= size;
      path.Data = ReadAddress(Read, Headers, LoadLE32(data), size);
      Tree.push_back(path);
    }
  }
};

// Returns nullopt when the image is not PE or has no resource directory, and throws when the
// directory is damaged. Otherwise it returns the resources sorted by type, name and language.
std::optional<TResourceTree> ReadResourceTree(const TReadAt& read, uint64_t fileSize) {
  const auto headers = ParseHeaders(read, fileSize);
  if (!headers) return std::nullopt;
  const auto [rva, size] = Directory(read, *headers, kResourceDirectory);
  if (rva == 0 || size == 0) return std::nullopt;
  std::vector<uint8_t> dir;
  for (const TSection& s : headers->Sections) {
    // Dir runs from the directory's address to the end of its section's raw data, because entries
    // may point anywhere after the root. If several sections hold the address, the bytes read last
    // are kept.
    if (rva >= s.VirtualAddress && rva < uint64_t{s.VirtualAddress} + s.SizeOfRawData) {
      dir = ReadAddress(read, *headers, rva, s.VirtualAddress + s.SizeOfRawData - rva);
    }
  }
  // Reached only when no section holds the directory's address in its raw data.
  if (dir.empty()) throw Exception("damaged resource directory: it lies outside the file's sections");
  // Members in declaration order: Dir, Read, Headers, Tree, DirectoryLeft, Names, DataLeft;
  // DataLeft is summed just below.
  TDirectoryReader reader{dir, read, *headers, {}, dir.size(), {}, 0};
  for (const TSection& s : headers->Sections) reader.DataLeft += s.SizeOfRawData;
  TResource path;
  reader.Walk(0, 0, path);
  // The sort is stable, so equal keys keep the order the directory listed them in. The order is
  // TResourceName's, which puts text names before ids.
  std::stable_sort(reader.Tree.begin(), reader.Tree.end(), [](const TResource& a, const TResource& b) {
    return std::tie(a.Type, a.Name, a.Language) < std::tie(b.Type, b.Name, b.Language);
  });
  return reader.Tree;
}

// The returned reader refers to image, which must outlive it. Its bound check subtracts instead of
// adding, so a huge offset or count cannot wrap.
TReadAt MemoryReader(const std::vector<uint8_t>& image) {
  return [&image](uint64_t offset, void* buffer, size_t count) {
    if (offset > image.size() || count > image.size() - offset) return false;
    if (count > 0) std::memcpy(buffer, image.data() + offset, count);
    return true;
  };
}

// ---------------------------------------------------------------------------
// Version resource blocks: length, value length, type, key, value, children,
// each aligned to 4 bytes from the resource's start.

std::vector<uint8_t> Block(const std::u16string& key, bool text, const std::vector<uint8_t>& value,
                           uint16_t valueLength, const std::vector<std::vector<uint8_t>>& children) {
  // The six header bytes are reserved now and filled last, once the block's total length is known.
  std::vector<uint8_t> out(6, 0);
  AppendText(out, key);
  Append16(out, 0);
  // The value starts at a 4-byte boundary after the key's zero terminator.
  PadTo(out, 4);
  out.insert(out.end(), value.begin(), value.end());
  for (const auto& child : children) {
    PadTo(out, 4);
    out.insert(out.end(), child.begin(), child.end());
  }
  // The length field is 16 bits and covers the nested children, so the whole tree under a block
  // must fit in it.
  if (out.size() > 0xFFFF) throw Exception("the version information is too long (at most 65535 bytes)");
  StoreLE16(&out[0], static_cast<uint16_t>(out.size()));
  // Callers pass the length in the format's own unit: characters including the terminator for text
  // values, bytes for binary ones.
  StoreLE16(&out[2], valueLength);
  StoreLE16(&out[4], text ? 1 : 0);
  return out;
}

// Offsets into the resource data. Value and Children are clamped to End, so a short block yields
// empty ranges instead of ranges past it.
struct TBlock {
  std::u16string Key;
  uint16_t ValueLength = 0;
  uint16_t Type = 0;
  size_t Value = 0;  // offset of the value in the data
  size_t End = 0;    // of the block
  size_t Children = 0;
};

// Returns nullopt when the 6-byte header, the declared length or an unterminated key does not fit
// below limit; the declared length must also cover the header.
std::optional<TBlock> ParseBlock(const std::vector<uint8_t>& d, size_t at, size_t limit) {
  if (at + 6 > limit) return std::nullopt;
  TBlock b;
  const uint16_t length = LoadLE16(&d[at]);
  b.ValueLength = LoadLE16(&d[at + 2]);
  b.Type = LoadLE16(&d[at + 4]);
  if (length < 6 || at + length > limit) return std::nullopt;
  b.End = at + length;
  size_t p = at + 6;
  for (;; p += 2) {
    if (p + 2 > b.End) return std::nullopt;
    const uint16_t c = LoadLE16(&d[p]);
    if (c == 0) break;
    b.Key += static_cast<char16_t>(c);
  }
  // The key's terminator ends at p + 2, and the value starts at the next 4-byte boundary. Example:
  // a block at 0 keyed "VS_VERSION_INFO" (15 characters) has its terminator at 36, so the value
  // starts at AlignUp(38, 4) = 40.
  b.Value = std::min(AlignUp(p + 2, 4), uint64_t{b.End});
  // A text value's length counts 16-bit characters; a binary value's length counts bytes.
  const size_t valueBytes = b.Type == 1 ? 2u * b.ValueLength : b.ValueLength;
  b.Children = std::min(AlignUp(b.Value + valueBytes, 4), uint64_t{b.End});
  return b;
}

// Children are parsed until one does not fit. The rest of the parent is then ignored, not refused.
std::vector<TBlock> Children(const std::vector<uint8_t>& d, const TBlock& parent) {
  std::vector<TBlock> children;
  for (size_t at = parent.Children; at + 6 <= parent.End;) {
    const auto child = ParseBlock(d, at, parent.End);
    if (!child) break;
    children.push_back(*child);
    // Each sibling starts at a 4-byte boundary, while a block's length leaves out its trailing
    // padding.
    at = AlignUp(child->End, 4);
  }
  return children;
}

// ---------------------------------------------------------------------------
// The manifest

constexpr const char* kLevels[] = {"asInvoker", "highestAvailable", "requireAdministrator"};

// Where the value of requestedExecutionLevel's level attribute lies.
std::optional<std::pair<size_t, size_t>> LevelValue(const std::string& text) {
  // Only the first occurrence of the element name is considered; its attributes run up to the next
  // '>'.
  const size_t element = text.find("requestedExecutionLevel");
  if (element == std::string::npos) return std::nullopt;
  const size_t end = text.find('>', element);
  // The search starts behind the 23 characters of "requestedExecutionLevel", so the element name's
  // own ending is not taken for the attribute.
  for (size_t at = text.find("level", element + 23); at != std::string::npos && at < end;
       at = text.find("level", at + 5)) {
    const char before = text[at - 1];
    // The attribute name must follow whitespace, so a longer name that merely ends in "level" is
    // skipped.
    if (before != ' ' && before != '\t' && before != '\r' && before != '\n') continue;
    size_t p = at + 5;
    while (p < end && (text[p] == ' ' || text[p] == '\t')) ++p;
    if (p >= end || text[p] != '=') continue;
    ++p;
    while (p < end && (text[p] == ' ' || text[p] == '\t')) ++p;
    // Either quote character is accepted, and the value ends at the next quote of the same kind.
    if (p >= end || (text[p] != '"' && text[p] != '\'')) continue;
    const size_t close = text.find(text[p], p + 1);
    if (close == std::string::npos || close > end) return std::nullopt;
    // Returns the half-open range of the value without its quotes: for level="asInvoker" it spans
    // the nine characters of asInvoker.
    return std::make_pair(p + 1, close);
  }
  return std::nullopt;
}

// Added only when the tree has no manifest and an execution level is asked for; its level is then
// replaced like any other manifest's.
constexpr const char* kDefaultManifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
    "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">\n"
    "    <security>\n"
    "      <requestedPrivileges>\n"
    "        <requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>\n"
    "      </requestedPrivileges>\n"
    "    </security>\n"
    "  </trustInfo>\n"
    "</assembly>\n";

}  // namespace

std::strong_ordering TResourceName::operator<=>(const TResourceName& other) const {
  // Text names order before ids, and ids by number. Texts compare ignoring ASCII case, then by
  // length, then by exact code units, so "ICON" and "icon" sit next to each other but are not
  // equal ("ICON" comes first, since 'I' < 'i'). BuildResourceSection relies on text names coming
  // first.
  if (IsText() != other.IsText()) return IsText() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!IsText()) return Id <=> other.Id;
  // Texts that SameAs reports as the same are equal without any comparing of characters.
  if (Text.SameAs(other.Text)) return std::strong_ordering::equal;
  // Names are looked up ignoring the case of ASCII letters.
  const std::u16string& a = Text.Str();
  const std::u16string& b = other.Text.Str();
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (const auto c = Upper(a[i]) <=> Upper(b[i]); c != 0) return c;
  }
  if (const auto c = a.size() <=> b.size(); c != 0) return c;
  return a <=> b;
}

std::vector<TIconImage> ParseIconFile(const std::vector<uint8_t>& file) {
  // An .ico starts with a 6-byte header (reserved 0, type 1, image count), followed by one 16-byte
  // entry per image with its size at 8 and its file offset at 12. Type 2, a cursor, gets its own
  // message.
  if (file.size() < 6) throw Exception("too short for an icon file (" + std::to_string(file.size()) + " bytes)");
  const uint16_t type = LoadLE16(&file[2]);
  if (LoadLE16(&file[0]) != 0 || type != 1) {
    throw Exception(type == 2 ? "a cursor, not an icon file" : "not an icon file (.ico)");
  }
  const uint16_t count = LoadLE16(&file[4]);
  if (count == 0) throw Exception("the icon file holds no images");
  const uint64_t directoryEnd = 6 + 16ull * count;
  if (directoryEnd > file.size()) {
    throw Exception("the icon file's directory of " + std::to_string(count) + " images runs past its end");
  }
  std::vector<TIconImage> images;
  std::vector<std::pair<uint64_t, uint16_t>> starts;  // offset, index
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* e = &file[6 + 16u * i];
    const uint64_t size = LoadLE32(e + 8);
    const uint64_t offset = LoadLE32(e + 12);
    const std::string which = "icon image " + std::to_string(i + 1) + " of " + std::to_string(count);
    if (size == 0) throw Exception(which + " is empty");
    // 64-bit sums: an offset and a size near 4 GiB do not wrap around.
    if (offset + size > file.size()) {
      throw Exception(which + " (" + std::to_string(size) + " bytes at offset " + std::to_string(offset) +
                      ") runs past the end of the file (" + std::to_string(file.size()) + " bytes)");
    }
    // An image must start behind the whole directory, not just inside the file.
    if (offset < directoryEnd) throw Exception(which + " overlaps the icon file's directory");
    const uint8_t* data = &file[offset];
    const bool png = size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0;
    // A bitmap image starts with its header's own size field; only the 40-byte header form is
    // accepted.
    const bool bitmap = size >= 40 && LoadLE32(data) == 40;
    if (!png && !bitmap) throw Exception(which + " is neither a PNG image nor a bitmap");
    // Planes and bits per pixel come from the image itself: the icon file's
    // directory often leaves them 0, and the icon group is what Windows
    // chooses an image by.
    uint16_t planes = 1, bitCount = 0;
    if (png) {
      // IHDR, the first chunk: width, height, bit depth, colour type.
      static constexpr uint8_t kChannels[] = {1, 0, 3, 1, 2, 0, 4};
      // IHDR follows the 8-byte signature, its 4-byte length and the "IHDR" tag, so bit depth is
      // at 24 and colour type at 25. 0xFF stands in for a file too short to hold them and fails
      // the table check.
      const uint8_t colourType = size >= 29 ? data[25] : 0xFF;
      if (size < 29 || std::memcmp(data + 12, "IHDR", 4) != 0 || colourType >= sizeof kChannels ||
          kChannels[colourType] == 0) {
        throw Exception(which + " is a PNG image without a valid header (IHDR)");
      }
      // Bits per pixel are bit depth times channels: 8-bit colour type 6 gives 8 × 4 = 32. Colour
      // types 1 and 5 map to 0 and are refused above.
      bitCount = static_cast<uint16_t>(data[24] * kChannels[colourType]);
    } else {
      // A bitmap header keeps planes at offset 12 and bits per pixel at 14.
      planes = LoadLE16(data + 12);
      bitCount = LoadLE16(data + 14);
    }
    // Width, height and colour count come from the directory entry. The data is copied only later,
    // once overlaps have been ruled out.
    images.push_back({e[0], e[1], e[2], planes, bitCount, {}});
    starts.emplace_back(offset, i);
  }
  // Images that share bytes would be copied once per entry: 2,000 entries
  // at one large bitmap make gigabytes of a small file. Apart, they are
  // together no larger than the file.
  std::sort(starts.begin(), starts.end());
  // Once sorted by offset, any overlap shows between neighbours, as an image ending after the next
  // one starts. Example: 100 bytes at 22 and an image at 100 overlap, since 122 > 100. Entries
  // with equal offsets always overlap, because no size is 0.
  for (size_t k = 1; k < starts.size(); ++k) {
    const auto& [before, b] = starts[k - 1];
    const auto& [at, i] = starts[k];
    if (before + LoadLE32(&file[6 + 16u * b + 8]) > at) {
      const uint16_t first = std::min(b, i), second = std::max(b, i);
      throw Exception("icon image " + std::to_string(second + 1) + " of " + std::to_string(count) +
                      " overlaps icon image " + std::to_string(first + 1));
    }
  }
  // Each image's bytes are copied exactly once, into the entry whose index the pair carries.
  for (const auto& [offset, i] : starts) {
    const auto data = file.begin() + static_cast<std::ptrdiff_t>(offset);
    images[i].Data.assign(data, data + LoadLE32(&file[6 + 16u * i + 8]));
  }
  return images;
}

// Each part is one to five digits worth at most 65535, with single dots between parts and nothing
// before or after. "1.2" gives {1, 2, 0, 0}, while "", "1.", "1..2" and "1.2.3.4.5" are refused.
std::array<uint16_t, 4> ParseVersionNumber(const std::string& text) {
  const std::string form = "\"" + text + "\" is no version number (one to four numbers of 0 to 65535 separated by dots, as 1.2 or 1.2.3.4)";
  // The numbers are collected first and counted after: a fifth one is
  // refused, never stored out of place.
  std::vector<uint16_t> parts;
  size_t at = 0;
  for (;;) {
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // Five digits bound the number, so stoul cannot overflow before the 65535 check.
    if (end == at || end - at > 5) throw Exception(form);
    const unsigned long number = std::stoul(text.substr(at, end - at));
    if (number > 65535) throw Exception(form);
    parts.push_back(static_cast<uint16_t>(number));
    if (end == text.size()) break;
    if (text[end] != '.') throw Exception(form);
    at = end + 1;
  }
  if (parts.size() > 4) throw Exception(form);
  std::array<uint16_t, 4> v{};
  std::copy(parts.begin(), parts.end(), v.begin());
  return v;
}

// Builds a VS_VERSION_INFO resource holding the fixed 52-byte information, a StringFileInfo with
// one table of the given strings in their order, and a VarFileInfo naming that one language with
// code page 1200 (UTF-16). Keys and values arrive as UTF-8.
std::vector<uint8_t> BuildVersionInfo(const std::vector<std::pair<std::string, std::string>>& strings,
                                      uint16_t language) {
  std::optional<std::array<uint16_t, 4>> fileVersion, productVersion;
  std::vector<std::vector<uint8_t>> entries;
  for (const auto& [key, value] : strings) {
    if (key.empty()) throw Exception("a version information key is empty");
    const std::u16string key16 = Utf16(key, "the version information key \"" + key + "\"");
    for (char16_t c : key16) {
      if (c < 0x20) throw Exception("the version information key \"" + key + "\" holds a control character");
    }
    const std::u16string value16 = Utf16(value, "the value of " + key);
    if (value16.find(u'\0') != std::u16string::npos) throw Exception("the value of " + key + " holds a zero character");
    // The value's length field is 16 bits and counts the terminator too, so 0xFFFE characters is
    // the most it holds.
    if (value16.size() >= 0xFFFF) throw Exception("the value of " + key + " is too long");
    // Version numbers are parsed from the same strings, so a malformed FileVersion or
    // ProductVersion is refused even though the text alone could be stored.
    if (key == "FileVersion") fileVersion = ParseVersionNumber(value);
    if (key == "ProductVersion") productVersion = ParseVersionNumber(value);
    std::vector<uint8_t> text;
    AppendText(text, value16);
    Append16(text, 0);
    entries.push_back(Block(key16, true, text, static_cast<uint16_t>(value16.size() + 1), {}));
  }
  // Each version stands in for the other when only one is given; with neither, both fixed versions
  // are 0.0.0.0.
  if (!fileVersion) fileVersion = productVersion;
  if (!productVersion) productVersion = fileVersion;
  const std::array<uint16_t, 4> fv = fileVersion.value_or(std::array<uint16_t, 4>{});
  const std::array<uint16_t, 4> pv = productVersion.value_or(std::array<uint16_t, 4>{});
  constexpr uint16_t kUnicode = 1200;

  std::vector<uint8_t> fixed;
  Append32(fixed, 0xFEEF04BD);  // signature
  Append32(fixed, 0x00010000);  // structure version 1.0
  Append32(fixed, uint32_t{fv[0]} << 16 | fv[1]);
  Append32(fixed, uint32_t{fv[2]} << 16 | fv[3]);
  Append32(fixed, uint32_t{pv[0]} << 16 | pv[1]);
  Append32(fixed, uint32_t{pv[2]} << 16 | pv[3]);
  Append32(fixed, 0x3F);        // flags mask
  Append32(fixed, 0);           // flags: a release build
  Append32(fixed, 0x00040004);  // VOS_NT_WINDOWS32
  Append32(fixed, 1);           // VFT_APP
  Append32(fixed, 0);           // subtype
  Append32(fixed, 0);           // date, high and low
  Append32(fixed, 0);

  // The table key is language and code page as eight hex digits: language 0x0409 with 1200
  // (0x04B0) gives "040904B0". The key is ASCII, so its bytes widen to UTF-16 one for one.
  const std::string tableKey = Hex(language, 4) + Hex(kUnicode, 4);
  const std::vector<uint8_t> table = Block(std::u16string(tableKey.begin(), tableKey.end()), true, {}, 0, entries);
  std::vector<uint8_t> translation;
  Append16(translation, language);
  Append16(translation, kUnicode);
  // Translation holds one 16-bit language and code page pair, 4 bytes of binary value.
  const std::vector<uint8_t> var = Block(u"Translation", false, translation, 4, {});
  return Block(u"VS_VERSION_INFO", false, fixed, static_cast<uint16_t>(fixed.size()),
               {Block(u"StringFileInfo", true, {}, 0, {table}), Block(u"VarFileInfo", true, {}, 0, {var})});
}

// Returns nullopt unless the root block is VS_VERSION_INFO. The fixed versions are read only when
// the value holds 52 bytes that start with the signature.
std::optional<TVersionInfo> ParseVersionInfo(const std::vector<uint8_t>& data) {
  const auto root = ParseBlock(data, 0, data.size());
  if (!root || root->Key != u"VS_VERSION_INFO") return std::nullopt;
  TVersionInfo info;
  if (root->ValueLength >= 52 && root->Value + 52 <= root->End && LoadLE32(&data[root->Value]) == 0xFEEF04BD) {
    const uint8_t* f = &data[root->Value];
    const auto split = [](uint32_t ms, uint32_t ls) {
      return std::array<uint16_t, 4>{static_cast<uint16_t>(ms >> 16), static_cast<uint16_t>(ms),
                                     static_cast<uint16_t>(ls >> 16), static_cast<uint16_t>(ls)};
    };
    info.FileVersion = split(LoadLE32(f + 8), LoadLE32(f + 12));
    info.ProductVersion = split(LoadLE32(f + 16), LoadLE32(f + 20));
  }
  // Strings come only from the first table of the first StringFileInfo; any later groups and
  // tables are ignored.
  for (const TBlock& group : Children(data, *root)) {
    if (group.Key != u"StringFileInfo") continue;
    const auto tables = Children(data, group);
    if (tables.empty()) continue;
    const TBlock& table = tables[0];
    const std::string key = Utf8(table.Key);
    // Language and code page are taken only from an eight-character key. strtoul stops at the
    // first character that is not hex, so a malformed key yields partial numbers, not an error.
    if (key.size() == 8) {
      info.Language = static_cast<uint16_t>(std::strtoul(key.substr(0, 4).c_str(), nullptr, 16));
      info.CodePage = static_cast<uint16_t>(std::strtoul(key.substr(4).c_str(), nullptr, 16));
    }
    for (const TBlock& s : Children(data, table)) {
      std::u16string value;
      // A value is read up to its zero or the block's end, whichever comes first, whatever the
      // declared value length says.
      for (size_t p = s.Value; p + 2 <= s.End; p += 2) {
        const uint16_t c = LoadLE16(&data[p]);
        if (c == 0) break;
        value += static_cast<char16_t>(c);
      }
      info.Strings.emplace_back(Utf8(s.Key), Utf8(value));
    }
    break;
  }
  return info;
}

bool IsExecutionLevel(const std::string& level) {
  // The level must match one of the three names in kLevels exactly, case included.
  return std::find(std::begin(kLevels), std::end(kLevels), level) != std::end(kLevels);
}

// The manifest's bytes are searched as they stand, so the level is found in ASCII-compatible
// encodings such as UTF-8. Returns nullopt when no level attribute is found.
std::optional<std::string> ManifestExecutionLevel(const std::vector<uint8_t>& manifest) {
  const std::string text(manifest.begin(), manifest.end());
  const auto value = LevelValue(text);
  if (!value) return std::nullopt;
  return text.substr(value->first, value->second - value->first);
}

// Only the text between the quotes is replaced; every other byte of the manifest is kept. Throws
// when LevelValue finds no level attribute.
std::vector<uint8_t> WithExecutionLevel(const std::vector<uint8_t>& manifest, const std::string& level) {
  std::string text(manifest.begin(), manifest.end());
  const auto value = LevelValue(text);
  if (!value) throw Exception("the launcher's manifest has no requestedExecutionLevel whose level could be set");
  text.replace(value->first, value->second - value->first, level);
  return {text.begin(), text.end()};
}

// Lays out, at offsets relative to the section, the root type table, a name table per type, a
// language table per name, the strings, the 16-byte data entries and the data; data addresses are
// rva plus offset. Example: one resource with id type and id name and 10 bytes puts tables at 0,
// 24 and 48, the data entry at 72 and the data at 88, 98 bytes in all.
std::vector<uint8_t> BuildResourceSection(const TResourceTree& tree, uint32_t rva) {
  struct TNameNode {
    TResourceName Name;
    std::vector<size_t> Languages;  // indices into the tree
  };
  struct TTypeNode {
    TResourceName Type;
    std::vector<TNameNode> Names;
  };
  // Sorting indices leaves tree untouched. The grouping below needs equal types and names next to
  // each other, and the directory's tables are written in sorted order.
  std::vector<size_t> order(tree.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::tie(tree[a].Type, tree[a].Name, tree[a].Language) < std::tie(tree[b].Type, tree[b].Name, tree[b].Language);
  });
  std::vector<TTypeNode> types;
  for (size_t i : order) {
    const TResource& r = tree[i];
    // Consecutive resources of an equal type share one type node, and those of an equal name one
    // name node.
    if (types.empty() || !(types.back().Type == r.Type)) types.push_back({r.Type, {}});
    auto& names = types.back().Names;
    if (names.empty() || !(names.back().Name == r.Name)) names.push_back({r.Name, {}});
    names.back().Languages.push_back(i);
  }

  // Layout: the three levels of tables, the names, the data entries, the data.
  size_t at = 16 + 8 * types.size();
  std::vector<size_t> nameTables, languageTables;
  for (const auto& t : types) {
    nameTables.push_back(at);
    at += 16 + 8 * t.Names.size();
  }
  for (const auto& t : types) {
    for (const auto& n : t.Names) {
      languageTables.push_back(at);
      at += 16 + 8 * n.Languages.size();
    }
  }
  // Strings are shared by exact text, so a type and a name with the same text get one copy; each
  // string is stored as a 16-bit length followed by its code units.
  std::map<std::u16string, size_t> strings;
  for (const auto& t : types) {
    // A one-item loop over the type, written like the name loop below it.
    for (const TResourceName* name : {&t.Type}) {
      if (name->IsText() && strings.emplace(name->Text.Str(), at).second) at += 2 + 2 * name->Text.Str().size();
    }
    for (const auto& n : t.Names) {
      if (n.Name.IsText() && strings.emplace(n.Name.Text.Str(), at).second) at += 2 + 2 * n.Name.Text.Str().size();
    }
  }
  // The data entries start on a 4-byte boundary after the strings, which may end at any even
  // offset.
  at = AlignUp(at, 4);
  std::vector<size_t> entryAt(tree.size()), dataAt(tree.size());
  for (size_t i : order) {
    entryAt[i] = at;
    at += 16;
  }
  for (size_t i : order) {
    // Each resource's data starts on an 8-byte boundary within the section.
    at = AlignUp(at, 8);
    dataAt[i] = at;
    at += tree[i].Data.size();
  }
  // Every data address written below is rva plus an offset and must fit in 32 bits.
  if (uint64_t{rva} + at > 0xFFFFFFFFu) throw Exception("the resources are too large for the image");

  std::vector<uint8_t> out(at, 0);
  // Writes only the two entry counts; the table's other fields keep the zeros out was filled with.
  const auto table = [&](size_t offset, size_t named, size_t ids) {
    StoreLE16(&out[offset + 12], static_cast<uint16_t>(named));
    StoreLE16(&out[offset + 14], static_cast<uint16_t>(ids));
  };
  const auto entry = [&](size_t offset, const TResourceName& name, uint32_t target) {
    // A text name is written as bit 31 plus its string's offset; strings.at finds it, since every
    // text type and name was added above.
    StoreLE32(&out[offset], name.IsText() ? 0x80000000u | static_cast<uint32_t>(strings.at(name.Text.Str())) : name.Id);
    StoreLE32(&out[offset + 4], target);
  };
  const auto counts = [](const auto& list, const auto& nameOf) {
    size_t named = 0;
    for (const auto& item : list) named += nameOf(item).IsText() ? 1 : 0;
    return std::make_pair(named, list.size() - named);
  };
  // Within each sorted table, text names come before ids, which matches the named-then-id counts
  // the table header states.
  const auto [namedTypes, idTypes] = counts(types, [](const TTypeNode& t) -> const TResourceName& { return t.Type; });
  table(0, namedTypes, idTypes);
  size_t languageIndex = 0;
  for (size_t t = 0; t < types.size(); ++t) {
    entry(16 + 8 * t, types[t].Type, 0x80000000u | static_cast<uint32_t>(nameTables[t]));
    const auto& names = types[t].Names;
    const auto [namedNames, idNames] = counts(names, [](const TNameNode& n) -> const TResourceName& { return n.Name; });
    table(nameTables[t], namedNames, idNames);
    // languageIndex walks languageTables in the same type-then-name order they were laid out in.
    for (size_t n = 0; n < names.size(); ++n, ++languageIndex) {
      const size_t languageTable = languageTables[languageIndex];
      entry(nameTables[t] + 16 + 8 * n, names[n].Name, 0x80000000u | static_cast<uint32_t>(languageTable));
      table(languageTable, 0, names[n].Languages.size());
      for (size_t l = 0; l < names[n].Languages.size(); ++l) {
        const size_t i = names[n].Languages[l];
        // Languages are id entries with bit 31 clear, pointing straight at the data entry.
        entry(languageTable + 16 + 8 * l, TResourceName{tree[i].Language, {}}, static_cast<uint32_t>(entryAt[i]));
      }
    }
  }
  for (const auto& [text, offset] : strings) {
    StoreLE16(&out[offset], static_cast<uint16_t>(text.size()));
    for (size_t k = 0; k < text.size(); ++k) StoreLE16(&out[offset + 2 + 2 * k], static_cast<uint16_t>(text[k]));
  }
  for (size_t i = 0; i < tree.size(); ++i) {
    // A data entry holds the address, the size and the code page, followed by a reserved field
    // left 0.
    StoreLE32(&out[entryAt[i]], rva + static_cast<uint32_t>(dataAt[i]));
    StoreLE32(&out[entryAt[i] + 4], static_cast<uint32_t>(tree[i].Data.size()));
    StoreLE32(&out[entryAt[i] + 8], tree[i].CodePage);
    if (!tree[i].Data.empty()) std::memcpy(&out[dataAt[i]], tree[i].Data.data(), tree[i].Data.size());
  }
  return out;
}

// Adapts a stream to TReadAt for ReadResourceTree. Each read seeks, then loops because Read may
// return fewer bytes than asked, taking pieces below 1 GiB to fit its int32 count; a return of 0
// or less fails the read.
std::optional<TResourceTree> ReadResources(TStream& file) {
  const int64_t size = file.Size();
  return ReadResourceTree([&file, size](uint64_t offset, void* buffer, size_t count) {
    if (offset > static_cast<uint64_t>(size) || count > static_cast<uint64_t>(size) - offset) return false;
    file.SetPosition(static_cast<int64_t>(offset));
    for (size_t done = 0; done < count;) {
      const auto n = file.Read(static_cast<uint8_t*>(buffer) + done,
                               static_cast<int32_t>(std::min<size_t>(count - done, 1u << 30)));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }, static_cast<uint64_t>(size));
}

// Returns a sorted copy of the tree with the options applied. Each given option replaces every
// resource of its types, whatever their name or language, and the new resources carry
// options.VersionLanguage.
TResourceTree ApplyResourceOptions(TResourceTree tree, const TResourceOptions& options) {
  const uint16_t language = options.VersionLanguage;
  const auto drop = [&tree](uint16_t type) {
    std::erase_if(tree, [type](const TResource& r) { return !r.Type.IsText() && r.Type.Id == type; });
  };
  if (options.Icon) {
    // Parsed before anything is dropped, so a bad icon file throws before the tree is changed.
    const std::vector<TIconImage> images = ParseIconFile(*options.Icon);
    drop(kResourceIcon);
    drop(kResourceGroupIcon);
    std::vector<uint8_t> group;
    // The group header: reserved 0, type 1 for icons, then the image count.
    Append16(group, 0);
    Append16(group, 1);
    Append16(group, static_cast<uint16_t>(images.size()));
    for (size_t i = 0; i < images.size(); ++i) {
      const TIconImage& image = images[i];
      // Each 14-byte group entry holds width, height, colour count, a reserved byte, planes, bit
      // count, byte size and the id of the icon resource with the image. Ids run from 1 to n in
      // the file's order.
      group.insert(group.end(), {image.Width, image.Height, image.Colors, 0});
      Append16(group, image.Planes);
      Append16(group, image.BitCount);
      Append32(group, static_cast<uint32_t>(image.Data.size()));
      Append16(group, static_cast<uint16_t>(i + 1));
      tree.push_back({{kResourceIcon, {}}, {static_cast<uint16_t>(i + 1), {}}, language, 0, image.Data});
    }
    tree.push_back({{kResourceGroupIcon, {}}, {1, {}}, language, 0, group});
  }
  if (!options.VersionStrings.empty()) {
    // Built before dropping, as with the icon, so invalid strings leave the tree as it was.
    std::vector<uint8_t> version = BuildVersionInfo(options.VersionStrings, language);
    drop(kResourceVersion);
    tree.push_back({{kResourceVersion, {}}, {1, {}}, language, 0, std::move(version)});
  }
  if (!options.ExecutionLevel.empty()) {
    bool found = false;
    // Every manifest, whatever its name or language, gets the level; one that lacks the attribute
    // ends the whole call with an exception.
    for (TResource& r : tree) {
      if (r.Type.IsText() || r.Type.Id != kResourceManifest) continue;
      r.Data = WithExecutionLevel(r.Data, options.ExecutionLevel);
      found = true;
    }
    // With no manifest present, the default one is added under name 1.
    if (!found) {
      const std::string text(kDefaultManifest);
      tree.push_back({{kResourceManifest, {}}, {1, {}}, language, 0,
                      WithExecutionLevel({text.begin(), text.end()}, options.ExecutionLevel)});
    }
  }
  // Sorting gives callers the same canonical order that ReadResourceTree returns.
  std::stable_sort(tree.begin(), tree.end(), [](const TResource& a, const TResource& b) {
    return std::tie(a.Type, a.Name, a.Language) < std::tie(b.Type, b.Name, b.Language);
  });
  return tree;
}

// Replaces the resources of a PE image held in memory, moving or appending sections as needed, and
// clears its checksum. It refuses images that are signed, have no resource directory slot or no
// sections, or have bytes behind or missing from their last section.
void RewriteResources(std::vector<uint8_t>& image, const TResourceOptions& options) {
  // read refers to image and is used only before image is resized below.
  const TReadAt read = MemoryReader(image);
  const auto headers = ParseHeaders(read, image.size());
  if (!headers) {
    throw Exception("not a Windows program (PE image): an icon, version information and an execution level apply "
                    "to Windows setups only");
  }
  const TPeHeaders& h = *headers;
  if (Directory(read, h, kCertificateDirectory).second != 0) {
    throw Exception("the launcher is signed: its resources cannot be rewritten; sign the setup afterwards");
  }
  if (h.DirectoryCount <= kResourceDirectory) throw Exception("the launcher's headers have no resource directory entry");
  if (h.Sections.empty()) throw Exception("the launcher has no sections");
  // dataEnd is the end of the headers or of the furthest section data, whichever is later; the
  // image must end exactly there.
  uint64_t dataEnd = h.SizeOfHeaders;
  for (const TSection& s : h.Sections) {
    if (s.SizeOfRawData > 0) dataEnd = std::max(dataEnd, uint64_t{s.PointerToRawData} + s.SizeOfRawData);
  }
  if (image.size() > dataEnd) {
    throw Exception(std::to_string(image.size() - dataEnd) +
                    " bytes follow the launcher's last section (symbols or other data): its resources cannot be "
                    "rewritten; use a stripped launcher");
  }
  if (dataEnd > image.size()) throw Exception("the launcher's last section is cut off by the end of the file");

  // An image without resources starts from an empty tree.
  TResourceTree tree = ReadResourceTree(read, image.size()).value_or(TResourceTree{});
  tree = ApplyResourceOptions(std::move(tree), options);

  // Windows finds the resources through the directory entry, but other
  // tools and scanners read the section named .rsrc: both must find the new
  // tree. It takes the place of the launcher's resource section (or, where
  // there is none, the place before the relocations), and the relocation
  // section behind it moves on: nothing points into it but its directory
  // entry, and its blocks name pages below. Where anything else lies behind
  // that place, the new section is added behind the last one instead, and
  // the old one is blanked.
  const size_t count = h.Sections.size();
  // A section's extent in memory; a VirtualSize of 0 falls back to the raw size.
  const auto sectionEnd = [](const TSection& s) {
    return uint64_t{s.VirtualAddress} + (s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData);
  };
  const auto [oldRva, oldSize] = Directory(read, h, kResourceDirectory);
  const auto [relocRva, relocSize] = Directory(read, h, kBaseRelocationDirectory);
  std::optional<size_t> old;
  for (size_t i = 0; i < count; ++i) {
    // The old resource section is the one that starts at the directory's address and has raw data;
    // if several match, the last one counts.
    if (oldRva != 0 && oldSize != 0 && h.Sections[i].VirtualAddress == oldRva && h.Sections[i].SizeOfRawData > 0) {
      old = i;
    }
  }
  // Whether the last section is the relocation section and has raw data.
  const bool relocLast = relocSize != 0 && h.Sections.back().VirtualAddress == relocRva &&
                         h.Sections.back().SizeOfRawData > 0;
  size_t place = count;  // the new section's index
  // The new section takes the old one's slot when that is last, or second to last just ahead of a
  // last relocation section. Without an old one, it takes the slot of a last relocation section.
  // Otherwise place stays count, which means appending.
  if (old && (*old == count - 1 || (*old == count - 2 && relocLast))) place = *old;
  if (!old && relocLast) place = count - 1;
  if (place < count) {
    const TSection& at = h.Sections[place];
    // Sections before the place do not move, and the entry point, at offset 16 of the optional
    // header, must lie among them.
    bool fits = LoadLE32(&image[h.Optional + 16]) < at.VirtualAddress;  // the entry point
    // Every earlier section must end, in memory and in the file, before the place starts, so the
    // new section can grow freely behind them.
    for (size_t i = 0; i < place; ++i) {
      fits = fits && sectionEnd(h.Sections[i]) <= at.VirtualAddress &&
             (h.Sections[i].SizeOfRawData == 0 ||
              uint64_t{h.Sections[i].PointerToRawData} + h.Sections[i].SizeOfRawData <= at.PointerToRawData);
    }
    // A relocation section that follows must lie wholly behind the place, so it can be moved on
    // after the new section.
    if (place + 1 < count) {
      const TSection& reloc = h.Sections.back();
      fits = fits && reloc.VirtualAddress >= sectionEnd(at) &&
             reloc.PointerToRawData >= uint64_t{at.PointerToRawData} + at.SizeOfRawData;
    }
    // Any other directory pointing at or past the place would point into bytes that move; the
    // resource, certificate and relocation entries are handled separately.
    for (uint32_t d = 0; d < h.DirectoryCount; ++d) {
      if (d == kResourceDirectory || d == kCertificateDirectory || d == kBaseRelocationDirectory) continue;
      const auto [rva, size] = Directory(read, h, d);
      fits = fits && (size == 0 || rva < at.VirtualAddress);
    }
    // A relocation block at or above the place would fix pages that move; in that case, and
    // whenever anything fails to fit, the section is appended instead.
    if (!fits || (relocSize != 0 && !RelocationsBelow(read, h, at.VirtualAddress))) place = count;
  }
  const bool replace = old && place == *old;
  // A new header is added both when appending and when taking the relocation section's slot,
  // because that section then moves one slot on.
  const bool added = !replace;
  if (added) {
    // The new section header goes behind the last one, in the room the
    // headers leave before the first section's data; that room must be unused.
    const uint64_t newHeader = h.SectionTable + uint64_t{kSectionHeaderSize} * count;
    uint64_t firstData = h.SizeOfHeaders;
    for (const TSection& s : h.Sections) {
      if (s.SizeOfRawData > 0) firstData = std::min<uint64_t>(firstData, s.PointerToRawData);
    }
    const bool room = newHeader + kSectionHeaderSize <= firstData && newHeader + kSectionHeaderSize <= image.size() &&
                      std::all_of(image.begin() + static_cast<long>(newHeader),
                                  image.begin() + static_cast<long>(newHeader + kSectionHeaderSize),
                                  [](uint8_t b) { return b == 0; });
    if (!room) throw Exception("the launcher's headers have no room for another section header");
    if (count >= 95) throw Exception("the launcher has too many sections to add one");
  }

  // The sections behind the place, with their headers: they move on.
  struct TMoved {
    std::vector<uint8_t> Header, Data;
  };
  std::vector<TMoved> moved;
  // When replacing, the section at the place is the old resource section and is dropped; otherwise
  // it moves on too.
  for (size_t i = place + (replace ? 1 : 0); i < count; ++i) {
    const uint8_t* header = &image[h.SectionTable + kSectionHeaderSize * i];
    const TSection& s = h.Sections[i];
    moved.push_back({{header, header + kSectionHeaderSize},
                     {image.begin() + s.PointerToRawData, image.begin() + s.PointerToRawData + s.SizeOfRawData}});
  }
  uint64_t rva = 0, rawAt = 0;
  // In place, the new section reuses the address and file offset of the section it displaces.
  // Appended, it goes behind the image's furthest section in memory and behind the file's end,
  // both aligned.
  if (place < count) {
    rva = h.Sections[place].VirtualAddress;
    rawAt = h.Sections[place].PointerToRawData;
  } else {
    uint64_t imageEnd = 0;
    for (const TSection& s : h.Sections) imageEnd = std::max(imageEnd, sectionEnd(s));
    rva = AlignUp(imageEnd, h.SectionAlignment);
    rawAt = AlignUp(image.size(), h.FileAlignment);
  }
  if (rva > 0x7FFFFFFF) throw Exception("the launcher's image is too large");
  const std::vector<uint8_t> section = BuildResourceSection(tree, static_cast<uint32_t>(rva));
  const uint64_t rawSize = AlignUp(section.size(), h.FileAlignment);
  // Cutting the image to rawAt removes the section at the place and every section behind it, which
  // moved still holds; when appending, this only pads up to the alignment.
  image.resize(rawAt, 0);
  image.insert(image.end(), section.begin(), section.end());
  image.resize(rawAt + rawSize, 0);

  // The slot at the place: the old resource header when replacing; otherwise the slot behind the
  // table, or the relocation section's slot, cleared and given the data flags.
  uint8_t* s = &image[h.SectionTable + kSectionHeaderSize * place];
  if (!replace) {
    std::memset(s, 0, kSectionHeaderSize);
    StoreLE32(s + 36, 0x40000040);  // initialised data, readable
  }
  std::memcpy(s, ".rsrc\0\0\0", 8);
  // VirtualSize is the exact size; SizeOfRawData is the size padded to FileAlignment.
  StoreLE32(s + 8, static_cast<uint32_t>(section.size()));
  StoreLE32(s + 12, static_cast<uint32_t>(rva));
  StoreLE32(s + 16, static_cast<uint32_t>(rawSize));
  StoreLE32(s + 20, static_cast<uint32_t>(rawAt));
  // end tracks where the last placed section ends in memory. Each moved section starts at the next
  // SectionAlignment boundary behind it, and its data goes to the file's current end.
  uint64_t end = rva + section.size();
  for (size_t k = 0; k < moved.size(); ++k) {
    uint8_t* header = &image[h.SectionTable + kSectionHeaderSize * (place + 1 + k)];
    std::memcpy(header, moved[k].Header.data(), kSectionHeaderSize);
    const uint64_t address = AlignUp(end, h.SectionAlignment);
    const uint32_t from = LoadLE32(header + 12);
    // The relocation directory follows its section to the new address, and its size stays as it
    // was.
    if (from == relocRva) StoreLE32(&image[h.DirectoryAt(kBaseRelocationDirectory)], static_cast<uint32_t>(address));
    StoreLE32(header + 12, static_cast<uint32_t>(address));
    StoreLE32(header + 20, static_cast<uint32_t>(image.size()));
    const uint32_t size = LoadLE32(header + 8);
    // A moved section with VirtualSize 0 extends as far as its raw data.
    end = address + (size != 0 ? size : moved[k].Data.size());
    image.insert(image.end(), moved[k].Data.begin(), moved[k].Data.end());  // header is stale from here
  }
  if (old && !replace) {
    // Left behind: its bytes and its name go, so that no tool reads a stale
    // tree from it.
    const TSection& stale = h.Sections[*old];
    // Only an old section left in its slot while the new one went elsewhere is blanked here; a
    // replaced section was already overwritten.
    std::fill_n(image.begin() + stale.PointerToRawData, stale.SizeOfRawData, 0);
    std::memset(&image[h.SectionTable + kSectionHeaderSize * *old], 0, 8);
  }
  // NumberOfSections grows by one only when a header was added.
  StoreLE16(&image[h.NumberOfSectionsAt()], static_cast<uint16_t>(count + (added ? 1 : 0)));
  uint8_t* optional = &image[h.Optional];
  const uint32_t oldRaw = replace ? h.Sections[*old].SizeOfRawData : 0;
  // SizeOfInitializedData, at offset 8 of the optional header, loses the replaced section's raw
  // size and gains the new one's.
  StoreLE32(optional + 8, LoadLE32(optional + 8) - oldRaw + static_cast<uint32_t>(rawSize));  // SizeOfInitializedData
  uint64_t imageEnd = end;
  for (size_t i = 0; i < place; ++i) imageEnd = std::max(imageEnd, sectionEnd(h.Sections[i]));
  // SizeOfImage, at offset 56, is the furthest end among the unmoved and placed sections, aligned
  // to SectionAlignment.
  StoreLE32(optional + 56, static_cast<uint32_t>(AlignUp(imageEnd, h.SectionAlignment)));  // SizeOfImage
  // The resource directory entry now names the new section's address and exact size.
  StoreLE32(&image[h.DirectoryAt(kResourceDirectory)], static_cast<uint32_t>(rva));
  StoreLE32(&image[h.DirectoryAt(kResourceDirectory) + 4], static_cast<uint32_t>(section.size()));
  // The checksum covers the whole file: the caller sets it once the payload
  // is appended. Until then it is 0, never a stale value.
  StoreLE32(&image[h.ChecksumAt()], 0);
}

// Sums 16-bit little-endian words over all bytes passed in, across calls, as one stream. length_
// counts the bytes seen, and the four bytes starting at skip_ count as zero so the checksum field
// leaves itself out. pending_ holds the low byte of a word split between calls, or -1 when there
// is none.
void TPeChecksum::Add(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i, ++length_) {
    const uint8_t byte = length_ >= skip_ && length_ < skip_ + 4 ? 0 : data[i];
    if ((length_ & 1) == 0) {
      pending_ = byte;
    } else {
      sum_ += static_cast<uint64_t>(pending_) | uint64_t{byte} << 8;
      pending_ = -1;
    }
  }
}

uint32_t TPeChecksum::Finish() const {
  // A final odd byte counts as a word on its own. Carries above 16 bits fold back in until none
  // remain (0x12345 becomes 0x2345 + 1 = 0x2346), and the file's byte length is added last.
  uint64_t sum = sum_ + (pending_ >= 0 ? static_cast<uint64_t>(pending_) : 0);
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + length_);
}

// The file offset of the optional header's CheckSum field, or nullopt when the image's headers do
// not parse.
std::optional<uint64_t> PeChecksumOffset(const std::vector<uint8_t>& image) {
  const auto h = ParseHeaders(MemoryReader(image), image.size());
  if (!h) return std::nullopt;
  return h->ChecksumAt();
}

std::string VersionNumberText(const std::array<uint16_t, 4>& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

}  // namespace qx::qxarc
