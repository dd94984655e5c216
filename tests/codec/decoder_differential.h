// Runs a fast decoder and its straightforward reference on the same body
// under the same conditions and compares everything a caller can observe:
// the bytes, checksum and count, each progress report with the output
// written by then, how far and in how many reads the source was taken, and
// the exception.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/codecs.h"
#include "codec/frame.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "support/codec_samples.h"

namespace qx::difftest {

using Bytes = std::vector<uint8_t>;
using DecodeFn = void (*)(CodecFrame&, int32_t);

// Delivers at most the next entry of Chunks bytes per read, cycling; an entry
// of 0 is a read that delivers nothing although data is left.
class ChunkedStream : public TMemoryStream {
 public:
  ChunkedStream(Bytes data, std::vector<int32_t> chunks) : TMemoryStream(std::move(data)), Chunks(std::move(chunks)) {}
  int32_t Read(void* buffer, int32_t count) override {
    ++Reads;
    if (Chunks.empty()) return TMemoryStream::Read(buffer, count);
    const int32_t limit = Chunks[Next++ % Chunks.size()];
    return TMemoryStream::Read(buffer, std::min(count, limit));
  }
  std::vector<int32_t> Chunks;
  size_t Next = 0;
  int32_t Reads = 0;
};

// Accepts FailAfter bytes, then short-writes (WriteBuffer raises).
class FailingStream : public TMemoryStream {
 public:
  explicit FailingStream(int64_t failAfter) : FailAfter(failAfter) {}
  int32_t Write(const void* buffer, int32_t count) override {
    const auto room = static_cast<int32_t>(std::max<int64_t>(0, FailAfter - Size()));
    return TMemoryStream::Write(buffer, std::min(count, room));
  }
  int64_t FailAfter;
};

struct Options {
  int32_t Key = 0;
  bool Locked = false;
  std::vector<int32_t> Chunks;       // source read sizes; empty: whole blocks
  std::optional<int32_t> AbortAt;    // report index that answers -1
  bool ResumeAfterAbort = false;     // only that one report aborts
  std::optional<int64_t> FailAfter;  // destination accepts this many bytes
  bool RefuseReadPastInput = false;  // the setting of the checking readers
};

struct Report {
  int32_t Percent;
  int64_t DestWritten;  // destination stream size at the report
  int32_t DestCount;    // bytes handed to the frame by then: pins the symbol
  bool operator==(const Report&) const = default;
};

struct Outcome {
  Bytes Output;
  uint32_t Checksum = 0;
  int32_t Count = 0;
  std::vector<Report> Reports;
  int64_t SourcePosition = 0;
  int32_t SourceReads = 0;
  std::string Error;  // class and message of an exception, empty if none
  bool ReadPastInput = false;  // the frame's flag at the end of the run
  bool operator==(const Outcome&) const = default;
};

// One expand run, set up as RunCodec sets it up, with the decoder given.
inline Outcome Run(DecodeFn decode, const Bytes& body, int32_t destSize, const Options& options) {
  ChunkedStream source(body, options.Chunks);
  std::unique_ptr<TMemoryStream> dest =
      options.FailAfter ? std::make_unique<FailingStream>(*options.FailAfter) : std::make_unique<TMemoryStream>();
  Outcome outcome;
  TCodecSettings settings;
  settings.Key = options.Key;
  settings.RefuseReadPastInput = options.RefuseReadPastInput;
  const CodecFrame* reporting = nullptr;
  settings.OnShowProgress = [&](int32_t& percent) {
    const auto index = static_cast<int32_t>(outcome.Reports.size());
    outcome.Reports.push_back({percent, dest->Size(), reporting->DestCount});
    if (options.AbortAt && (options.ResumeAfterAbort ? index == *options.AbortAt : index >= *options.AbortAt)) {
      percent = -1;
    }
  };
  auto frame = std::make_unique<CodecFrame>(settings, *dest, source, static_cast<int32_t>(body.size()), true,
                                            options.Locked);
  reporting = frame.get();
  try {
    decode(*frame, destSize);
    outcome.Checksum = frame->DestSum;
    outcome.Count = frame->DestCount;
    frame->FlushFinal();
  } catch (const Exception& e) {
    outcome.Error = std::string(e.ClassName()) + ": " + e.what();
  } catch (const std::exception& e) {
    outcome.Error = e.what();
  }
  outcome.ReadPastInput = frame->ReadPastInput;
  outcome.Output = dest->Data();
  outcome.SourcePosition = source.Position();
  outcome.SourceReads = source.Reads;
  return outcome;
}

// Runs both decoders and requires identical outcomes; returns the fast one.
inline Outcome ExpectSame(DecodeFn reference, DecodeFn fast, const Bytes& body, int32_t destSize,
                          const Options& options) {
  const Outcome expected = Run(reference, body, destSize, options);
  const Outcome actual = Run(fast, body, destSize, options);
  EXPECT_EQ(actual.Output.size(), expected.Output.size());
  EXPECT_TRUE(actual.Output == expected.Output) << "first difference at "
      << std::mismatch(actual.Output.begin(), actual.Output.end(), expected.Output.begin(), expected.Output.end())
                 .first - actual.Output.begin();
  EXPECT_EQ(actual.Checksum, expected.Checksum);
  EXPECT_EQ(actual.Count, expected.Count);
  EXPECT_EQ(actual.Reports, expected.Reports);
  EXPECT_EQ(actual.SourcePosition, expected.SourcePosition);
  EXPECT_EQ(actual.SourceReads, expected.SourceReads);
  EXPECT_EQ(actual.Error, expected.Error);
  EXPECT_EQ(actual.ReadPastInput, expected.ReadPastInput);
  return actual;
}

// A body made by the encoder of Method, whatever its size.
inline Bytes Encode(uint8_t method, const Bytes& input, int32_t key) {
  return test::CompressRun(method, input, key).Output;
}

using test::RandomBytes;

// The two decoders of one method.
struct DecoderPair {
  DecodeFn Reference;
  DecodeFn Fast;
  uint8_t Method;

  Outcome ExpectSame(const Bytes& body, int32_t destSize, const Options& options = {}) const {
    return difftest::ExpectSame(Reference, Fast, body, destSize, options);
  }
  Bytes Encode(const Bytes& input, int32_t key = 0) const { return difftest::Encode(Method, input, key); }
};

// The same outcome whatever sizes the source's reads come in.
inline void ExpectSameOverChunkings(const DecoderPair& d, const Bytes& data,
                                    const std::vector<std::vector<int32_t>>& chunkings) {
  const Bytes body = d.Encode(data);
  for (const auto& chunks : chunkings) {
    SCOPED_TRACE(::testing::PrintToString(chunks));
    Options options;
    options.Chunks = chunks;
    d.ExpectSame(body, static_cast<int32_t>(data.size()), options);
  }
}

// A locked body stored scrambled unscrambles to the plain data, read in
// whole blocks or odd pieces; a key without the lock flag leaves the body
// as it is.
inline void ExpectKeysAndLocking(const DecoderPair& d, const Bytes& data) {
  const auto size = static_cast<int32_t>(data.size());
  const int32_t key = 0x5A17C3E9;
  Options locked;
  locked.Key = key;
  locked.Locked = true;
  for (const std::vector<int32_t>& chunks : {std::vector<int32_t>{}, std::vector<int32_t>{3, 8192, 5}}) {
    locked.Chunks = chunks;
    EXPECT_TRUE(d.ExpectSame(d.Encode(data, key), size, locked).Output == data);
  }
  Options keyOnly;
  keyOnly.Key = key;
  EXPECT_TRUE(d.ExpectSame(d.Encode(data), size, keyOnly).Output == data);
}

// The reports with the output written at each one, ending at 100; then an
// abort at the first, second or fourth report, for good or only once, in
// whole blocks and in odd pieces.
inline void ExpectSameReportsAndAborts(const DecoderPair& d, const Bytes& data) {
  const Bytes body = d.Encode(data);
  const auto size = static_cast<int32_t>(data.size());
  const Outcome plain = d.ExpectSame(body, size);
  ASSERT_GE(plain.Reports.size(), 3u);
  EXPECT_EQ(plain.Reports.back().Percent, 100);
  for (const int32_t abortAt : {0, 1, 3}) {
    for (const bool resume : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "abort at " << abortAt << (resume ? " once" : ""));
      Options options;
      options.AbortAt = abortAt;
      options.ResumeAfterAbort = resume;
      d.ExpectSame(body, size, options);
      options.Chunks = {8192, 13};
      d.ExpectSame(body, size, options);
    }
  }
}

}  // namespace qx::difftest
