/*
 * Converts member names between this system's text, UTF-8 and an optional code page, and builds
 * extraction paths from the decoded text. Store converts system text to UTF-8, then to the code
 * page, and decodes the result again, refusing bytes that would read back as another name. Decode,
 * DecodeSystemText and SystemText are single steps, and each returns its input unchanged when no
 * code page is set. Failures raise ENameNotConverted naming the offending bytes or character,
 * while Shown falls back to escaped bytes instead of raising.
 */
#include "common/name_code_page.h"

#include <algorithm>
#include <cstdio>

#include "installer/member_path.h"
#include "platform/codepage.h"

namespace qx::tools {

namespace {

std::string Hex(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    char piece[8];
    // Bytes joined by single spaces, as in "0x41 0xC3".
    std::snprintf(piece, sizeof piece, "%s0x%02X", text.empty() ? "" : " ", static_cast<unsigned char>(c));
    text += piece;
  }
  return text;
}

// "U+65E5" for one UTF-8 character.
std::string CodePoint(const std::string& utf8) {
  uint32_t value = static_cast<unsigned char>(utf8[0]);
  if (utf8.size() > 1) {
    // Keeps the lead byte's payload bits, four for a 3-byte sequence (0x7F>>3 = 0x0F). E6 97 A5
    // gives 0x6, then 0x197, then 0x65E5.
    value &= 0x7Fu >> utf8.size();
    for (size_t i = 1; i < utf8.size(); ++i) value = value << 6 | (static_cast<unsigned char>(utf8[i]) & 0x3Fu);
  }
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(value));
  return text;
}

// One character for a message: as this system writes it where it can, and
// by its number.
std::string Character(const std::string& utf8) {
  const sys::TTextConversion here = sys::Utf8ToSystemText(utf8);
  return here.Ok ? "\"" + here.Text + "\" (" + CodePoint(utf8) + ")" : CodePoint(utf8);
}

std::string Fault(const std::string& bytes, const sys::TTextConversion& result) {
  // The failed conversion's FaultOffset and FaultLength select the offending bytes of the input.
  const std::string piece = bytes.substr(result.FaultOffset, result.FaultLength);
  return (piece.size() == 1 ? "byte " : "bytes ") + Hex(piece) + " at offset " + std::to_string(result.FaultOffset);
}

}  // namespace

std::string TNameCodePage::Label() const {
  return codePage_ ? sys::CodePageLabel(*codePage_) : std::string("the bytes as they are");
}

TNameCodePage::TName TNameCodePage::Store(const std::string& systemName) const {
  // Without a code page, the stored bytes and the checked text are the same string.
  if (!codePage_) return {systemName, systemName};
  const sys::TTextConversion utf8 = sys::SystemTextToUtf8(systemName);
  if (!utf8.Ok) {
    throw ENameNotConverted("the name is not valid " + sys::SystemEncodingLabel() + " (" + Fault(systemName, utf8) +
                            "), so it cannot be converted to " + Label());
  }
  const sys::TTextConversion stored = sys::EncodeCodePage(utf8.Text, *codePage_);
  if (!stored.Ok) {
    throw ENameNotConverted("the name holds " +
                            Character(utf8.Text.substr(stored.FaultOffset, stored.FaultLength)) + ", which " +
                            Label() + " cannot hold");
  }
  // Some conversions map a character to the bytes of another (glibc's 932
  // stores "¥" as 0x5C, the byte of "\\"): the bytes stored must read back
  // as the name the checks see, or they would check one name and store
  // another.
  const sys::TTextConversion back = sys::DecodeCodePage(stored.Text, *codePage_);
  if (!back.Ok || back.Text != utf8.Text) {
    std::string reason = "the name is stored in " + Label() + " as bytes that read back as another name";
    // Looks for the first character that fails a round trip on its own, to name it in the message.
    // If none does, the general message stays. Each step advances at least one byte, so an invalid
    // sequence cannot stall the loop.
    for (size_t at = 0, length = 0; at < utf8.Text.size(); at += length) {
      length = std::max<size_t>(1, sys::Utf8SequenceLength(utf8.Text, at));
      const std::string character = utf8.Text.substr(at, length);
      const sys::TTextConversion bytes = sys::EncodeCodePage(character, *codePage_);
      const sys::TTextConversion read = sys::DecodeCodePage(bytes.Text, *codePage_);
      // A character that cannot be encoded by itself, or that reads back as itself, is passed
      // over.
      if (!bytes.Ok || (read.Ok && read.Text == character)) continue;
      reason = "the name holds " + Character(character) + ", which " + Label() + " stores as " + Hex(bytes.Text) +
               (read.Ok ? ", read back as " + Character(read.Text) : std::string(", which does not read back"));
      break;
    }
    throw ENameNotConverted(reason);
  }
  return {stored.Text, utf8.Text};
}

std::string TNameCodePage::Decode(const std::string& stored) const {
  if (!codePage_) return stored;
  const sys::TTextConversion text = sys::DecodeCodePage(stored, *codePage_);
  if (!text.Ok) throw ENameNotConverted("the name does not decode in " + Label() + " (" + Fault(stored, text) + ")");
  return text.Text;
}

std::string TNameCodePage::DecodeSystemText(const std::string& systemText) const {
  if (!codePage_) return systemText;
  const sys::TTextConversion utf8 = sys::SystemTextToUtf8(systemText);
  if (!utf8.Ok) {
    throw ENameNotConverted("\"" + systemText + "\" is not valid " + sys::SystemEncodingLabel() + " (" +
                            Fault(systemText, utf8) + ")");
  }
  return utf8.Text;
}

std::string TNameCodePage::SystemText(const std::string& decoded) const {
  if (!codePage_) return decoded;
  const sys::TTextConversion here = sys::Utf8ToSystemText(decoded);
  if (!here.Ok) {
    throw ENameNotConverted("the name holds " + CodePoint(decoded.substr(here.FaultOffset, here.FaultLength)) +
                            ", which this system's names (" + sys::SystemEncodingLabel() + ") cannot hold");
  }
  return here.Text;
}

std::filesystem::path TNameCodePage::RelativePath(const std::string& decoded) const {
  // The checks run on the decoded text; where this system's names are in
  // another form, the path is made of that form.
  std::filesystem::path relative = MemberRelativePath(decoded);
  // When the system's form equals the decoded text the first path is used. Otherwise the checks
  // run again on the system form, so both forms must pass.
  const std::string here = SystemText(decoded);
  return here == decoded ? relative : MemberRelativePath(here);
}

std::string TNameCodePage::Shown(const std::string& stored) const {
  if (!codePage_) return stored;
  try {
    return SystemText(Decode(stored));
  } catch (const ENameNotConverted&) {
    // A name that does not decode, or cannot be written in this system's text, is shown as escaped
    // bytes rather than raising.
    return EscapeHighBytes(stored);
  }
}

std::string EscapeHighBytes(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      escaped += c;
      continue;
    }
    // Three octal digits as in DisplayName, so 0xE6 becomes \346. Bytes below 0x80, the backslash
    // included, pass unchanged.
    escaped += '\\';
    escaped += static_cast<char>('0' + (byte >> 6));
    escaped += static_cast<char>('0' + ((byte >> 3) & 7));
    escaped += static_cast<char>('0' + (byte & 7));
  }
  return escaped;
}

}  // namespace qx::tools
