// Names shown on a terminal: what is escaped for a UTF-8 terminal and for an
// 8-bit one.
#include "common/display_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::tools {
namespace {

// Gives one name and what DisplayName must return in each terminal mode. An escaped byte appears
// as a backslash and three octal digits, except newline and tab, which become \n and \t.
struct DisplayCase {
  const char* label;
  std::string name;
  std::string utf8;       // shown where the terminal reads UTF-8
  std::string eightBit;   // shown on an 8-bit terminal
};

// On a UTF-8 terminal, well-formed text stays unless a character is a control or a listed
// bidirectional or formatting mark. Malformed, overlong, surrogate and out-of-range sequences are
// escaped byte by byte. On an 8-bit terminal every byte from 80h up is escaped as well. The
// character kept at the end of several cases marks where the escaped set stops. The raw CSI
// literal is split so the hex escape does not swallow the 2 after it.
const std::vector<DisplayCase> kCases = {
    {"plain ASCII, backslash kept", "dir\\file name.txt", "dir\\file name.txt", "dir\\file name.txt"},
    {"C0 controls and DEL", "a\x1b[2J\n\t\x01\x7f", "a\\033[2J\\n\\t\\001\\177", "a\\033[2J\\n\\t\\001\\177"},
    {"letters outside ASCII", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
     "caf\\303\\251 \\342\\202\\254 \\360\\237\\230\\200"},
    {"raw CSI byte", "a\x9b" "2Jb", "a\\2332Jb", "a\\2332Jb"},
    {"C1 controls U+0080 and U+009B, U+009F", "\xc2\x80|\xc2\x9b|\xc2\x9f|\xc2\xa0",
     "\\302\\200|\\302\\233|\\302\\237|\xc2\xa0", "\\302\\200|\\302\\233|\\302\\237|\\302\\240"},
    {"right-to-left override", "evil\xe2\x80\xaetxt.exe", "evil\\342\\200\\256txt.exe",
     "evil\\342\\200\\256txt.exe"},
    {"bidirectional embeddings and isolates", "\xe2\x80\xaa\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xaa",
     "\\342\\200\\252\\342\\200\\255\\342\\201\\246\\342\\201\\251\xe2\x81\xaa",
     "\\342\\200\\252\\342\\200\\255\\342\\201\\246\\342\\201\\251\\342\\201\\252"},
    {"marks and separators", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x8d",
     "\\342\\200\\216\\342\\200\\217\\330\\234\\342\\200\\250\\342\\200\\251\xe2\x80\x8d",
     "\\342\\200\\216\\342\\200\\217\\330\\234\\342\\200\\250\\342\\200\\251\\342\\200\\215"},
    {"stray continuation, lone lead, cut sequence", "\x80|\xc3|\xe2\x80", "\\200|\\303|\\342\\200",
     "\\200|\\303|\\342\\200"},
    {"overlong forms", "\xc0\xaf|\xe0\x80\xaf|\xf0\x80\x80\xaf", "\\300\\257|\\340\\200\\257|\\360\\200\\200\\257",
     "\\300\\257|\\340\\200\\257|\\360\\200\\200\\257"},
    {"surrogate, past U+10FFFF, bytes never used", "\xed\xa0\x80|\xf4\x90\x80\x80|\xfe\xff",
     "\\355\\240\\200|\\364\\220\\200\\200|\\376\\377", "\\355\\240\\200|\\364\\220\\200\\200|\\376\\377"},
    {"Latin-1 text", "high \xe9\xff.txt", "high \\351\\377.txt", "high \\351\\377.txt"},
};

TEST(DisplayNameTest, EscapesWhatCouldDriveOrReorderTheTerminal) {
  for (const DisplayCase& c : kCases) {
    // SCOPED_TRACE tags any failing expectation with the case's label.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DisplayName(c.name, TTerminalText::Utf8), c.utf8);
    EXPECT_EQ(DisplayName(c.name, TTerminalText::EightBit), c.eightBit);
    // Escapes are plain ASCII: showing a shown name changes nothing more.
    EXPECT_EQ(DisplayName(c.utf8, TTerminalText::Utf8), c.utf8);
    EXPECT_EQ(DisplayName(c.eightBit, TTerminalText::EightBit), c.eightBit);
  }
}

}  // namespace
}  // namespace qx::tools
