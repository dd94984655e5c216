/*
 * Gives tests file helpers, a scratch directory that removes itself, and builders for archive
 * bytes and whole setup executables. BuildArchive writes an archive header and then, for each
 * member, its encoded header, its name and its body. A RawMember's unset optional fields fall back
 * to values taken from its body, so a test sets only the field it wants wrong. MakeSetup appends
 * such archives to a stub image after patching the stub's own size into it.
 */
#include "support/test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace qx::test {

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened throws and names the path. An empty file gives empty Bytes.
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Checked after the write, so a failed open and a failed write both throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

ScratchDir::ScratchDir(const std::string& tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place and creates the directory, so the pattern string becomes
  // the path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Errors are ignored so that the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

uint32_t ByteSum(const Bytes& data) {
  uint32_t sum = 0;
  // The sum wraps modulo 2^32.
  for (uint8_t b : data) sum += b;
  return sum;
}

Bytes BuildArchive(const std::vector<RawMember>& members, const std::string& compressID, int64_t totalSize) {
  int64_t total = 0;
  // Adds up each member's declared expanded size, or its body length where none is set. This total
  // becomes TotalSize unless totalSize is 0 or more.
  for (const auto& m : members) total += m.ExpandedSize.value_or(static_cast<int32_t>(m.Body.size()));
  TArchiveHeader header;
  std::memcpy(header.Signature.data(), kArchiveSignature, 5);
  // At most three bytes are copied, so a longer id is cut.
  std::memcpy(header.CompressID.data(), compressID.data(), std::min<size_t>(3, compressID.size()));
  header.TotalSize = static_cast<int32_t>(totalSize >= 0 ? totalSize : total);
  header.ArchiveType = caMulti;
  const auto hb = header.Encode();
  Bytes out(hb.begin(), hb.end());
  for (const auto& m : members) {
    TMemberHeader mh;
    mh.NameLength = m.NameLength.value_or(static_cast<int16_t>(m.Name.size()));
    // A fixed date and fixed attributes make the bytes the same on every run.
    mh.FileDate = 0x5A210000;
    mh.Attributes = 0x20;
    mh.ExpandedSize = m.ExpandedSize.value_or(static_cast<int32_t>(m.Body.size()));
    mh.CompressedSize = m.CompressedSize.value_or(static_cast<int32_t>(m.Body.size()));
    mh.Method = m.Method;
    // By default the checksum is the byte sum of the body as stored.
    mh.Checksum = static_cast<int32_t>(m.Checksum.value_or(ByteSum(m.Body)));
    mh.LockFlag = m.LockFlag;
    const auto mb = mh.Encode();
    out.insert(out.end(), mb.begin(), mb.end());
    out.insert(out.end(), m.Name.begin(), m.Name.end());
    out.insert(out.end(), m.Body.begin(), m.Body.end());
  }
  return out;
}

Bytes EmptyBodyLh5Archive(const std::string& memberName) {
  RawMember member(memberName, {});
  member.Method = kMethodLh5;
  // The member declares a million LH5 bytes but has an empty body.
  member.ExpandedSize = 1000000;
  member.Checksum = 0;
  return BuildArchive({member}, "LH5", 1000000);
}

void MakeSetup(const std::filesystem::path& stub, const std::filesystem::path& out, const std::vector<Bytes>& archives) {
  Bytes image = ReadFileBytes(stub);
  // An offset whose low byte is 'X' would read as an unpatched slot: pad.
  if ((image.size() & 0xFF) == 'X') image.push_back(0);
  const uint32_t stubSize = static_cast<uint32_t>(image.size());
  const char marker[] = {'Q', 'X', 'I', '_', 'S', 'I', 'Z', 'E'};
  auto it = std::search(image.begin(), image.end(), std::begin(marker), std::end(marker));
  if (it == image.end()) throw std::runtime_error("stub has no marker");
  // The stub size goes little-endian into the four bytes after the 8-byte marker. It is taken
  // after padding and before any archive is appended, so it is the offset of the first archive's
  // length prefix.
  StoreLE32(&*(it + 8), stubSize);
  for (const auto& archive : archives) {
    uint8_t size[4];
    // Each archive is preceded by its length as a 32-bit little-endian value.
    StoreLE32(size, static_cast<uint32_t>(archive.size()));
    image.insert(image.end(), size, size + 4);
    image.insert(image.end(), archive.begin(), archive.end());
  }
  WriteFileBytes(out, image);
  // Adds owner read, write and execute so the setup can be run.
  std::filesystem::permissions(out, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
}

int RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  // Returns -1 if the shell could not be run or the child did not exit normally, as when killed by
  // a signal. Otherwise it returns the exit code.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    // A quote closes the quoting, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
    if (c == '\'') quoted += "'\\''"; else quoted += c;
  }
  return quoted + "'";
}

}  // namespace qx::test
