// The host codecs: round trips of every codec, solid or not, through the
// archive reader; what a reader without them does; damage, lying sizes and
// windows past the limit; the order solid members need; and the tool's
// lzma and zstd methods end to end.
#include "hostcodec/host_codecs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>

#include "archive/archive_reader.h"
#include "archive/archive_writer.h"
#include "support/test_util.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ToBytes;

// One archive member as the helpers pass it around. MakeArchive reads it, and ExpandAll fills it
// back in with the bytes that came out.
struct TFile {
  std::string Name;
  Bytes Data;
};

// Bytes that look like x86 code: an MZ header, then calls (E8) to a few
// near targets among noise, the calls' operands relative as a compiler
// writes them. Seeded, so that two members can share most of their bytes.
Bytes ProgramBytes(size_t size, uint32_t seed) {
  // Each byte is 0xE8 when a draw is divisible by 7 (about one in seven). Otherwise a second draw,
  // reduced mod 64, gives it a value below 64. The calls written below then overwrite part of this
  // noise.
  std::mt19937 random(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<uint8_t>(random() % 7 == 0 ? 0xE8 : random() % 64);
  // A member shorter than two bytes gets no MZ header at all.
  if (size >= 2) data[0] = 'M', data[1] = 'Z';
  // A call starts every 37 bytes from offset 2. The loop stops once fewer than five bytes remain,
  // so every call placed here has its full four-byte operand inside the buffer.
  for (size_t i = 2; i + 5 <= size; i += 37) {
    data[i] = 0xE8;
    // The operand is the distance from the end of the five-byte instruction to one of eight
    // targets: 0, 4096, …, 28672. For example, at i = 2 with a target of 4096 it is 4096 − 7 =
    // 4089.
    const auto target = static_cast<int32_t>(4096 * (random() % 8)) - static_cast<int32_t>(i + 5);
    // The operand is stored little-endian, low byte first.
    for (int b = 0; b < 4; ++b) data[i + 1 + static_cast<size_t>(b)] = static_cast<uint8_t>(target >> (8 * b));
  }
  return data;
}

Bytes TextBytes(size_t size) {
  static const std::string kWords = "the quick brown fox jumps over the lazy dog; ";
  Bytes data(size);
  // The words are picked by a fixed index formula with no seed, so every call of a given size
  // returns the same bytes. That is why tests can compare against TextBytes(200000) again later.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(kWords[(i * 7 + i / 91) % kWords.size()]);
  return data;
}

Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data(size);
  // Each byte keeps only the low eight bits of one draw, so the result is close to incompressible.
  for (auto& b : data) b = static_cast<uint8_t>(random());
  return data;
}

// Members with the cases that matter: empty ones first (as writers put
// them), programs sharing most of their bytes, calls cut by the end of a
// member and by the readers' 64 KiB chunks, text, noise.
std::vector<TFile> SampleFiles() {
  Bytes program = ProgramBytes(150000, 1);
  Bytes variant = program;
  // The flips land at 5000, 14000, …, 149000. That makes 17 changed bytes, so b.dll differs from
  // a.dll in only 17 places.
  for (size_t i = 5000; i < variant.size(); i += 9000) variant[i] ^= 0x55;
  // The size is 65539, three bytes past a 64 KiB boundary.
  Bytes cut = ProgramBytes(65536 + 3, 2);
  // The operand of this call occupies 65535–65538, so it straddles the 64 KiB boundary at 65536.
  cut[65534] = 0xE8;
  cut[65536] = 0xE8;  // its operand runs past the member's end
  // ProgramBytes(7, 4) is MZ plus one complete call at offset 2, so tail.exe ends exactly on a
  // call's last operand byte.
  return {{"empty", {}},         {"a.dll", program},          {"b.dll", variant},
          {"cut.exe", cut},      {"text.txt", TextBytes(200000)}, {"noise.bin", RandomBytes(30000, 3)},
          {"one", ToBytes("x")}, {"tail.exe", ProgramBytes(7, 4)}};
}

// Sizes are summed in int64_t. The header and the solid writer both receive this total.
int64_t TotalOf(const std::vector<TFile>& files) {
  int64_t total = 0;
  for (const auto& f : files) total += static_cast<int64_t>(f.Data.size());
  return total;
}

// Builds an archive in memory whose header method is the codec combined with the solid flag. In
// solid mode one THostSolidWriter carries state across all members. Otherwise each member is
// compressed on its own by AppendHostMember. The header's total is narrowed to int32_t.
Bytes MakeArchive(const std::vector<TFile>& files, THostCodec codec, bool solid, int level = 3) {
  TMemoryStream out;
  TQXInstCompress component;
  TArchiveHeader header;
  const int64_t total = TotalOf(files);
  component.MakeArchiveHeader(header, HostCompressID(codec, solid), caMulti, static_cast<int32_t>(total));
  WriteArchiveHeader(out, header);
  std::optional<THostSolidWriter> writer;
  // The writer exists only in solid mode; the plain path never touches the optional.
  if (solid) writer.emplace(codec, level, total);
  for (size_t i = 0; i < files.size(); ++i) {
    TMemoryStream data(files[i].Data);
    const TMemberSource member{files[i].Name, &data, static_cast<int32_t>(files[i].Data.size())};
    if (solid) {
      // The third argument is true only for the final member, telling the writer that the solid
      // stream ends there.
      writer->Append(out, member, i + 1 == files.size(), {});
    } else {
      AppendHostMember(out, member, codec, level, {});
    }
  }
  return out.Data();
}

// Gives a log entry in the form "ClassName: message", which the tests search for.
std::string Describe(const Exception& e) { return std::string(e.ClassName()) + ": " + e.Message(); }

// Walks the archive strictly and expands every member: "name=ok" or
// "name=<exception>" per member, and the expanded files.
struct TExpanded {
  // Entries are "name=ok" or "name=<exception>", joined by "; ". A failure of the walk itself
  // follows after " / ".
  std::string Log;
  // Only members that expanded are added, so indices match the input order only when every member
  // succeeded.
  std::vector<TFile> Files;
};
// Passing false for equipped leaves the component without the host codecs.
TExpanded ExpandAll(const Bytes& archive, bool equipped = true) {
  TExpanded result;
  TMemoryStream file(archive);
  TQXInstCompress component;
  if (equipped) EquipHostCodecs(component);
  // The outer try catches failures of the reader's construction or of Next(). Those end the walk,
  // unlike a single member's failure.
  try {
    TArchiveReader reader(file, component, kStrictReading);
    while (reader.Next()) {
      TMemoryStream dest;
      std::string outcome = "ok";
      try {
        reader.Expand(dest);
        result.Files.push_back({reader.Member().Name, dest.Data()});
      } catch (const Exception& e) {
        outcome = Describe(e);
      }
      result.Log += (result.Log.empty() ? "" : "; ") + reader.Member().Name + "=" + outcome;
    }
  } catch (const Exception& e) {
    result.Log += " / " + Describe(e);
  }
  return result;
}

// Where one member sits in the archive bytes, used to patch headers or flip body bytes in place.
struct TMemberPlace {
  std::string Name;
  int64_t HeaderOffset;
  int64_t BodyOffset;
  int32_t CompressedSize;
};
// Builds an equipped component and runs a strict walk. It only records positions and never expands
// a body.
std::vector<TMemberPlace> Places(const Bytes& archive) {
  std::vector<TMemberPlace> places;
  TMemoryStream file(archive);
  TQXInstCompress component;
  EquipHostCodecs(component);
  TArchiveReader reader(file, component, kStrictReading);
  while (reader.Next()) {
    const TArchiveMember& m = reader.Member();
    // The header offset is computed back from the body: the fixed-size header is followed by the
    // name, then the body.
    places.push_back({m.Name, m.BodyOffset - TMemberHeader::kSize - static_cast<int64_t>(m.Name.size()), m.BodyOffset,
                      m.Header.CompressedSize});
  }
  return places;
}

// Writes value little-endian at archive[at..at+3], overwriting what was there.
void PatchInt32(Bytes& archive, int64_t at, int32_t value) {
  for (int b = 0; b < 4; ++b) archive[static_cast<size_t>(at + b)] = static_cast<uint8_t>(value >> (8 * b));
}

// Where the member header keeps its sizes (see TMemberHeader::Encode).
int64_t ExpandedSizeAt(const TMemberPlace& p) { return p.HeaderOffset + 8; }
// The compressed size follows the expanded size four bytes later, both as four-byte fields patched
// by PatchInt32.
int64_t CompressedSizeAt(const TMemberPlace& p) { return p.HeaderOffset + 12; }

struct TCodecCase {
  THostCodec Codec;
  bool Solid;
};
// Every codec, each plain and solid: the four combinations the per-member tests loop over.
const TCodecCase kCodecCases[] = {
    {THostCodec::Lzma, false}, {THostCodec::Lzma, true}, {THostCodec::Zstd, false}, {THostCodec::Zstd, true}};
std::string Label(const TCodecCase& c) { return std::string(HostCodecName(c.Codec)) + (c.Solid ? " solid" : ""); }

// For each codec, both archives must expand to the same names and bytes in order. An unequipped
// reader must refuse them, and the solid one must be much smaller.
TEST(HostCodecs, EveryCodecSolidOrNotRoundTripsThroughTheStrictWalkAndSolidIsSmaller) {
  const std::vector<TFile> files = SampleFiles();
  for (const THostCodec codec : {THostCodec::Lzma, THostCodec::Zstd}) {
    size_t sizes[2] = {};
    for (const bool solid : {false, true}) {
      SCOPED_TRACE(Label({codec, solid}));
      const Bytes archive = MakeArchive(files, codec, solid);
      // The bool indexes the array: sizes[0] is plain, sizes[1] is solid.
      sizes[solid] = archive.size();
      const TExpanded expanded = ExpandAll(archive);
      ASSERT_EQ(expanded.Files.size(), files.size()) << expanded.Log;
      for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(expanded.Files[i].Name, files[i].Name);
        EXPECT_TRUE(expanded.Files[i].Data == files[i].Data) << files[i].Name;
      }
      // Every member of the custom method, so that any reader without the
      // codecs stops at the header.
      TMemoryStream file(archive);
      TQXInstCompress plain;
      // The exception comes from the reader's constructor, before any member is read.
      EXPECT_THROW(TArchiveReader(file, plain, kStrictReading), EUnrecognizedCompressionMethod);
    }
    // b.dll repeats a.dll: a solid archive stores it almost for nothing.
    EXPECT_LT(sizes[1] + 100000, sizes[0]) << HostCodecName(codec);
  }
}

// Uses the component's name lookup (ExpandFile) rather than the reader. Plain members expand; a
// solid member after the first must be refused without output.
TEST(HostCodecs, TheComponentsOneMemberLookupExpandsPlainMembersAndRefusesSolidOnesThatBuildOnOthers) {
  const std::vector<TFile> files = SampleFiles();
  for (const TCodecCase& c : kCodecCases) {
    SCOPED_TRACE(Label(c));
    const Bytes archive = MakeArchive(files, c.Codec, c.Solid);
    TQXInstCompress component;
    EquipHostCodecs(component);
    // The first member of a solid archive builds on nothing.
    TMemoryStream first(archive);
    TMemoryStream emptyOut;
    // "empty" is the first member, so even a solid archive can expand it alone.
    component.ExpandFile(first, emptyOut, "empty");
    EXPECT_EQ(emptyOut.Size(), 0);
    TMemoryStream file(archive);
    TMemoryStream dest;
    if (!c.Solid) {
      component.ExpandFile(file, dest, "text.txt");
      // files[4] is text.txt in SampleFiles' order.
      EXPECT_TRUE(dest.Data() == files[4].Data);
      // Plain archives need no refusal check.
      continue;
    }
    try {
      component.ExpandFile(file, dest, "text.txt");
      ADD_FAILURE() << "a solid member expanded on its own";
    } catch (const EArchiveDamaged& e) {
      EXPECT_NE(e.Message().find("Cannot expand a member of a solid archive on its own"), std::string::npos)
          << e.Message();
    }
    // The refusal must happen before anything is written to dest.
    EXPECT_EQ(dest.Size(), 0);
  }
}

// Three members: a flipped body byte or an expanded size off by one must fail a.dll. In solid
// archives it must also fail b.txt, which builds on a.dll.
TEST(HostCodecs, DamageAndLyingSizesFailTheMemberAndWhatBuildsOnIt) {
  const std::vector<TFile> files = {{"a.dll", ProgramBytes(40000, 5)}, {"b.txt", TextBytes(40000)},
                                    {"c.txt", TextBytes(100)}};
  struct TDamage {
    const char* What;
    void (*Apply)(Bytes&, const std::vector<TMemberPlace>&);
  };
  // 40001 and 39999 are one above and one below a.dll's true size of 40000.
  const TDamage damages[] = {
      {"a byte of the first body flipped",
       [](Bytes& a, const std::vector<TMemberPlace>& p) { a[static_cast<size_t>(p[0].BodyOffset + p[0].CompressedSize / 2)] ^= 0x40; }},
      {"the first expanded size one larger",
       [](Bytes& a, const std::vector<TMemberPlace>& p) { PatchInt32(a, ExpandedSizeAt(p[0]), 40001); }},
      {"the first expanded size one smaller",
       [](Bytes& a, const std::vector<TMemberPlace>& p) { PatchInt32(a, ExpandedSizeAt(p[0]), 39999); }},
  };
  for (const TCodecCase& c : kCodecCases) {
    for (const TDamage& damage : damages) {
      SCOPED_TRACE(Label(c) + ": " + damage.What);
      Bytes archive = MakeArchive(files, c.Codec, c.Solid);
      // Places reads the still-undamaged archive, so the offsets are correct when the damage is
      // applied.
      damage.Apply(archive, Places(archive));
      const TExpanded expanded = ExpandAll(archive);
      // The first member fails; the second stands on its own unless solid.
      EXPECT_EQ(expanded.Log.find("a.dll=ok"), std::string::npos) << expanded.Log;
      const bool secondOk = expanded.Log.find("b.txt=ok") != std::string::npos;
      // b.txt must succeed exactly when the archive is not solid.
      EXPECT_EQ(secondOk, !c.Solid) << expanded.Log;
      if (c.Solid) {
        EXPECT_NE(expanded.Log.find("b.txt=EHostBodyDamaged: Damaged archive: a member before this one in the solid "
                                    "stream failed to expand"),
                  std::string::npos)
            << expanded.Log;
      }
    }
  }
}

// Stores a.txt's compressed size as three too small or one too large. Either way, b.txt must not
// come out whole.
TEST(HostCodecs, ABodyCutShortOrRunningOnIsDamage) {
  for (const TCodecCase& c : kCodecCases) {
    SCOPED_TRACE(Label(c));
    const std::vector<TFile> files = {{"a.txt", TextBytes(50000)}, {"b.txt", TextBytes(3000)}};
    for (const int delta : {-3, +1}) {
      Bytes archive = MakeArchive(files, c.Codec, c.Solid);
      const auto places = Places(archive);
      // The patch changes only the header's count; the body bytes stay as written.
      PatchInt32(archive, CompressedSizeAt(places[0]), places[0].CompressedSize + delta);
      // The member fails, or (a solid body whose last bytes were not needed
      // for its own data) the walk fails behind it; b.txt never comes out.
      const TExpanded expanded = ExpandAll(archive);
      EXPECT_NE(expanded.Log.find("Damaged archive"), std::string::npos) << expanded.Log;
      EXPECT_EQ(expanded.Log.find("b.txt=ok"), std::string::npos) << expanded.Log;
    }
  }
}

// The standard CRC-32 of the .xz format's headers.
uint32_t Crc32(const uint8_t* bytes, size_t count) {
  // The reflected CRC-32 with polynomial 0xEDB88320, starting from all ones and inverted at the
  // end.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    // 0u − (crc & 1) is all ones when the low bit is set and zero otherwise, which applies the
    // polynomial without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A member whose .xz stream declares a dictionary of 4 GiB - 1 (its block
// header's LZMA2 property rewritten, the header's CRC made to match).
Bytes HugeWindowXz() {
  // These are the same 1000 bytes HugeWindowMembers builds its checksum from.
  const Bytes data = RandomBytes(1000, 9);
  TMemoryStream source(data);
  TMemoryStream body;
  uint32_t sum = 0;
  CompressHostBody(body, source, static_cast<int64_t>(data.size()), THostCodec::Lzma, 1, sum);
  Bytes xz = body.Data();
  const size_t block = 12;  // behind the stream header
  // The block header's first byte stores its length in four-byte units minus one, so a first byte
  // of 2 means a 12-byte header.
  const size_t headerSize = (size_t{xz[block]} + 1) * 4;
  // The offsets used below assume LZMA2 is the block's only filter.
  EXPECT_EQ(xz[block + 2], 0x21);  // LZMA2, the only filter of noise
  xz[block + 4] = 40;
  // The CRC covers the header without its own last four bytes. It is rewritten little-endian so
  // the header still checks after the property change.
  const uint32_t crc = Crc32(&xz[block], headerSize - 4);
  for (int b = 0; b < 4; ++b) xz[block + headerSize - 4 + static_cast<size_t>(b)] = static_cast<uint8_t>(crc >> (8 * b));
  return xz;
}

// A zstd frame of one raw block whose header asks for a 1 GiB window.
Bytes HugeWindowZstd(const Bytes& data) {
  // Zstd magic, then a descriptor byte of 0 (no content size, not single-segment), then a window
  // descriptor. Its exponent 20 is added to the base log of 10, giving a window log of 30.
  Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0x00, (30 - 10) << 3};
  // A zstd block header: bit 0 marks the last block, type 0 (bits 1–2) is raw, and the size sits
  // in the bits from 3 up. For 1000 bytes that is 8001.
  const auto blockHeader = static_cast<uint32_t>(data.size() << 3 | 1);  // raw, last
  // The block header is three bytes, little-endian.
  for (int b = 0; b < 3; ++b) frame.push_back(static_cast<uint8_t>(blockHeader >> (8 * b)));
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

std::vector<test::RawMember> HugeWindowMembers(THostCodec codec) {
  const Bytes data = RandomBytes(1000, 9);
  // For lzma the member's body is HugeWindowXz, which compresses its own copy of the same 1000
  // bytes. For zstd the body is these bytes stored raw.
  test::RawMember m("huge", codec == THostCodec::Lzma ? HugeWindowXz() : HugeWindowZstd(data));
  // The header gives an honest expanded size and checksum, so only the window can cause the
  // refusal.
  m.Method = kMethodCustom;
  m.ExpandedSize = 1000;
  m.Checksum = test::ByteSum(data);
  return {m};
}

TEST(HostCodecs, AWindowPastTheLimitIsRefusedBeforeItIsAllocatedEvenUnderATightAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under address or thread sanitizers the test is skipped rather than run under the address-space
  // limit.
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#endif
  for (const THostCodec codec : {THostCodec::Lzma, THostCodec::Zstd}) {
    SCOPED_TRACE(HostCodecName(codec));
    const Bytes archive = test::BuildArchive(HugeWindowMembers(codec), HostCompressID(codec));
    // In a child whose address space could not hold the window asked for,
    // but holds the limit: the refusal names the window, not memory.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rlimit limit{};
      // The address space is capped at 256 MiB: above the 64 MiB limit the reader allows, below
      // the window the member asks for.
      limit.rlim_cur = limit.rlim_max = rlim_t{256} << 20;
      setrlimit(RLIMIT_AS, &limit);
      const TExpanded expanded = ExpandAll(archive);
      const bool refused = expanded.Log.find("asks for a window larger than the 64 MiB this reader allows") !=
                           std::string::npos;
      // _exit leaves the child without running gtest's or static destructors. Its status tells the
      // parent whether the window refusal was logged.
      _exit(refused ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // On failure the parent repeats the walk without the cap, only to print its log.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ExpandAll(archive).Log;
  }
}

// Setting a nonzero Key must make both the plain append and the solid writer throw.
TEST(HostCodecs, LockedMembersAreRefused) {
  TMemoryStream out;
  TMemoryStream data(ToBytes("abc"));
  TCodecSettings settings;
  settings.Key = 7;
  EXPECT_THROW(AppendHostMember(out, {"a", &data, 3}, THostCodec::Lzma, 1, settings), Exception);
  THostSolidWriter writer(THostCodec::Zstd, 1, 3);
  EXPECT_THROW(writer.Append(out, {"a", &data, 3}, true, settings), Exception);
}

// --- The tool ---------------------------------------------------------------

class HostCodecTool : public ::testing::Test {
 protected:
  // Every test in the fixture starts from the same source tree.
  void SetUp() override {
    WriteTree(src_);
  }
  // The eight sample members, plus sub/again.dll with bytes identical to a.dll, giving nine files
  // across two directories.
  static void WriteTree(const test::ScratchDir& dir) {
    fs::create_directories(dir / "tree/sub");
    for (const auto& f : SampleFiles()) test::WriteFileBytes(dir / ("tree/" + f.Name), f.Data);
    test::WriteFileBytes(dir / "tree/sub/again.dll", ProgramBytes(150000, 1));
  }
  // Returns the shell's exit status. By default the tool's output is discarded; tests pass another
  // redirect to keep stderr or pipe stdout.
  int Run(const std::string& args, const std::string& redirect = " >/dev/null 2>&1") {
    return test::RunCommand(test::ShellQuote(QX_QXARC_PATH) + " " + args + redirect);
  }
  std::string Tree() const { return test::ShellQuote((src_ / "tree").string()); }
  std::string At(const std::string& name) const { return test::ShellQuote((work_ / name).string()); }

  test::ScratchDir src_{"qxhost-src"};
  test::ScratchDir work_{"qxhost-work"};
};

// For each method, plain and solid, the archive bytes must not depend on the job count. Each
// archive must also test, extract and diff back to the tree.
TEST_F(HostCodecTool, CreateWithEveryMethodSolidOrNotGivesTheSameBytesForAnyJobCountAndReadsBack) {
  for (const std::string method : {"lzma", "zstd"}) {
    for (const std::string solid : {"", " --solid"}) {
      SCOPED_TRACE(method + solid);
      Bytes first;
      for (const std::string jobs : {"1", "3"}) {
        const std::string archive = At(method + jobs + ".qxa");
        ASSERT_EQ(Run("create -q --level 2 -j" + jobs + " -m " + method + solid + " " + archive + " -C " + Tree() + " ."), 0);
        const Bytes bytes = test::ReadFileBytes(work_ / (method + jobs + ".qxa"));
        // Only the first job count's archive is stored; the other is compared against it.
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first) << "-j" << jobs;
        ASSERT_EQ(Run("test -q -j" + jobs + " " + archive), 0);
        // The extraction directory differs per method, solid flag and job count, so no run writes
        // over another's output.
        const std::string out = At("out" + method + (solid.empty() ? "" : "s") + jobs);
        ASSERT_EQ(Run("extract -q -j" + jobs + " -C " + out + " " + archive), 0);
        EXPECT_EQ(test::RunCommand("diff -r " + Tree() + " " + out + " >/dev/null"), 0);
      }
      // The -j1 archive just written must list nine lines starting with the method name, one per
      // file in the tree.
      EXPECT_EQ(Run("list " + At(method + "1.qxa"), " | grep -c '^" + method + " ' | grep -qx 9"), 0);
    }
  }
}

// Extracting one named member from a solid archive must produce that file alone.
TEST_F(HostCodecTool, ExtractingOneSolidMemberWritesItAloneAndAPlainBodyIsTheLibrarysOwnFormat) {
  const std::string archive = At("s.qxa");
  ASSERT_EQ(Run("create -q --solid -m lzma --level 1 " + archive + " -C " + Tree() + " ."), 0);
  ASSERT_EQ(Run("extract -q -C " + At("one") + " " + archive + " text.txt"), 0);
  EXPECT_TRUE(test::ReadFileBytes(work_ / "one/text.txt") == TextBytes(200000));
  EXPECT_EQ(test::RunCommand("test $(find " + At("one") + " -type f | wc -l) = 1"), 0);
  // A member kept (-n) is still expanded, to nowhere, for those after it.
  ASSERT_EQ(Run("extract -q -n -C " + At("one") + " " + archive), 0);
  // text.txt was already present, so this run writes only the other members, and the directory
  // must then equal the tree.
  EXPECT_EQ(test::RunCommand("diff -r " + Tree() + " " + At("one") + " >/dev/null"), 0);

  // A plain member's body must decode with the library's own command-line tool, and equally with
  // qxarc decode.
  for (const auto& [method, tool] : {std::pair<std::string, std::string>{"lzma", "xz"}, {"zstd", "zstd"}}) {
    if (test::RunCommand("command -v " + tool + " >/dev/null") != 0) {
      ADD_FAILURE() << tool << " is missing (scripts/test.sh installs it)";
      continue;
    }
    const std::string name = method + ".qxa";
    // This archive is not solid, so a.dll's body is a complete stream on its own.
    ASSERT_EQ(Run("create -q -m " + method + " " + At(name) + " -C " + Tree() + " ."), 0);
    const Bytes archive_bytes = test::ReadFileBytes(work_ / name);
    TMemoryStream file(archive_bytes);
    TQXInstCompress component;
    EquipHostCodecs(component);
    TArchiveReader reader(file, component, kStrictReading);
    while (reader.Next()) {
      if (reader.Member().Name != "a.dll") continue;
      const auto begin = archive_bytes.begin() + reader.Member().BodyOffset;
      // The body is cut from the archive bytes using the offset and compressed size the strict
      // reader reports.
      test::WriteFileBytes(work_ / "body", Bytes(begin, begin + reader.Member().Header.CompressedSize));
    }
    ASSERT_EQ(test::RunCommand(tool + " -dc <" + At("body") + " >" + At("raw")), 0) << tool;
    EXPECT_TRUE(test::ReadFileBytes(work_ / "raw") == ProgramBytes(150000, 1)) << tool;
    // And qxarc decode reads it back the same way.
    ASSERT_EQ(Run("decode -m " + method + " -s 150000 " + At("body") + " " + At("decoded")), 0);
    EXPECT_TRUE(test::ReadFileBytes(work_ / "decoded") == ProgramBytes(150000, 1)) << method;
  }
}

// Flipping a byte mid-body in a.dll must fail a.dll and the member stored after it. The tool must
// exit 1 and write neither at its name.
TEST_F(HostCodecTool, ADamagedSolidMemberFailsWithWhatBuildsOnItAndNothingIsWrittenAtTheirNames) {
  ASSERT_EQ(Run("create -q --solid -m zstd --level 1 " + At("s.qxa") + " -C " + Tree() + " ."), 0);
  Bytes archive = test::ReadFileBytes(work_ / "s.qxa");
  const auto places = Places(archive);
  const auto dll = std::find_if(places.begin(), places.end(), [](const TMemberPlace& p) { return p.Name == "a.dll"; });
  ASSERT_NE(dll, places.end());
  // The member after a.dll is the one that must fail as a consequence, so a.dll must not come
  // last.
  ASSERT_NE(dll + 1, places.end()) << "a.dll is the last member: nothing builds on it";
  archive[static_cast<size_t>(dll->BodyOffset + dll->CompressedSize / 2)] ^= 0x10;
  test::WriteFileBytes(work_ / "s.qxa", archive);
  // Stderr goes to a file so the per-member messages can be checked.
  EXPECT_EQ(Run("extract -q -C " + At("out") + " " + At("s.qxa"), " 2>" + At("err")), 1);
  const Bytes err = test::ReadFileBytes(work_ / "err");
  const std::string messages(err.begin(), err.end());
  EXPECT_NE(messages.find("a.dll: Damaged archive"), std::string::npos) << messages;
  const std::string next = (dll + 1)->Name;
  EXPECT_NE(messages.find(next + ": Damaged archive: a member before this one in the solid stream failed"),
            std::string::npos)
      << messages;
  EXPECT_FALSE(fs::exists(work_ / "out/a.dll"));
  EXPECT_FALSE(fs::exists(work_ / "out" / next));
  // The zero-length member is still written, so the damage does not stop extraction of members it
  // does not reach.
  EXPECT_TRUE(fs::exists(work_ / "out/empty"));
}

// Each argument set combines options the tool must reject with exit status 2, before writing any
// archive.
TEST_F(HostCodecTool, OptionsThatCannotGoTogetherAreUsageErrors) {
  for (const std::string args : {"-m lzma -k 5", "--solid", "-m lh5 --solid", "--level 3", "-m zstd --level 20",
                                 "-m lzma --level 10"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Run("create " + args + " " + At("x.qxa") + " -C " + Tree() + " ."), 2);
  }
}

}  // namespace
}  // namespace qx
