// Member names between UTF-8 and the installers' code pages: each name both
// ways, and every character or byte that a code page has no place for
// refused where it lies, never replaced by a look-alike.
#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"

namespace qx {
namespace {

using sys::DecodeCodePage;
using sys::EncodeCodePage;

struct NameCase {
  uint32_t CodePage;
  std::string Utf8;
  std::string Bytes;
};

// Double-byte code pages put 5C and ASCII letters into trail bytes: "表" is
// 95 5C and "ア"/"ヂ" differ only in the case of a trail byte in 932, "功" is
// A5 5C in 950. The C library's SHIFT_JIS would read 5C as the yen sign.
const NameCase kNames[] = {
    {1252, "\u00DCberblick.txt", "\xDC" "berblick.txt"},
    {1252, "na\u00EFve \u20AC", "na\xEFve \x80"},
    {932, "\u65E5\u672C", "\x93\xFA\x96\x7B"},
    {932, "\u8868.txt", "\x95\x5C.txt"},
    {932, "\u30A2.txt", "\x83\x41.txt"},
    {932, "\u30C2.txt", "\x83\x61.txt"},
    {932, "a\\b~", "a\\b~"},
    {950, "\u529F", "\xA5\x5C"},
    {936, "\u4E2D\u6587", "\xD6\xD0\xCE\xC4"},
    {949, "\uD55C\uAE00", "\xC7\xD1\xB1\xDB"},
    {1251, "\u041F\u0440\u0438\u0432\u0435\u0442", "\xCF\xF0\xE8\xE2\xE5\xF2"},
    {1253, "\u0391\u03B2", "\xC1\xE2"},
    {437, "\u00DC\u2592", "\x9A\xB1"},
    {850, "\u00DC\u00F8", "\x9A\x9B"},
    {874, "\u0E01", "\xA1"},
    {sys::kCodePageUtf8, "\u65E5\u672C", "\xE6\x97\xA5\xE6\x9C\xAC"},
};

TEST(CodePage, NamesConvertBothWays) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE("code page " + std::to_string(c.CodePage) + ": " + c.Utf8);
    const sys::TTextConversion stored = EncodeCodePage(c.Utf8, c.CodePage);
    ASSERT_TRUE(stored.Ok);
    EXPECT_EQ(stored.Text, c.Bytes);
    const sys::TTextConversion read = DecodeCodePage(c.Bytes, c.CodePage);
    ASSERT_TRUE(read.Ok);
    EXPECT_EQ(read.Text, c.Utf8);
  }
}

struct FaultCase {
  uint32_t CodePage;
  std::string Text;
  size_t Offset;
  size_t Length;
};

TEST(CodePage, CharactersTheCodePageLacksAreRefusedWhereTheyLie) {
  const FaultCase cases[] = {
      {1252, "ab\u65E5c", 2, 3},       // not in 1252
      {1252, "x\u0081", 1, 2},         // a C1 control
      {950, "\u0080", 0, 2},           // a C1 control the C library's 950 would store as 80
      {437, "\u20AC", 0, 3},           // the euro sign is not in 437
      {1251, "\u00DC", 0, 2},          // nor Ü in Cyrillic
      {932, "\u00DC", 0, 2},           // no best fit: Ü does not become U
      {1252, "ok\xC3", 2, 1},          // not UTF-8 at all
      {sys::kCodePageUtf8, "\xC0\xAF", 0, 1},  // an overlong "/"
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE("code page " + std::to_string(c.CodePage) + ": " + c.Text);
    const sys::TTextConversion result = EncodeCodePage(c.Text, c.CodePage);
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.FaultOffset, c.Offset);
    EXPECT_EQ(result.FaultLength, c.Length);
  }
  // A character that no code page of the table holds.
  for (uint32_t codePage : {437u, 850u, 874u, 932u, 936u, 949u, 950u, 1250u, 1251u, 1252u, 1253u, 1254u, 1255u,
                            1256u, 1257u, 1258u}) {
    EXPECT_FALSE(EncodeCodePage("\U0001F642", codePage).Ok) << codePage;
  }
  EXPECT_TRUE(EncodeCodePage("\U0001F642", sys::kCodePageUtf8).Ok);
}

TEST(CodePage, BytesThatAreNoCharacterAreRefusedWhereTheyLie) {
  const FaultCase cases[] = {
      // Unassigned in 1252: some systems read them as C1 controls.
      {1252, "a\x81", 1, 1},
      {1252, "\x8D", 0, 1},
      {1252, "ab\x8F", 2, 1},
      {1252, "\x90", 0, 1},
      {1252, "\x9D" "x", 0, 1},
      {950, "\x80", 0, 1},      // the C library's 950 reads it as the C1 control U+0080
      {932, "a\x83", 1, 1},      // a lead byte without its trail byte
      {932, "\x85\x40", 0, 2},   // a lead byte with no character behind it
      {sys::kCodePageUtf8, "a\xE6\x97", 1, 1},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE("code page " + std::to_string(c.CodePage));
    const sys::TTextConversion result = DecodeCodePage(c.Text, c.CodePage);
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.FaultOffset, c.Offset);
    EXPECT_EQ(result.FaultLength, c.Length);
  }
}

TEST(CodePage, CommandLineNames) {
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"1252", 1252},      {"CP932", 932},       {"cp1258", 1258},      {"437", 437},
      {"utf-8", sys::kCodePageUtf8}, {"UTF8", sys::kCodePageUtf8}, {"65001", sys::kCodePageUtf8},
      {"1259", std::nullopt}, {"shift_jis", std::nullopt}, {"01252", std::nullopt}, {"cp", std::nullopt},
      {"", std::nullopt},     {"1252x", std::nullopt},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(sys::ParseCodePage(text), number) << text;
}

}  // namespace
}  // namespace qx
