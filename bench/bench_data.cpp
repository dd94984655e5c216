/*
 * Produces the benchmark's input bytes and small helpers around them. LoadSamples reads every
 * regular file of a corpus directory except MANIFEST, in name order. Only when that yields nothing
 * does it fall back to four generated samples of 2 MiB each. Each generator seeds its own Lcg with
 * a fixed value, so the same size always yields the same bytes. MakeRleBody and Concatenated
 * derive further inputs from loaded samples, and ReadFile, WriteFile and Median serve the
 * benchmark driver.
 */
#include "bench_data.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qxbench {
namespace {

namespace fs = std::filesystem;

// A 32-bit linear congruential generator: the same numbers everywhere.
class Lcg {
 public:
  explicit Lcg(uint32_t seed) : state_(seed) {}
  uint32_t Next() {
    state_ = state_ * 1664525u + 1013904223u;
    // Returns the top 24 bits of the state: the low bits of a power-of-two-modulus LCG repeat with
    // short periods, and callers take the result modulo small counts.
    return state_ >> 8;
  }

 private:
  uint32_t state_;
};

Bytes TextLike(size_t size) {
  static const char* const kWords[] = {"the",   "archive", "member", "setup",  "installer", "of",    "and",
                                       "block", "window",  "code",   "length", "position",  "tree",  "to",
                                       "a",     "file",    "table",  "bytes",  "is",        "read",  "written",
                                       "when",  "each",    "stream", "run",    "with",      "for",   "in"};
  Lcg rng(1);
  Bytes out;
  out.reserve(size);
  size_t column = 0;
  while (out.size() < size) {
    const std::string word = kWords[rng.Next() % std::size(kWords)];
    out.insert(out.end(), word.begin(), word.end());
    column += word.size() + 1;
    // Each word counts its length plus the separator, and a line ends once the column passes a
    // threshold drawn anew from 60 to 74; e.g. column 58 plus "archive" (8) gives 66, which ends
    // the line only if the draw is below 66.
    const bool lineEnd = column > 60 + rng.Next() % 15;
    out.push_back(lineEnd ? '\n' : ' ');
    if (lineEnd) column = 0;
  }
  out.resize(size);
  return out;
}

// Fixed-size records with counters, small fields and repeated opcodes, the
// way executables and tables look to an LZ77 coder.
Bytes BinaryLike(size_t size) {
  Lcg rng(2);
  Bytes out;
  out.reserve(size);
  // Each record is 8 bytes: opcode 0xE8 to 0xEB, the counter little-endian, a byte 0..15, a zero,
  // and 0x90 for kind 0 or else a random byte; the counter grows by 4 to 67 per record, so
  // neighbouring records share their high bytes.
  uint32_t counter = 0x401000;
  while (out.size() < size) {
    const uint32_t kind = rng.Next() % 4;
    out.push_back(static_cast<uint8_t>(0xE8 + kind));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(counter >> (8 * i)));
    counter += 4 + rng.Next() % 64;
    out.push_back(static_cast<uint8_t>(rng.Next() % 16));
    out.push_back(0);
    out.push_back(kind == 0 ? 0x90 : static_cast<uint8_t>(rng.Next()));
  }
  out.resize(size);
  return out;
}

Bytes Runs(size_t size) {
  Lcg rng(3);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) out.insert(out.end(), 1 + rng.Next() % 600, static_cast<uint8_t>(rng.Next() % 8));
  out.resize(size);
  return out;
}

Bytes Random(size_t size) {
  Lcg rng(4);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng.Next());
  return out;
}

}  // namespace

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // After sorting, index size/2 picks the middle of an odd count and the upper middle of an even
  // one: {3,1,2,4} gives 3.
  return values.empty() ? 0 : values[values.size() / 2];
}

std::vector<Sample> GeneratedSamples(size_t size) {
  return {{"text", TextLike(size)}, {"binary", BinaryLike(size)}, {"runs", Runs(size)}, {"random", Random(size)}};
}

SampleSet LoadSamples(const std::string& directory) {
  SampleSet set;
  std::error_code ec;
  if (fs::is_directory(directory, ec)) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(directory, ec))
      if (entry.is_regular_file() && entry.path().filename() != "MANIFEST") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) set.Samples.push_back({f.filename().string(), ReadFile(f.string())});
  }
  size_t total = 0;
  for (const auto& s : set.Samples) total += s.Data.size();
  if (!set.Samples.empty()) {
    set.Origin = "corpus " + fs::absolute(directory).lexically_normal().string() + ", " +
                 std::to_string(set.Samples.size()) + " files, " + std::to_string(total) + " bytes";
    return set;
  }
  // 2u << 20 is 2,097,152 bytes per sample.
  const size_t kGeneratedSize = 2u << 20;
  set.Samples = GeneratedSamples(kGeneratedSize);
  set.Origin = "generated data (no corpus at " + directory + "): 4 samples of " + std::to_string(kGeneratedSize) +
               " bytes, the same on every machine";
  return set;
}

Bytes MakeRleBody(const Bytes& data) {
  constexpr uint8_t kEscape = 0x94;
  Bytes out;
  out.reserve(data.size() + data.size() / 8);
  size_t i = 0;
  while (i < data.size()) {
    const uint8_t x = data[i];
    size_t run = 1;
    while (run < 255 && i + run < data.size() && data[i + run] == x) ++run;
    out.push_back(x);
    // A literal 0x94 is followed by 0 so it cannot be taken for the run marker, and runs stop at
    // 255 so the length fits a byte: 41 41 41 94 encodes as 41 94 03 94 00, and a run of 600 as
    // three runs of 255, 255 and 90.
    if (x == kEscape) out.push_back(0);
    if (run >= 2) {
      out.push_back(kEscape);
      out.push_back(static_cast<uint8_t>(run));
    }
    i += run;
  }
  return out;
}

Bytes Concatenated(const std::vector<Sample>& samples, size_t size) {
  Bytes out;
  size_t total = 0;
  for (const auto& s : samples) total += s.Data.size();
  // Without this guard, all-empty samples would add nothing and the loop below would never end.
  if (total == 0) return out;
  out.reserve(size);
  while (out.size() < size) {
    for (const auto& s : samples) {
      // Each sample is copied whole or cut to what is still missing: samples of 3 and 5 bytes with
      // size 10 give 3 + 5, then 2 from the first and 0 from the second.
      const size_t take = std::min(s.Data.size(), size - out.size());
      out.insert(out.end(), s.Data.begin(), s.Data.begin() + static_cast<std::ptrdiff_t>(take));
    }
  }
  return out;
}

}  // namespace qxbench
