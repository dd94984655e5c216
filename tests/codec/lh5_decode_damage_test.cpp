// The LH5 decoder on damaged streams: every code table that cannot be right
// raises ELZHBadDecodeTable, and no input makes it read or write outside its
// tables or loop for ever (run these under the sanitizers).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/frame.h"
#include "codec/lh5_decode_stream_writer.h"
#include "support/codec_samples.h"

namespace qx {
namespace {

using lh5test::BitWriter;
using lh5test::Block;
using lh5test::Item;


std::vector<uint8_t> Expand(const std::vector<uint8_t>& body, int32_t count) {
  return test::ExpandRun(MethodNumber(TMethod::Lh5), body, count).Output;
}

// Fields that make a block valid around the one under test.
constexpr const char* kBlockSize1 = "0000000000000001";
constexpr const char* kLenCodeSingle0 = "00000 00000";       // code lengths: single-code form, t = 0
constexpr const char* kLenCodeRunAndLength1 = "00100 000 000 001 00 001";  // t = 2 code 0, t = 3 code 1
constexpr const char* kSymbolSingleA = "000000000 001000001";  // symbols: single-code form, 'A'
constexpr const char* kSymbolSingleMatch5 = "000000000 100000010";  // single-code form, symbol 258
constexpr const char* kPositionSingle0 = "0000 0000";

std::string ShortRunsPastTheEnd() {
  // Code lengths: t = 1 (short zero run) code 0, t = 3 (length 1) code 1.
  // Symbols 0 and 1 of length 1, then runs of 18 zeros up to entry 505,
  // a run of 3 to entry 508 and one of 3 more, which passes entry 510 (the
  // one entry past the alphabet that a count of 511 may fill).
  std::string bits = "00100 000 001 000 00 001  111111111 1 1";
  for (int i = 0; i < 28; ++i) bits += " 0 1111";
  bits += " 0 0000  0 0000";
  return bits;
}

struct DamageCase {
  const char* name;
  std::string bits;
};

TEST(Lh5DecodeDamage, BadTablesRaise) {
  const std::string b = kBlockSize1;
  const std::string singles = b + kLenCodeSingle0 + kSymbolSingleA;  // positions follow
  const DamageCase cases[] = {
      // Sum test of the format.
      {"code-length code: one code of length 1", b + "00001 001"},
      {"code-length code: three codes of length 1", b + "00011 001 001 001 00"},
      {"symbol code: one code of length 1", b + kLenCodeRunAndLength1 + "000000001 1" + kPositionSingle0},
      {"position code: one code of length 1", singles + "0001 001"},
      // Sums that pass the test modulo 65536 but are over-full.
      {"code-length code: four codes of length 1", b + "00100 001 001 001 00 001"},
      {"symbol code: four codes of length 1", b + "00000 00011 000000100" + kPositionSingle0},
      // Lengths above 16 within the alphabet.
      {"code-length code: length 17", b + "00011 111 1111111111 0 001 001 00"},
      {"position code: length 20", singles + "0010 111 1111111111111 0 001"},
      // Zero runs past the last symbol.
      {"long zero run of 531", b + "00000 00010 111111111 111111111" + kPositionSingle0},
      {"short zero run past entry 510", b + ShortRunsPastTheEnd() + kPositionSingle0},
      {"long zero run to entry 511", b + kLenCodeRunAndLength1 + "111111111 1 1 0 111101010" + kPositionSingle0},
      // Single-code values outside their alphabet.
      {"code-length single code 19", b + "00000 10011" + kSymbolSingleA + kPositionSingle0},
      {"code-length single code 31", b + "00000 11111" + kSymbolSingleA + kPositionSingle0},
      {"symbol single code 510", b + kLenCodeSingle0 + "000000000 111111110" + kPositionSingle0},
      {"symbol single code 511", b + kLenCodeSingle0 + "000000000 111111111" + kPositionSingle0},
      {"position single code 14", singles + "0000 1110"},
      {"position single code 15", singles + "0000 1111"},
      // All-zero sets wherever a code is decoded with them.
      {"all-zero code-length code used by the symbol list", b + "00001 000 000000001" + kPositionSingle0},
      {"all-zero symbol code", b + kLenCodeSingle0 + "000000101" + kPositionSingle0},
      {"all-zero position code used by a match", b + kLenCodeSingle0 + kSymbolSingleMatch5 + "0001 000"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    w.Bits(c.bits);
    EXPECT_THROW(Expand(w.Bytes(), 5), ELZHBadDecodeTable);
  }
}

// The boundaries of the cases above, which are valid.
TEST(Lh5DecodeDamage, BoundariesDecode) {
  const std::string b = kBlockSize1;
  const DamageCase cases[] = {
      {"code-length single code 18", b + "00000 10010" + kSymbolSingleA + kPositionSingle0},
      {"position single code 13", b + kLenCodeSingle0 + kSymbolSingleA + "0000 1101"},
      {"all-zero code-length code that is never used", b + "00001 000" + kSymbolSingleA + kPositionSingle0},
      {"all-zero position code in a block without matches", b + kLenCodeSingle0 + kSymbolSingleA + "0001 000"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    w.Bits(c.bits);
    EXPECT_EQ(Expand(w.Bytes(), 1), std::vector<uint8_t>{'A'});
  }
}

TEST(Lh5DecodeDamage, ErrorCarriesItsFixedMessage) {
  BitWriter w;
  w.Bits(kBlockSize1).Bits("00001 001");
  try {
    Expand(w.Bytes(), 1);
    FAIL() << "no exception";
  } catch (const ELZHBadDecodeTable& e) {
    EXPECT_STREQ(e.what(), "Bad decode table in archive!");
    EXPECT_STREQ(e.ClassName(), "ELZHBadDecodeTable");
  }
}

// A run either ends normally, having written Count bytes or up to 255 more
// (a last match is copied whole), or raises ELZHBadDecodeTable.
void ExpectSoundEnd(const std::vector<uint8_t>& body, int32_t count) {
  try {
    const auto out = Expand(body, count);
    EXPECT_GE(out.size(), static_cast<size_t>(count));
    EXPECT_LE(out.size(), static_cast<size_t>(count) + 255);
  } catch (const ELZHBadDecodeTable&) {
  }
}

TEST(Lh5DecodeDamage, RandomBodiesEndSoundly) {
  std::mt19937 rng(7331);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> body(rng() % 400);
    for (auto& byte : body) byte = static_cast<uint8_t>(rng());
    // Zero-heavy bodies reach the single-code forms and long walks more
    // often than uniform bytes.
    if (round % 3 == 0) {
      for (auto& byte : body) byte &= static_cast<uint8_t>(rng() & rng());
    }
    ExpectSoundEnd(body, 1 + static_cast<int32_t>(rng() % 20000));
  }
}

TEST(Lh5DecodeDamage, DamagedValidStreamsEndSoundly) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<Block> blocks(1 + rng() % 2);
    size_t expanded = 0;
    for (Block& block : blocks) {
      for (int i = static_cast<int>(1 + rng() % 300); i > 0; --i) {
        const auto s = static_cast<uint16_t>(rng() % 3 == 0 ? 256 + rng() % 254 : rng() % 256);
        block.items.push_back({s, static_cast<uint16_t>(s >= 256 ? rng() % 8192 : 0)});
      }
      expanded += lh5test::ExpandItems(block.items).size();
    }
    auto body = lh5test::WriteStream(blocks, &rng);
    for (int flips = static_cast<int>(1 + rng() % 3); flips > 0; --flips) {
      body[rng() % body.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    ExpectSoundEnd(body, static_cast<int32_t>(expanded));
  }
}

}  // namespace
}  // namespace qx
