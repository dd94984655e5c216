// Names from archives and file systems as they may be shown on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace qx::tools {

// How the terminal reads the bytes from 80 up.
enum class TTerminalText {
  Utf8,      // as UTF-8 (the locale's codeset is UTF-8)
  EightBit,  // one character per byte, where 80-9F may be controls (9B: CSI)
};

// What the locale says of the terminal (decided once).
TTerminalText LocaleTerminalText();

// The name with every byte that could drive the terminal or misorder what
// it shows written as an escape: the control bytes 00-1F and 7F (\a \b \t
// \n \v \f \r, the others as \ooo in octal) and, as \ooo for each byte:
// - reading UTF-8: every byte that is not part of valid UTF-8 (0x9B
//   included), the C1 controls U+0080-U+009F, the bidirectional controls
//   U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069 and the line and
//   paragraph separators U+2028, U+2029;
// - reading 8-bit text: every byte from 80 up.
// Everything else, the backslash (the archive's separator) included, stays
// as it is, so that a crafted name can neither drive the terminal, fake a
// line nor show its letters in another order. Applying it twice changes
// nothing more.
std::string DisplayName(std::string_view name, TTerminalText terminal);
// The same for the terminal that the locale describes.
std::string DisplayName(std::string_view name);

}  // namespace qx::tools
