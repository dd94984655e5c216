// qxbench: throughput of our codecs beside liblhasa and zlib on the same data
// in one process, the memory of each run, and the end-to-end time of Setup.
// Prints one table; see bench/README.md.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_format.h"
#include "bench_data.h"
#include "codec/codecs.h"
#include "codec/frame.h"
#include "heap_meter.h"
#include "lha_container.h"
#include "peers.h"
#include "platform/stream.h"
#include "setup_timing.h"

namespace qxbench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The forms a sample is benchmarked in besides its plain bytes.
enum class Body { Lh5, Lzh, Rle, Gzip, LhaLh5, LhaLh1 };
// Must equal the number of Body values; the arrays of Case are indexed by
// static_cast<size_t>(Body).
constexpr size_t kBodyKinds = 6;

// One sample with its encoded forms and the buffers that the runs reuse, so
// that no run pays for allocating or zero-filling its output.
struct Case {
  std::string Name;
  // Points into the SampleSet that Run keeps alive for the whole benchmark.
  const Bytes* Data = nullptr;
  // Filled by the encoder rows and, after the gzip encoder, by the derived bodies; an empty body
  // marks one that was never produced.
  std::array<Bytes, kBodyKinds> Bodies;
  // Built only once all bodies exist; our decoders read these instead of the Bytes.
  std::array<std::unique_ptr<qx::TMemoryStream>, kBodyKinds> BodyStreams;
  std::unique_ptr<qx::TMemoryStream> Source;    // the plain bytes, input of the encoders
  std::unique_ptr<qx::TMemoryStream> Expanded;  // decoders' output, sized to the plain bytes
  std::unique_ptr<qx::TMemoryStream> Encoded;   // encoders' output

  Bytes& Body(Body b) { return Bodies[static_cast<size_t>(b)]; }
  // Inside the struct the member function Body hides the enum's name, so the type must be written
  // as enum Body here and in Work.
  qx::TMemoryStream& BodyStream(enum Body b) { return *BodyStreams[static_cast<size_t>(b)]; }
};

// A decoder reads Case::BodyStream(body) (or Body(body)) and fills
// Case::Expanded; an encoder reads Case::Source and leaves its output at the
// start of Case::Encoded, returning its size.
using RunFn = std::function<size_t(Case&)>;

struct Work {
  std::string Label;
  bool Decode;
  enum Body Body;  // the decoder's input, or the encoder's output
  RunFn Run;
  // False for peer rows whose library was not built; such rows get no results and no table line.
  bool Available = true;
  // Only these rows get heap-table lines and child-process memory runs.
  bool Ours = false;
  uint8_t Method = 0;  // our codecs: the method number, for the memory runs
};

// Our codecs as the archive component runs them: RunCodec between memory
// streams.
RunFn ViaRunCodec(uint8_t method, enum Body body) {
  // Rewinds both streams on every call because each repetition reuses them; the body stream's size
  // and the plain sample's size are passed as the two lengths.
  return [method, body](Case& c) {
    qx::TMemoryStream& source = c.BodyStream(body);
    source.SetPosition(0);
    c.Expanded->SetPosition(0);
    uint32_t checksum = 0;
    return static_cast<size_t>(qx::RunCodec(qx::TCodecSettings{}, *c.Expanded, source,
                                            static_cast<int32_t>(source.Size()),
                                            static_cast<int32_t>(c.Data->size()), method, checksum, true, false));
  };
}

// Another decoder entry point with the signature of the built-in ones, run
// in a frame of its own exactly as RunCodec runs them.
[[maybe_unused]] RunFn ViaFrame(void (*decoder)(qx::CodecFrame&, int32_t), enum Body body) {
  return [decoder, body](Case& c) {
    qx::TMemoryStream& source = c.BodyStream(body);
    source.SetPosition(0);
    c.Expanded->SetPosition(0);
    auto frame = std::make_unique<qx::CodecFrame>(qx::TCodecSettings{}, *c.Expanded, source,
                                                  static_cast<int32_t>(source.Size()), true, false);
    decoder(*frame, static_cast<int32_t>(c.Data->size()));
    frame->FlushFinal();
    return static_cast<size_t>(frame->DestCount);
  };
}

RunFn OurEncoder(uint8_t method) {
  return [method](Case& c) {
    // The second length passed is 0 and the checksum is not kept; the return value is the encoded
    // size, which Run copies out of Encoded.
    c.Source->SetPosition(0);
    c.Encoded->SetPosition(0);
    qx::TCodecSettings settings;
    settings.UnlimitedOutput = true;  // incompressible data still gets a body
    uint32_t checksum = 0;
    return static_cast<size_t>(qx::RunCodec(settings, *c.Encoded, *c.Source, static_cast<int32_t>(c.Data->size()),
                                            0, method, checksum, false, false));
  };
}

Work Decoder(std::string label, enum Body body, RunFn run, bool available = true) {
  // Aggregate order sets Label, Decode, Body, Run and Available; Ours and Method keep their
  // defaults until Ours() sets them.
  return {std::move(label), true, body, std::move(run), available};
}
Work Encoder(std::string label, enum Body body, RunFn run, bool available = true) {
  return {std::move(label), false, body, std::move(run), available};
}
Work Ours(Work w, uint8_t method) {
  w.Ours = true;
  w.Method = method;
  return w;
}

// Every row of the throughput table. Encoders come first: their output is
// what the decoders read. A further decoder entry point is one more line,
// e.g. Decoder("LH5 decode (fast)", Body::Lh5, ViaFrame(&qx::Lh5DecodeFast, Body::Lh5)).
std::vector<Work> AllWorks() {
  // Order matters: the gzip encoder must follow the LH5 and LZH encoders, since Run builds the RLE
  // and LHA bodies right after it from what they produced. The libdeflate row also needs zlib,
  // whose output is its input.
  return {
      Ours(Encoder("LH5 encode", Body::Lh5, OurEncoder(qx::kMethodLh5)), qx::kMethodLh5),
      Ours(Encoder("LZH encode", Body::Lzh, OurEncoder(qx::kMethodLzh)), qx::kMethodLzh),
      Encoder("zlib deflate -6", Body::Gzip,
              [](Case& c) { return GzipDeflate(*c.Data, c.Encoded->Data()); }, HaveZlib()),
      Ours(Decoder("LH5 decode", Body::Lh5, ViaRunCodec(qx::kMethodLh5, Body::Lh5)), qx::kMethodLh5),
      Ours(Decoder("LZH decode", Body::Lzh, ViaRunCodec(qx::kMethodLzh, Body::Lzh)), qx::kMethodLzh),
      Ours(Decoder("RLE decode", Body::Rle, ViaRunCodec(qx::kMethodRle, Body::Rle)), qx::kMethodRle),
      Decoder("lhasa -lh5-", Body::LhaLh5,
              [](Case& c) { return LhasaDecode(c.Body(Body::LhaLh5), c.Expanded->Data()); }, HaveLhasa()),
      Decoder("lhasa -lh1-", Body::LhaLh1,
              [](Case& c) { return LhasaDecode(c.Body(Body::LhaLh1), c.Expanded->Data()); }, HaveLhasa()),
      Decoder("zlib inflate", Body::Gzip,
              [](Case& c) {
                const Bytes& gz = c.Body(Body::Gzip);
                return GzipInflate(gz, gz.size(), c.Expanded->Data());
              },
              HaveZlib()),
      Decoder("libdeflate inflate", Body::Gzip,
              [](Case& c) { return LibdeflateInflate(c.Body(Body::Gzip), c.Expanded->Data()); },
              HaveZlib() && HaveLibdeflate()),
  };
}

// Rows "ours ÷ peer", by label; a pair with a missing side is left out.
const std::pair<const char*, const char*> kRatios[] = {
    {"LH5 decode", "lhasa -lh5-"}, {"LH5 decode", "zlib inflate"},   {"LH5 decode", "libdeflate inflate"},
    {"LZH decode", "lhasa -lh1-"},
    {"LH5 encode", "zlib deflate -6"}, {"LZH encode", "zlib deflate -6"},
};

// Defaults before command-line parsing; SetupMember is the member size handed to TimeSetup,
// 20,000,000 bytes unless --setup-member says otherwise.
struct Options {
  std::string Corpus = "../shared/corpus";
  int DecodeReps = 5;
  int EncodeReps = 3;
  int SetupReps = 5;
  bool Setup = true;
  bool Memory = true;
  size_t SetupMember = 20000000;
};

struct Measure {
  double Seconds = 0;  // median
  size_t HeapPeak = 0;
  // 0 means no memory run or a child that printed nothing; the table shows it as "-".
  size_t ResidentKiB = 0;
  bool Failed = false;
};

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string MachineLine() {
  std::ifstream in("/proc/cpuinfo");
  std::string model = "unknown CPU";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) {
      // Takes what follows ": " on the first "model name" line; a file without one keeps "unknown
      // CPU".
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  // hardware_concurrency may report 0 when the count is unknown.
  return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

// A stream that takes every byte and keeps none: the memory runs' output.
class DiscardStream : public qx::TStream {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t count) override {
    position_ += count;
    return count;
  }
  // Only the position is kept: Current adds the offset, and any other origin sets it directly.
  int64_t Seek(int64_t offset, qx::SeekOrigin origin) override {
    position_ = origin == qx::SeekOrigin::Current ? position_ + offset : offset;
    return position_;
  }

 private:
  int64_t position_ = 0;
};

// --wrap-lha METHOD BODY ORIGINAL OUT: writes an LHA archive of one member
// holding BODY, one of our bodies of ORIGINAL, for the LHA tools to expand.
int WrapLhaChild(int argc, char** argv) {
  // argv holds the flag, then the method, body file, original file and output file; the method
  // string goes into the header as given.
  if (argc != 6) return 2;
  return WriteFile(argv[5], WrapLevel0(argv[2], ReadFile(argv[3]), ReadFile(argv[4]))) ? 0 : 1;
}

// The child of a memory run: one codec from a file to nowhere, then its peak
// resident size on stdout. Method "none" measures the idle process.

int MemoryChild(int argc, char** argv) {
  if (argc < 3) return 2;
  // Expected arguments: method number, "1" to expand or anything else to compress, input path,
  // expanded size. With "none" or any other argument count nothing runs, and the idle process's
  // peak is reported.
  if (std::strcmp(argv[2], "none") != 0 && argc == 6) {
    const auto method = static_cast<uint8_t>(std::atoi(argv[2]));
    const bool expand = std::strcmp(argv[3], "1") == 0;
    qx::TFileStream source(argv[4], qx::FileMode::OpenReadExclusive);
    DiscardStream dest;
    qx::TCodecSettings settings;
    settings.UnlimitedOutput = true;
    uint32_t checksum = 0;
    qx::RunCodec(settings, dest, source, static_cast<int32_t>(source.Size()), std::atoi(argv[5]), method, checksum,
                 expand, false);
  }
  // VmHWM is the peak over the whole process life, so the figure includes startup, the file stream
  // and the codec.
  std::printf("%zu\n", PeakResidentKiB());
  return 0;
}

size_t RunMemoryChild(const std::string& self, const std::string& args) {
  // The path is single-quoted for the shell that popen starts; args are appended unquoted, so
  // callers quote paths themselves.
  const std::string command = "'" + self + "' --memory-child " + args;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return 0;
  size_t kib = 0;
  // A child that fails or prints no number yields 0, shown as "-".
  if (std::fscanf(p, "%zu", &kib) != 1) kib = 0;
  ::pclose(p);
  return kib;
}

class Table {
 public:
  explicit Table(std::vector<std::string> columns) : columns_(std::move(columns)) {}

  void Section(const std::string& title) {
    // The title column is 34 wide and each cell 14, matching Row's two-space indent plus 32, so
    // the columns line up.
    std::printf("\n%-34s", title.c_str());
    for (const auto& c : columns_) std::printf(" %14s", c.c_str());
    std::printf("\n");
  }
  void Row(const std::string& label, const std::vector<std::string>& cells) {
    std::printf("  %-32s", label.c_str());
    for (const auto& c : cells) std::printf(" %14s", c.c_str());
    std::printf("\n");
  }

 private:
  std::vector<std::string> columns_;
};

int Run(const Options& options, const std::string& self) {
  const SampleSet set = LoadSamples(options.Corpus);
  std::vector<Work> works = AllWorks();
  std::printf("qxbench: %s\n", set.Origin.c_str());
  std::printf("machine: %s\n", MachineLine().c_str());
  std::printf("median of %d runs per decode, %d per encode; MB = 10^6 bytes of uncompressed data\n",
              options.DecodeReps, options.EncodeReps);
  if (!HaveLhasa()) std::printf("note: built without liblhasa; its rows are left out\n");
  if (!HaveZlib()) std::printf("note: built without zlib; its rows are left out\n");
  if (!HaveLibdeflate()) std::printf("note: built without libdeflate; its row is left out\n");
  std::fflush(stdout);

  const size_t n = set.Samples.size();
  // Sized once and never resized, so Case addresses stay fixed while works run.
  std::vector<Case> cases(n);
  std::map<std::string, std::vector<Measure>> results;
  std::vector<std::string> failures;
  for (size_t i = 0; i < n; ++i) {
    Case& c = cases[i];
    c.Name = set.Samples[i].Name;
    c.Data = &set.Samples[i].Data;
    c.Source = std::make_unique<qx::TMemoryStream>(*c.Data);
    // Decoders write into a buffer already as long as the plain data; Encoded gets a quarter more
    // plus 4096 for growing bodies, e.g. 1,000,000 bytes gives 1,254,096.
    c.Expanded = std::make_unique<qx::TMemoryStream>(Bytes(c.Data->size()));
    c.Encoded = std::make_unique<qx::TMemoryStream>(Bytes(c.Data->size() + c.Data->size() / 4 + 4096));
  }

  // Rows run in AllWorks order, so every decoder's body exists before it is read.
  for (const Work& w : works) {
    if (!w.Available) continue;
    auto& row = results[w.Label];
    row.resize(n);
    for (size_t i = 0; i < n; ++i) {
      Case& c = cases[i];
      // An empty body for non-empty data means its encoder failed; an empty sample legitimately
      // has an empty body and is still run.
      if (w.Decode && c.Body(w.Body).empty() && !c.Data->empty()) {
        row[i].Failed = true;  // its encoder failed
        continue;
      }
      const int reps = w.Decode ? options.DecodeReps : options.EncodeReps;
      std::vector<double> seconds;
      size_t produced = 0;
      try {
        for (int r = 0; r < reps; ++r) {
          // Zeroing outside the timed span keeps a previous run's correct output from passing the
          // comparison below.
          std::fill(c.Expanded->Data().begin(), c.Expanded->Data().end(), uint8_t{0});
          // A fresh meter per repetition resets the shared peak, so HeapPeak is the largest single
          // run's growth.
          HeapMeter heap;
          const auto start = Clock::now();
          produced = w.Run(c);
          seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
          row[i].HeapPeak = std::max(row[i].HeapPeak, heap.Peak());
          // Every decode repetition is checked for both length and content; the first mismatch
          // ends the sample's repetitions.
          if (w.Decode && (produced != c.Data->size() || c.Expanded->Data() != *c.Data)) {
            row[i].Failed = true;
            failures.push_back(w.Label + " on " + c.Name + ": output differs from the original");
            break;
          }
        }
      } catch (const std::exception& e) {
        // Any exception, including PeerError for a missing library, marks only this sample as
        // failed.
        row[i].Failed = true;
        failures.push_back(w.Label + " on " + c.Name + ": " + e.what());
      }
      if (row[i].Failed) continue;
      row[i].Seconds = Median(seconds);
      if (!w.Decode) {
        const Bytes& out = c.Encoded->Data();
        // produced comes from the last repetition; only a successful encode's output becomes the
        // body later decoders read.
        c.Body(w.Body).assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
      }
    }
    // Once the encoders are done, the derived bodies.
    if (!w.Decode && w.Body == Body::Gzip) {
      for (Case& c : cases) {
        // RLE bodies come from the plain data directly, not from an encoder row.
        c.Body(Body::Rle) = MakeRleBody(*c.Data);
        if (!c.Body(Body::Lh5).empty()) c.Body(Body::LhaLh5) = WrapLevel0("-lh5-", c.Body(Body::Lh5), *c.Data);
        if (!c.Body(Body::Lzh).empty()) c.Body(Body::LhaLh1) = WrapLevel0("-lh1-", c.Body(Body::Lzh), *c.Data);
        // Streams are made for all six kinds only now that every body is final.
        for (size_t b = 0; b < kBodyKinds; ++b) c.BodyStreams[b] = std::make_unique<qx::TMemoryStream>(c.Bodies[b]);
        if (HaveLhasa()) {
          // A failed CRC check is reported, but the lhasa rows still run and compare their bytes
          // themselves.
          for (auto [body, method] : {std::pair{Body::LhaLh5, "-lh5-"}, std::pair{Body::LhaLh1, "-lh1-"}})
            if (!c.Body(body).empty() && !LhasaCheck(c.Body(body)))
              failures.push_back(std::string("lhasa ") + method + " on " + c.Name + ": CRC-16 check failed");
        }
      }
    }
    std::fprintf(stderr, "  %s done\n", w.Label.c_str());
  }

  // Memory runs: each of our codecs alone in a child process, streaming from
  // a file to nowhere.
  size_t idleKiB = 0;
  if (options.Memory) {
    // A per-process scratch directory under the temp dir holds the one input file each child
    // reads; it is overwritten for every child and removed at the end.
    const fs::path scratch = fs::temp_directory_path() / ("qxbench-mem-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    // The idle child's RSS is the floor against which to read the codec figures.
    idleKiB = RunMemoryChild(self, "none");
    for (const Work& w : works) {
      if (!w.Ours) continue;
      for (size_t i = 0; i < n; ++i) {
        Case& c = cases[i];
        const fs::path input = scratch / "input";
        // Decoders get our encoded body and encoders the plain data; the child is told the plain
        // size either way.
        WriteFile(input.string(), w.Decode ? c.Body(w.Body) : *c.Data);
        results[w.Label][i].ResidentKiB =
            RunMemoryChild(self, std::to_string(w.Method) + (w.Decode ? " 1 " : " 0 ") + "'" + input.string() +
                                     "' " + std::to_string(c.Data->size()));
      }
    }
    fs::remove_all(scratch);
    std::fprintf(stderr, "  memory runs done\n");
  }

  std::optional<SetupTiming> setup;
  if (options.Setup) {
    // The member is SetupMember bytes cycled from all samples.
    setup = TimeSetup(Concatenated(set.Samples, options.SetupMember), options.SetupMember, options.SetupReps);
    std::fprintf(stderr, "  setup runs done\n");
  }

  // The table.
  std::vector<std::string> columns;
  size_t total = 0;
  for (const Case& c : cases) {
    columns.push_back(c.Name);
    total += c.Data->size();
  }
  columns.push_back("all");
  Table table(columns);

  // MB/s per sample is size / 1e6 / median seconds: 2,000,000 bytes in 0.01 s give 200.0. The last
  // entry is total bytes over summed seconds, and is empty when the label has no results or any
  // sample failed.
  auto throughput = [&](const std::string& label) -> std::vector<std::optional<double>> {
    std::vector<std::optional<double>> v;
    const auto it = results.find(label);
    double seconds = 0;
    bool whole = it != results.end();
    for (size_t i = 0; i < n; ++i) {
      if (!whole || it->second[i].Failed || it->second[i].Seconds <= 0) {
        v.emplace_back();
        whole = whole && !it->second[i].Failed;
        continue;
      }
      v.emplace_back(static_cast<double>(cases[i].Data->size()) / 1e6 / it->second[i].Seconds);
      seconds += it->second[i].Seconds;
    }
    if (whole && seconds > 0) v.emplace_back(static_cast<double>(total) / 1e6 / seconds);
    else v.emplace_back();
    return v;
  };

  table.Section("MB/s");
  for (const Work& w : works) {
    if (!w.Available) continue;
    std::vector<std::string> cells;
    for (const auto& x : throughput(w.Label)) cells.push_back(x ? Fixed(*x, 1) : "-");
    table.Row(w.Label, cells);
  }

  table.Section("ours / peer (speed ratio)");
  for (const auto& [ours, peer] : kRatios) {
    // Pairs whose peer was not built have no results entry and are skipped.
    if (!results.count(ours) || !results.count(peer)) continue;
    const auto a = throughput(ours);
    const auto b = throughput(peer);
    std::vector<std::string> cells;
    // Index n is the "all" column; a cell needs both sides, e.g. 300 / 150 prints 2.00x.
    for (size_t i = 0; i <= n; ++i) cells.push_back(a[i] && b[i] ? Fixed(*a[i] / *b[i], 2) + "x" : "-");
    table.Row(std::string(ours) + " / " + peer, cells);
  }

  table.Section("compressed KiB (% of input)");
  for (auto [body, label] : {std::pair{Body::Lh5, "LH5 body"}, std::pair{Body::Lzh, "LZH body"},
                             std::pair{Body::Rle, "RLE body"}, std::pair{Body::Gzip, "gzip -6"}}) {
    std::vector<std::string> cells;
    size_t sum = 0;
    bool whole = true;
    for (Case& c : cases) {
      const size_t size = c.Body(body).size();
      // The total column is shown only if every non-empty sample has a body.
      whole = whole && (size > 0 || c.Data->empty());
      sum += size;
      // (size + 512) / 1024 rounds to the nearest KiB, so 1536 bytes show as 2; the max with 1
      // keeps an empty sample from dividing by zero.
      cells.push_back(size == 0 ? "-"
                                : std::to_string((size + 512) / 1024) + " " +
                                      Fixed(100.0 * static_cast<double>(size) / static_cast<double>(std::max<size_t>(1, c.Data->size())), 1) + "%");
    }
    cells.push_back(whole ? std::to_string((sum + 512) / 1024) + " " +
                                Fixed(100.0 * static_cast<double>(sum) / static_cast<double>(std::max<size_t>(1, total)), 1) + "%"
                          : "-");
    table.Row(label, cells);
  }

  // The peers allocate with malloc, which the heap count does not see.
  table.Section("heap peak of a run, KiB");
  for (const Work& w : works) {
    if (!w.Ours) continue;
    std::vector<std::string> cells;
    size_t most = 0;
    for (const Measure& m : results[w.Label]) {
      cells.push_back(m.Failed ? "-" : Fixed(static_cast<double>(m.HeapPeak) / 1024.0, 1));
      most = std::max(most, m.HeapPeak);
    }
    // The "all" cell is the largest peak of any sample, not a sum.
    cells.push_back(Fixed(static_cast<double>(most) / 1024.0, 1));
    table.Row(w.Label, cells);
  }
  if (options.Memory) {
    table.Section("peak RSS file->discard, KiB");
    for (const Work& w : works) {
      if (!w.Ours) continue;
      std::vector<std::string> cells;
      size_t most = 0;
      for (const Measure& m : results[w.Label]) {
        cells.push_back(m.ResidentKiB == 0 ? "-" : std::to_string(m.ResidentKiB));
        most = std::max(most, m.ResidentKiB);
      }
      cells.push_back(most == 0 ? "-" : std::to_string(most));
      table.Row(w.Label, cells);
    }
    // One cell only: the idle child's peak, under the first sample column.
    table.Row("(idle process)", {std::to_string(idleKiB)});
  }

  if (setup) {
    std::printf("\nSetup, installer member of %zu bytes as LH5 (%zu bytes), median of %d runs, files in the page cache\n",
                setup->MemberSize, setup->BodySize, options.SetupReps);
    // A non-empty Failure replaces the timings and also counts towards the exit status.
    if (!setup->Failure.empty()) {
      std::printf("  not timed: %s\n", setup->Failure.c_str());
      failures.push_back("Setup: " + setup->Failure);
    } else {
      std::printf("  %-52s %9.1f ms\n", "Setup start -> installer start", setup->ToInstallerMs);
      std::printf("  %-52s %9.1f ms\n", "Setup start -> Setup exit", setup->SetupExitMs);
      std::printf("  %-52s %9.1f ms\n", "Setup start -> installer start, busy loop beside", setup->ToInstallerBusyMs);
      std::printf("  %-52s %9.1f ms\n", "Setup start -> Setup exit, busy loop beside", setup->SetupExitBusyMs);
      std::printf("  %-52s %9.1f ms\n", "floor: copy payload + extract member, in-process", setup->FloorMs);
      std::printf("  %-52s %9.1f ms\n", "  of which the payload copy", setup->CopyMs);
      std::printf("  %-52s %9.1f ms\n", "member decode alone, memory to memory", setup->DecodeMs);
    }
  }

  for (const auto& f : failures) std::printf("FAILED: %s\n", f.c_str());
  // Any recorded failure makes the exit status 1, even though the table is printed in full.
  return failures.empty() ? 0 : 1;
}

void Usage() {
  std::fprintf(stderr,
               "usage: qxbench [--corpus DIR] [--decode-reps N] [--encode-reps N] [--setup-reps N]\n"
               "               [--no-setup] [--no-memory] [--setup-member BYTES]\n");
}

}  // namespace
}  // namespace qxbench

int main(int argc, char** argv) {
  using namespace qxbench;
  // Child modes are checked before option parsing, since they take positional arguments the parser
  // would reject.
  if (argc >= 2 && std::strcmp(argv[1], "--memory-child") == 0) return MemoryChild(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--wrap-lha") == 0) return WrapLhaChild(argc, argv);
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument as the option's value; a trailing option without one prints usage
    // and exits with 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    // Repetition counts are raised to at least 1, so Median always has a value.
    if (arg == "--corpus") options.Corpus = value();
    else if (arg == "--decode-reps") options.DecodeReps = std::max(1, std::stoi(value()));
    else if (arg == "--encode-reps") options.EncodeReps = std::max(1, std::stoi(value()));
    else if (arg == "--setup-reps") options.SetupReps = std::max(1, std::stoi(value()));
    else if (arg == "--setup-member") options.SetupMember = std::stoul(value());
    else if (arg == "--no-setup") options.Setup = false;
    else if (arg == "--no-memory") options.Memory = false;
    else {
      Usage();
      return 2;
    }
  }
  std::error_code ec;
  // The executable's own path, used to start the memory children; on error it is empty.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  return Run(options, self);
}
