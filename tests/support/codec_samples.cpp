/*
 * Builds repeatable sample inputs from a seeded Mersenne Twister and runs RunCodec over in-memory
 * streams in either direction. Each run returns everything a test checks: the output bytes, the
 * checksum, RunCodec's count and how far the source was read. CompressRun and ExpandRun each build
 * fresh settings and streams, so no state carries from one run to the next.
 */
#include "support/codec_samples.h"

#include <algorithm>
#include <random>
#include <string>

#include "codec/frame.h"
#include "platform/stream.h"

namespace qx::test {

Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (uint8_t& b : data) b = static_cast<uint8_t>(random());
  return data;
}

// The vocabulary has 600 words of 2 to 10 letters. Each letter is the smaller of two random
// indices into the alphabet string, so letters near its front are the most common.
Bytes TextLike(size_t size, uint32_t seed, TextRepeats repeats) {
  std::mt19937 rng(seed);
  std::vector<std::string> words;
  const std::string letters = "etaoinshrdlcumwfgypbvkjxqz";
  for (int i = 0; i < 600; ++i) {
    std::string w;
    const int len = 2 + static_cast<int>(rng() % 9);
    for (int k = 0; k < len; ++k) w += letters[std::min<size_t>(rng() % 26, rng() % 26)];
    words.push_back(w);
  }
  Bytes out;
  size_t column = 0;
  while (out.size() < size) {
    // Repeats begin only after 100 bytes, so there is always something to copy. The start lies 1
    // to min(size - 1, MaxDistance) bytes back: at size 200 with MaxDistance 1000, from falls in
    // 1..199. A copy may overlap the bytes it is appending, which makes runs.
    if (repeats.MaxLength > 0 && out.size() > 100 && rng() % 8 == 0) {
      const size_t length = 3 + rng() % repeats.MaxLength;
      const size_t from = out.size() - 1 - rng() % std::min<size_t>(out.size() - 1, repeats.MaxDistance);
      for (size_t i = 0; i < length; ++i) out.push_back(out[from + i]);
      continue;
    }
    // Low indices far more often than high ones.
    const size_t idx = std::min<size_t>(rng() % words.size(), rng() % words.size());
    std::string w = words[idx];
    // About one word in twelve gets a capital first letter.
    if (rng() % 12 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    out.insert(out.end(), w.begin(), w.end());
    // The column counts the word and its separator. Once it passes 72 a newline replaces the
    // space.
    column += w.size() + 1;
    const auto r = static_cast<uint32_t>(rng() % 20);
    if (r == 0) out.push_back('.');
    if (r == 1) out.push_back(',');
    if (column > 72) {
      out.push_back('\n');
      column = 0;
    } else {
      out.push_back(' ');
    }
  }
  // Trims whatever the last word or repeat wrote past size.
  out.resize(size);
  return out;
}

CodecRun CompressRun(uint8_t method, const Bytes& data, int32_t key, bool Unlimited) {
  TCodecSettings settings;
  settings.Key = key;
  settings.UnlimitedOutput = Unlimited;
  TMemoryStream source(data);
  TMemoryStream dest;
  CodecRun run;
  // The source count is the whole input and the destination size is 0, so the encoder reads
  // everything it is given.
  run.Count = RunCodec(settings, dest, source, static_cast<int32_t>(data.size()), 0, method, run.Checksum,
                       /*Expand=*/false, /*Locked=*/false);
  run.Output = dest.Data();
  run.SourcePosition = source.Position();
  return run;
}

CodecRun ExpandRun(uint8_t method, const Bytes& body, int32_t DestSize, int32_t key, bool locked) {
  TCodecSettings settings;
  settings.Key = key;
  TMemoryStream source(body);
  TMemoryStream dest;
  CodecRun run;
  run.Checksum = 99;
  run.Count = RunCodec(settings, dest, source, static_cast<int32_t>(body.size()), DestSize, method, run.Checksum,
                       /*Expand=*/true, locked);
  run.Output = dest.Data();
  run.SourcePosition = source.Position();
  return run;
}

}  // namespace qx::test
