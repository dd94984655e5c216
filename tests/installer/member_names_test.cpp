// Member names decoded from the code page a setup names.
#include <gtest/gtest.h>

#include "installer/member_names.h"

namespace qx {
namespace {

TEST(MemberNames, DecodedFromTheirCodePageOrRefused) {
  const struct {
    const char* stored;
    uint32_t codePage;
    const char* utf8;  // nullptr: no text of that code page
  } cases[] = {
      {"bin\\app.exe", kUtf8CodePage, "bin\\app.exe"},
      {"\xC3\x9C" "ber\\\xE2\x9C\x93.txt", kUtf8CodePage, "\xC3\x9C" "ber\\\xE2\x9C\x93.txt"},
      {"\xDC" "berblick.txt", 1252, "\xC3\x9C" "berblick.txt"},
      {"\x8E" "rger.txt", 850, "\xC3\x84" "rger.txt"},
      // A 1252 name read as UTF-8, and bytes 1252 leaves unassigned.
      {"\xDC" "berblick.txt", kUtf8CodePage, nullptr},
      {"\x81.txt", 1252, nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> name = MemberNameToUtf8(c.stored, c.codePage);
    if (c.utf8 == nullptr) {
      EXPECT_FALSE(name.has_value()) << c.stored << " in " << c.codePage;
    } else {
      ASSERT_TRUE(name.has_value()) << c.stored << " in " << c.codePage;
      EXPECT_EQ(*name, c.utf8);
    }
  }
}

}  // namespace
}  // namespace qx
