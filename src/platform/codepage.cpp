// The parts of the code page conversions that are the same on every system.
#include "platform/codepage.h"

#include <algorithm>

namespace qx::sys {

namespace {

// The numbers ParseCodePage accepts besides UTF-8; the text of SupportedCodePages lists them
// separately, so the two must be changed together.
constexpr uint32_t kSupported[] = {437, 850, 874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};

// Folds ASCII letters only, enough for the "cp" prefix and the UTF-8 names.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// For example, "CP1252" becomes "cp1252", loses its prefix and gives 1252, while "cp0437" or
// "1200" give nothing.
std::optional<uint32_t> ParseCodePage(std::string_view text) {
  std::string lower;
  for (char c : text) lower += Lower(c);
  if (lower == "utf-8" || lower == "utf8" || lower == "65001") return kCodePageUtf8;
  std::string_view digits = lower;
  if (digits.substr(0, 2) == "cp") digits.remove_prefix(2);
  // At most five digits keeps the number below 100000, so it cannot overflow; a leading zero is
  // refused.
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
  uint32_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  if (std::find(std::begin(kSupported), std::end(kSupported), number) == std::end(kSupported)) return std::nullopt;
  return number;
}

const char* SupportedCodePages() {
  return "437, 850, 874, 932, 936, 949, 950, 1250 to 1258, utf-8";
}

std::string CodePageLabel(uint32_t codePage) {
  return codePage == kCodePageUtf8 ? std::string("UTF-8") : "code page " + std::to_string(codePage);
}

// Returns the sequence's length, or 0 at the end of the text, on a bad or cut-off sequence, or on
// an overlong, surrogate or out-of-range value. For example, C3 A9 gives 3 from the lead, then 3
// << 6 | 0x29 = 0xE9, length 2.
size_t DecodeUtf8(std::string_view text, size_t at, char32_t& code) {
  if (at >= text.size()) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  size_t length;
  char32_t least;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1Fu, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0Fu, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(i) & 0x3Fu);
  }
  // For example, E0 80 80 decodes to 0, below least (0x800), so it is refused as overlong.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The byte count follows the value's size: for example, 0xE9 gives C3 A9.
std::string EncodeUtf8(char32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

size_t Utf8SequenceLength(std::string_view text, size_t at) {
  char32_t code;
  return DecodeUtf8(text, at, code);
}

// Stops at the first sequence DecodeUtf8 refuses and reports its offset and a count of 1;
// otherwise it returns a copy of the text.
TTextConversion CheckUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceLength(text, at);
    if (length == 0) return {false, {}, at, 1};
    at += length;
  }
  return {true, std::string(text), 0, 0};
}

}  // namespace qx::sys
