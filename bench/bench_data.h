// The data the benchmark runs on: the corpus files when a corpus directory is
// there, else deterministic generated samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxbench {

using Bytes = std::vector<uint8_t>;

struct Sample {
  std::string Name;
  Bytes Data;
};

struct SampleSet {
  std::vector<Sample> Samples;
  std::string Origin;  // one line that says where the data came from
};

// A whole file; empty when it cannot be read.
Bytes ReadFile(const std::string& path);
// Writes data as the whole file; false when that failed.
bool WriteFile(const std::string& path, const Bytes& data);

// The median of some timings (the upper one of an even count); 0 for none.
double Median(std::vector<double> values);

// Every regular file of directory except MANIFEST, in name order; when the
// directory is missing or holds no such file, generated samples.
SampleSet LoadSamples(const std::string& directory);

// Text-like, binary-like, long runs and random bytes, Size bytes each, the
// same on every machine. Not the tests' sample generators: the figures in
// README.md were measured on exactly these bytes.
std::vector<Sample> GeneratedSamples(size_t Size);

// An "RLE" body for data: each run of up to 255 equal bytes becomes the byte
// (0x94 as 0x94 0x00) and, for two or more, 0x94 and the run's length.
Bytes MakeRleBody(const Bytes& data);

// Size bytes taken cyclically from the samples, in order.
Bytes Concatenated(const std::vector<Sample>& samples, size_t Size);

}  // namespace qxbench
