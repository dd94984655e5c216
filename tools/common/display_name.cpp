/*
 * Turns a name into text a terminal can show without being driven by it. Bytes below 0x80 go
 * through AppendAscii, and higher bytes are decoded as UTF-8 only for a UTF-8 terminal. Whatever
 * is invalid or Hidden is written as octal escapes.
 */
#include "common/display_name.h"

#include "platform/codepage.h"
#include "platform/files.h"

namespace qx::tools {

namespace {

// Three octal digits, highest first: 0xC3 gives \303 (3, 0, 3).
void AppendOctal(std::string& text, unsigned char byte) {
  text += '\\';
  text += static_cast<char>('0' + (byte >> 6));
  text += static_cast<char>('0' + ((byte >> 3) & 7));
  text += static_cast<char>('0' + (byte & 7));
}

void AppendAscii(std::string& text, unsigned char byte) {
  if (byte >= 0x20 && byte != 0x7F) {
    text += static_cast<char>(byte);
    return;
  }
  switch (byte) {
    case '\a': text += "\\a"; break;
    case '\b': text += "\\b"; break;
    case '\t': text += "\\t"; break;
    case '\n': text += "\\n"; break;
    case '\v': text += "\\v"; break;
    case '\f': text += "\\f"; break;
    case '\r': text += "\\r"; break;
    default: AppendOctal(text, byte); break;
  }
}

// Characters that reorder or break what the terminal shows.
bool Hidden(char32_t code) {
  // Only reached for decoded multi-byte sequences, so the range up to 0x9F catches the C1 controls
  // U+0080-U+009F.
  return code <= 0x9F || code == 0x061C || code == 0x200E || code == 0x200F || code == 0x2028 || code == 0x2029 ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

TTerminalText LocaleTerminalText() {
  static const TTerminalText text = sys::LocaleIsUtf8() ? TTerminalText::Utf8 : TTerminalText::EightBit;
  return text;
}

std::string DisplayName(std::string_view name, TTerminalText terminal) {
  std::string text;
  text.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x80) {
      AppendAscii(text, byte);
      ++i;
      continue;
    }
    char32_t code = 0;
    // Zero, for an invalid sequence or an 8-bit terminal, sends only this byte to octal and
    // resumes at the next one: "é" (C3 A9) becomes \303\251 on an 8-bit terminal.
    const size_t length = terminal == TTerminalText::Utf8 ? sys::DecodeUtf8(name, i, code) : 0;
    if (length == 0) {
      AppendOctal(text, byte);
      ++i;
      continue;
    }
    for (size_t k = 0; k < length; ++k) {
      // A hidden character has every byte of its sequence escaped, so its whole encoding stays
      // visible.
      if (Hidden(code)) {
        AppendOctal(text, static_cast<unsigned char>(name[i + k]));
      } else {
        text += name[i + k];
      }
    }
    i += length;
  }
  return text;
}

std::string DisplayName(std::string_view name) { return DisplayName(name, LocaleTerminalText()); }

}  // namespace qx::tools
