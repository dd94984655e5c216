// Text in the code pages that archive member names are written in. An
// installer hands member names to the ANSI file functions of Windows, which
// read them in the system's code page; the tools convert names between that
// code page and this system's own names: UTF-8 on POSIX, the ANSI code page
// on Windows. No conversion ever substitutes a look-alike for a character
// that the target cannot hold: it fails and says where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qx::sys {

// The Windows number of UTF-8.
inline constexpr uint32_t kCodePageUtf8 = 65001;

// The code page a command line names: "1252", "cp1252" (any case),
// "utf-8", "utf8" or "65001"; nothing for one that is not supported.
std::optional<uint32_t> ParseCodePage(std::string_view text);
// The names ParseCodePage takes, for messages: "437, 850, ..., utf-8".
const char* SupportedCodePages();
// "code page 1252", or "UTF-8".
std::string CodePageLabel(uint32_t codePage);

// The outcome of a conversion: the text, or where the first character that
// failed lies in the input (its offset and its length in bytes).
struct TTextConversion {
  bool Ok = false;
  std::string Text;
  size_t FaultOffset = 0;
  size_t FaultLength = 0;
};

// Bytes in codePage to UTF-8. Fails on bytes that are no character of the
// code page; in code pages other than UTF-8 also on those that stand for C1
// controls (U+0080 to U+009F), which some systems give to unassigned bytes
// (81, 8D, 8F, 90, 9D in 1252) and others refuse.
TTextConversion DecodeCodePage(std::string_view bytes, uint32_t codePage);
// UTF-8 to bytes in codePage. Fails on text that is not valid UTF-8 and on
// characters that the code page cannot hold (C1 controls included, outside
// UTF-8).
TTextConversion EncodeCodePage(std::string_view utf8, uint32_t codePage);

// This system's names to UTF-8 and back: on POSIX the names are UTF-8 and
// only checked (a name that is not valid UTF-8 fails); on Windows they are
// in the ANSI code page and converted as the two functions above do, or,
// in a tool that took its command line as Unicode (CommandLineArguments in
// files.h), in UTF-8 as on POSIX.
TTextConversion SystemTextToUtf8(std::string_view text);
TTextConversion Utf8ToSystemText(std::string_view utf8);
// A path as this program's file functions take it (on Windows in the ANSI
// code page, where a character it lacks becomes "?", or in UTF-8, as
// above), and back.
std::string SystemPathText(const std::filesystem::path& path);
std::filesystem::path SystemPath(const std::string& text);
// From now on this program's names are UTF-8 on every system: on Windows
// the narrow paths the library takes and gives are UTF-8 rather than the
// ANSI code page, so that a name needs no character the ANSI code page
// holds. Call it once, before any thread starts; elsewhere it does nothing.
void UseUtf8SystemNames();
// What this system's names are in, for messages: "UTF-8", "code page 1252".
std::string SystemEncodingLabel();
// The code page member names are stored in when none is named: on Windows
// with UTF-8 names, the ANSI code page, which the installer's ANSI file
// functions read them in (names of other characters then fail rather than
// turn into "?"); elsewhere none, the names' bytes being stored as they are.
std::optional<uint32_t> DefaultNameCodePage();

// The text with its letters in upper case one for one ("ä" to "Ä", "ÿ" to
// "Ÿ"), as Windows file systems compare names. Text that is not valid UTF-8
// is given back as it is; where the system knows no Unicode case mapping
// only a-z change.
std::string UpperCaseUtf8(std::string_view utf8);
// The UTF-8 bytes of a code point.
std::string EncodeUtf8(char32_t code);

// The length of the valid UTF-8 sequence at text[at] (1 to 4), or 0 when
// none starts there (overlong forms, surrogates and values above U+10FFFF
// are invalid).
size_t Utf8SequenceLength(std::string_view text, size_t at);
// The same, with the code point of the sequence.
size_t DecodeUtf8(std::string_view text, size_t at, char32_t& code);
// The text itself when it is valid UTF-8, else where it stops being so.
TTextConversion CheckUtf8(std::string_view text);

}  // namespace qx::sys
