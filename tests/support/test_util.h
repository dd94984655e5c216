// Helpers shared by the tests: scratch directories, files, hand-built
// archives and setups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_format.h"

namespace qx::test {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& text);
Bytes ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const Bytes& data);

// A fresh directory removed with everything in it when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag = "qxtest");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

uint32_t ByteSum(const Bytes& data);

// One member as it lies in the archive; sizes and checksum are taken from
// Body and Expanded unless overridden.
struct RawMember {
  RawMember(std::string name, Bytes body) : Name(std::move(name)), Body(std::move(body)) {}

  std::string Name;
  Bytes Body;              // the bytes stored as the body
  uint8_t Method = kMethodStored;
  std::optional<int32_t> ExpandedSize;    // default: Body's size
  std::optional<uint32_t> Checksum;       // default: byte sum of Body
  int32_t LockFlag = 0;
  std::optional<int32_t> CompressedSize;  // default: Body's size
  std::optional<int16_t> NameLength;      // default: Name's size
};

// Builds an archive: header with CompressID and TotalSize (-1: the sum of the
// members' ExpandedSize), then the members.
Bytes BuildArchive(const std::vector<RawMember>& members, const std::string& compressID = "NON",
                   int64_t totalSize = -1);

// Turns a built Setup into a setup: copy, append one block (u32 size +
// archive) per archive, patch the slot behind the marker with the stub's
// size.
// A member that claims a million bytes and has no body: LH5, CompressedSize
// 0, checksum 0, TotalSize 1000000 (51 bytes with the name "z.txt"). A
// decoder that reads zeros past the body's end expands it to a million
// zeros, whose byte sum is the checksum.
Bytes EmptyBodyLh5Archive(const std::string& memberName = "z.txt");

void MakeSetup(const std::filesystem::path& stub, const std::filesystem::path& out, const std::vector<Bytes>& archives);

// Runs a shell command; returns its exit status (or -1).
int RunCommand(const std::string& command);

std::string ShellQuote(const std::string& text);

}  // namespace qx::test
