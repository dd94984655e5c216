// Helpers shared by the fuzz targets: reading option bytes off the front of
// an input, a scratch directory per process, byte sums and a destination
// stream with a size cap.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/stream.h"

namespace qx::fuzz {

using Bytes = std::vector<uint8_t>;

// Takes option bytes from the front of the input; missing bytes read as 0.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
  }
  Bytes Rest() { return pos_ < size_ ? Bytes(data_ + pos_, data_ + size_) : Bytes(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

inline uint32_t ByteSum(const Bytes& data) {
  uint32_t sum = 0;
  for (uint8_t b : data) sum += b;
  return sum;
}

// A directory of this process's own, removed at exit.
inline const std::filesystem::path& ScratchRoot() {
  static const std::filesystem::path root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::filesystem::path dir = base / ("qxfuzz-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchRoot(), ec);
    });
    return dir;
  }();
  return root;
}

inline void WriteFile(const std::filesystem::path& path, const Bytes& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
  std::fclose(f);
}

inline Bytes ReadFile(const std::filesystem::path& path) {
  Bytes data;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return data;
  uint8_t buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + n);
  std::fclose(f);
  return data;
}

// A memory stream that takes at most Cap bytes in all; a write beyond it is
// refused (the write-all then raises "Stream write error", as on a full
// disk). Keeps runs short when a damaged header asks for gigabytes.
class CappedStream : public TMemoryStream {
 public:
  explicit CappedStream(int64_t cap) : cap_(cap) {}
  int32_t Write(const void* buffer, int32_t count) override {
    if (Position() + count > cap_) return 0;
    return TMemoryStream::Write(buffer, count);
  }

 private:
  int64_t cap_;
};

// Ends the run as a finding with a message libFuzzer keeps beside the input.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n", what.c_str());
  std::abort();
}

}  // namespace qx::fuzz
