// Writes the seed corpora of the fuzz targets into <dir>/<target>/: the
// edge-case vectors of the codecs and bodies, archives and setups made by the
// library's own writers, framed the way each target reads its input.
//
// Usage: make_seeds <dir>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/inst_compress.h"
#include "codec/frame.h"
#include "codec/lh5_decode_stream_writer.h"
#include "fuzz_util.h"

using namespace qx;
using namespace qx::fuzz;
namespace fs = std::filesystem;

namespace {

// gRoot must be set by main before any Seed call. gCount runs across all targets, so every file
// name is unique and the total can be printed at the end.
fs::path gRoot;
int gCount = 0;

void Seed(const std::string& target, const Bytes& data) {
  const fs::path dir = gRoot / target;
  fs::create_directories(dir);
  char name[32];
  std::snprintf(name, sizeof name, "seed-%04d", gCount++);
  WriteFile(dir / name, data);
}

// Puts the given front bytes before the rest, matching each target's [options]... layout.
Bytes Framed(std::initializer_list<uint8_t> front, const Bytes& rest) {
  Bytes out(front);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Sample contents: text with repeats, a run, pseudo-random bytes, and one
// crossing a block of the frame.
std::vector<Bytes> Samples() {
  std::vector<Bytes> out;
  out.push_back(Text("A"));
  out.push_back(Text("abracadabra abracadabra abracadabra"));
  std::string text;
  // Grows the text until it holds at least 20000 bytes. Because i % 97 repeats the labels, whole
  // lines recur at a long distance.
  for (int i = 0; text.size() < 20000; ++i) text += "line " + std::to_string(i % 97) + ": the quick brown fox\n";
  out.push_back(Text(text));
  out.push_back(Bytes(9000, 0x41));
  Bytes noise(3000);
  // A fixed start value makes the same noise on every run, so the seeds do not change between
  // builds.
  uint32_t x = 12345;
  for (uint8_t& b : noise) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte of each step, since the low bits of a power-of-two linear congruential
    // generator repeat with short periods.
    b = static_cast<uint8_t>(x >> 24);
  }
  out.push_back(noise);
  return out;
}

// UnlimitedOutput lets even the noise sample produce a body. The checksum is dropped, and only the
// written stream is returned.
Bytes Compress(const Bytes& data, uint8_t method, int32_t key) {
  TCodecSettings settings;
  settings.Key = key;
  settings.UnlimitedOutput = true;
  TMemoryStream in(data);
  TMemoryStream out;
  uint32_t sum = 0;
  RunCodec(settings, out, in, static_cast<int32_t>(data.size()), 0, method, sum, false, false);
  return out.Data();
}

struct Member {
  std::string Name;
  Bytes Data;
  uint8_t Method;
};

// Makes an "LH5" archive whose header holds the int32 total of the member sizes. Each member is
// appended with its own method and the same key that the component was given.
Bytes Archive(const std::vector<Member>& members, int32_t key) {
  TMemoryStream out;
  TQXInstCompress component;
  component.Key = key;
  TArchiveHeader header;
  int32_t total = 0;
  for (const Member& m : members) total += static_cast<int32_t>(m.Data.size());
  component.MakeArchiveHeader(header, "LH5", caMulti, total);
  WriteArchiveHeader(out, header);
  for (const Member& m : members) {
    TMemoryStream data(m.Data);
    AppendMember(out, TMemberSource{m.Name, &data, static_cast<int32_t>(m.Data.size())}, m.Method, key);
  }
  return out.Data();
}

// Little-endian, the byte order ModelScan uses to read the slot.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A file of size bytes with the marker at offset and the slot behind it.
Bytes PayloadFile(size_t size, size_t offset, const Bytes& slot) {
  // Writes the marker and slot only where they fit inside size. Near the end they are cut off:
  // PayloadFile(50, 40, ...) puts the marker at 40..47 but only two slot bytes at 48..49.
  Bytes file(size, 0x90);
  const Bytes marker = Text("QXI_SIZE");
  for (size_t i = 0; i < marker.size() && offset + i < size; ++i) file[offset + i] = marker[i];
  for (size_t i = 0; i < slot.size() && offset + 8 + i < size; ++i) file[offset + 8 + i] = slot[i];
  return file;
}

// LH5 bodies with unusual but valid code tables, from the decoder tests'
// stream writer: codes longer than the lookup width in every alphabet,
// single-code forms, the farthest position, several blocks with random
// codes. Each comes with the size it expands to.
std::vector<std::pair<Bytes, int32_t>> Lh5TableBodies() {
  using namespace qx::lh5test;
  std::vector<std::pair<Bytes, int32_t>> out;
  // Joins the items of all blocks and expands them, to get the size each body should expand to.
  auto add = [&out](const std::vector<Block>& blocks, std::mt19937* rng) {
    std::vector<Item> all;
    for (const Block& block : blocks) all.insert(all.end(), block.items.begin(), block.items.end());
    out.emplace_back(WriteStream(blocks, rng), static_cast<int32_t>(ExpandItems(all).size()));
  };
  {
    Block block;
    // The lengths make a complete code: 1..12 sum to 1 - 2^-12, and 14, 14, 15, 15, 15, 16, 16 add
    // 2^-13 + 4 * 2^-15 = 2^-12.
    block.lenCodes = Code::Lengths({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 14, 15, 15, 15, 16, 16});
    std::vector<uint8_t> symbols(510, 0);
    const int chain[] = {'e', 't', 'a', 'o', 256, 'n', 509, 's', 'h', 300, 'r', 'd', 'l', 'u', 'c', 'm', 'w'};
    for (int i = 0; i < 16; ++i) symbols[static_cast<size_t>(chain[i])] = static_cast<uint8_t>(i + 1);
    symbols['w'] = 16;
    block.symbols = Code::Lengths(symbols);
    std::vector<uint8_t> positions(14, 0);
    for (int k = 0; k < 13; ++k) positions[static_cast<size_t>(k)] = static_cast<uint8_t>(k + 1);
    positions[13] = 13;
    block.positions = Code::Lengths(positions);
    // Values of 256 or more are pushed as a raw Item, not as a Literal.
    for (const int c : chain) block.items.push_back(c < 256 ? Item::Literal(static_cast<uint8_t>(c)) : Item{static_cast<uint16_t>(c), 0});
    // Gives fourteen length-3 matches whose second value is 0, and then (1 << (k - 1)) + k % 3: k
    // = 1 gives 2, k = 2 gives 4, and k = 13 gives 4097.
    for (int k = 0; k < 14; ++k) block.items.push_back(Item::Match(3, k == 0 ? 0 : (1 << (k - 1)) + k % 3));
    add({block}, nullptr);
  }
  {
    Block single;
    // Every item in this block is the same, so only one symbol of each alphabet is in use.
    for (int i = 0; i < 20; ++i) single.items.push_back(Item::Match(256, 8191));
    Block literals;
    literals.items.push_back(Item::Literal('x'));
    literals.items.push_back(Item::Match(10, 0));
    add({single, literals}, nullptr);
  }
  // The fixed seed keeps the random blocks the same on every run.
  std::mt19937 rng(20261212);
  for (int round = 0; round < 4; ++round) {
    // Makes 1 to 3 blocks of 1 to 400 items each. About a third of the symbols fall in 256..509
    // and get a second value below 2000; the rest are 'a'..'h' with 0.
    std::vector<Block> blocks(1 + rng() % 3);
    for (Block& block : blocks) {
      const int items = 1 + static_cast<int>(rng() % 400);
      for (int i = 0; i < items; ++i) {
        const auto symbol = static_cast<uint16_t>(rng() % 3 == 0 ? 256 + rng() % 254 : 'a' + rng() % 8);
        block.items.push_back({symbol, static_cast<uint16_t>(symbol >= 256 ? rng() % 2000 : 0)});
      }
    }
    add(blocks, &rng);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  gRoot = argv[1];
  const std::vector<Bytes> samples = Samples();

  // fuzz_expand: [options][more options][DestSize u16][key u32][body]
  for (const Bytes& body : {Bytes{}, Bytes{0x41, 0x94, 0x05}, Bytes{0x41, 0x94, 0x05, 0x94, 0x03},
                            Bytes{0x94, 0x00, 0x94, 0x04}, Bytes{0x94, 0x03}, Bytes{0x41, 0x94}}) {
    // Per the layout above, the eight zero bytes are both option bytes, a DestSize of 0 and a key
    // of 0.
    Seed("fuzz_expand", Framed({0, 0, 0, 0, 0, 0, 0, 0}, body));
  }
  Seed("fuzz_expand", Framed({1, 0, 1, 0, 0, 0, 0, 0}, {0xE6, 0x80}));
  Seed("fuzz_expand", Framed({1, 0, 1, 0, 0, 0, 0, 0}, {0xC6, 0x00}));
  Seed("fuzz_expand", Framed({1, 0, 8, 0, 0, 0, 0, 0}, {0xE6, 0xC8, 0x00, 0x00}));
  const uint32_t key = 0x5A3C9F11;
  for (const Bytes& sample : samples) {
    // The DestSize field is u16, so a larger sample would be clipped to 0xFFFF; the 20000-byte
    // text fits.
    const auto n = static_cast<uint16_t>(sample.size() > 0xFFFF ? 0xFFFF : sample.size());
    for (uint8_t method : {kMethodLzh, kMethodLh5}) {
      const uint8_t sel = method == kMethodLzh ? 1 : 2;
      Seed("fuzz_expand", Framed({sel, 0, uint8_t(n), uint8_t(n >> 8), 0, 0, 0, 0}, Compress(sample, method, 0)));
      // The keyed variant sets 4 and 8 in the first byte and 2 in the second, puts the key in
      // little-endian order, and compresses the body with that same key.
      Seed("fuzz_expand", Framed({uint8_t(sel | 4 | 8), 2, uint8_t(n), uint8_t(n >> 8), uint8_t(key),
                                  uint8_t(key >> 8), uint8_t(key >> 16), uint8_t(key >> 24)},
                                 Compress(sample, method, static_cast<int32_t>(key))));
    }
    // fuzz_round_trip: [options][key u32][data]
    Seed("fuzz_round_trip", Framed({0, 0, 0, 0, 0}, sample));
    // Options 3 is LH5 with the key; 757's 5 is LH5 under the ordinary output limit.
    Seed("fuzz_round_trip", Framed({3, uint8_t(key), uint8_t(key >> 8), uint8_t(key >> 16), uint8_t(key >> 24)}, sample));
    Seed("fuzz_round_trip", Framed({5, 0, 0, 0, 0}, sample));
  }

  for (const auto& [body, expandedSize] : Lh5TableBodies()) {
    const auto n = static_cast<uint16_t>(std::min(expandedSize, 0xFFFF));
    Seed("fuzz_expand", Framed({2, 0, uint8_t(n), uint8_t(n >> 8), 0, 0, 0, 0}, body));
  }

  // fuzz_archive_walk and fuzz_qxarc_extract: [options][key u32][archive]
  const std::vector<Member> installer = {
      {"readme.txt", samples[1], kMethodStored},
      {kInstallerMemberName, samples[2], kMethodLh5},
      {"a", samples[3], kMethodLzh},
      {"a", samples[4], kMethodStored},
  };
  // Each archive is made unkeyed and keyed. The first byte carries the values 0..3, with 4 added
  // when keyed, and the key follows.
  for (int32_t k : {0, static_cast<int32_t>(key)}) {
    const Bytes archive = Archive(installer, k);
    for (uint8_t name = 0; name < 4; ++name) {
      Seed("fuzz_archive_walk", Framed({uint8_t(name | (k != 0 ? 4 : 0)), uint8_t(k), uint8_t(k >> 8),
                                        uint8_t(k >> 16), uint8_t(k >> 24)}, archive));
    }
  }
  // The names try "..", absolute and drive paths, names that clash with directories, and paths
  // through "link" and "flink", the links that fuzz_qxarc_extract can place in the target.
  const std::vector<Member> names = {
      {"dir\\sub\\file.txt", samples[1], kMethodLh5}, {"..\\escape.txt", samples[0], kMethodStored},
      {"/abs.txt", samples[0], kMethodStored},         {"c:drive.txt", samples[0], kMethodStored},
      {"dir\\..\\..\\up.txt", samples[0], kMethodStored}, {".\\dot\\./x.txt", samples[3], kMethodLzh},
      {"dir", samples[0], kMethodStored},              {"dir\\sub", samples[0], kMethodStored},
      {"link\\x.txt", samples[0], kMethodStored},       {"flink", samples[1], kMethodLh5},
      {"a", samples[0], kMethodStored},
  };
  // Options 0 is plain, 2 adds the links, 6 also limits extraction to "a" and "dir/sub/file.txt",
  // and 1 uses the key.
  Seed("fuzz_qxarc_extract", Framed({0, 0, 0, 0, 0}, Archive(names, 0)));
  Seed("fuzz_qxarc_extract", Framed({2, 0, 0, 0, 0}, Archive(names, 0)));
  Seed("fuzz_qxarc_extract", Framed({6, 0, 0, 0, 0}, Archive(names, 0)));
  Seed("fuzz_qxarc_extract", Framed({1, uint8_t(key), uint8_t(key >> 8), uint8_t(key >> 16), uint8_t(key >> 24)},
                                    Archive(names, static_cast<int32_t>(key))));
  // This archive holds two members both named "a".
  Seed("fuzz_qxarc_extract", Framed({0, 0, 0, 0, 0}, Archive(installer, 0)));

  // fuzz_locate_payload: the whole input is the file.
  Seed("fuzz_locate_payload", PayloadFile(200, 40, Le32(100)));
  // A slot starting with 'X' makes the model expect 0.
  Seed("fuzz_locate_payload", PayloadFile(200, 40, Text("XXXX")));
  // Read as signed this is -16, which passes the size test, so the model expects -16.
  Seed("fuzz_locate_payload", PayloadFile(200, 40, Le32(0xFFFFFFF0u)));
  // The value equals the file size, so the model expects 0.
  Seed("fuzz_locate_payload", PayloadFile(200, 40, Le32(200)));
  Seed("fuzz_locate_payload", PayloadFile(50, 40, Le32(1)));
  // The marker at 16380..16387 crosses the first block's end. The next block starts at 16384 - 8 =
  // 16376 and finds it at i = 4.
  Seed("fuzz_locate_payload", PayloadFile(20000, 16380, Le32(19000)));  // across a block boundary
  // The marker fills the first block's last 8 bytes (i + 8 = n), and its slot lies in the next
  // block.
  Seed("fuzz_locate_payload", PayloadFile(20000, 16376, Le32(19000)));  // the block's last 8 bytes
  Bytes twice = PayloadFile(40000, 100, Le32(0));                       // a 0 slot, then another marker
  const Bytes second = PayloadFile(40000, 30000, Le32(35000));
  // Copies the marker and slot (12 bytes) to 30000, which lies in the second block (16376 to
  // 32760). The model passes over the 0 slot at 100 and expects 35000.
  std::copy(second.begin() + 30000, second.begin() + 30012, twice.begin() + 30000);
  Seed("fuzz_locate_payload", twice);
  std::printf("%d seeds written to %s\n", gCount, gRoot.c_str());
  return 0;
}
