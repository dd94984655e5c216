// Code page conversions through the wide form: MultiByteToWideChar with
// MB_ERR_INVALID_CHARS, WideCharToMultiByte with WC_NO_BEST_FIT_CHARS and
// the default-character flag, so that a character the code page lacks fails
// rather than turning into a look-alike or "?". One character is converted
// at a time, which also tells where a conversion fails.
#include <windows.h>

#include <string>

#include "platform/codepage.h"
#include "platform/win32/path_text.h"

namespace qx::sys {

namespace {

bool IsC1(wchar_t c) { return c >= 0x80 && c <= 0x9F; }

uint32_t SystemCodePage() { return win32::NameCodePage() == CP_UTF8 ? kCodePageUtf8 : GetACP(); }

// The wide form of one character in codePage, or nothing.
std::wstring WideOf(const char* bytes, int length, UINT codePage) {
  wchar_t wide[4];
  const int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes, length, wide, 4);
  return n > 0 ? std::wstring(wide, static_cast<size_t>(n)) : std::wstring();
}

std::string Utf8Of(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
  return text;
}

}  // namespace

TTextConversion DecodeCodePage(std::string_view bytes, uint32_t codePage) {
  if (codePage == kCodePageUtf8) return CheckUtf8(bytes);
  std::wstring wide;
  for (size_t at = 0; at < bytes.size();) {
    const auto byte = static_cast<BYTE>(bytes[at]);
    const size_t length = IsDBCSLeadByteEx(codePage, byte) && at + 1 < bytes.size() ? 2 : 1;
    const std::wstring one = WideOf(bytes.data() + at, static_cast<int>(length), codePage);
    bool ok = !one.empty();
    for (wchar_t c : one) ok = ok && !IsC1(c);
    if (!ok) return {false, {}, at, length};
    wide += one;
    at += length;
  }
  return {true, Utf8Of(wide), 0, 0};
}

TTextConversion EncodeCodePage(std::string_view utf8, uint32_t codePage) {
  TTextConversion valid = CheckUtf8(utf8);
  if (!valid.Ok || codePage == kCodePageUtf8) return valid;
  std::string text;
  for (size_t at = 0; at < utf8.size();) {
    const size_t length = Utf8SequenceLength(utf8, at);
    const std::wstring wide = WideOf(utf8.data() + at, static_cast<int>(length), CP_UTF8);
    char bytes[8];
    BOOL usedDefault = FALSE;
    const int n = wide.empty() || IsC1(wide[0])
                      ? 0
                      : WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                                            bytes, sizeof bytes, nullptr, &usedDefault);
    if (n <= 0 || usedDefault) return {false, {}, at, length};
    text.append(bytes, static_cast<size_t>(n));
    at += length;
  }
  return {true, std::move(text), 0, 0};
}

// This program's names are in the code page of path_text.h: the ANSI one,
// or UTF-8 once a tool has read its command line as Unicode.
TTextConversion SystemTextToUtf8(std::string_view text) { return DecodeCodePage(text, SystemCodePage()); }

TTextConversion Utf8ToSystemText(std::string_view utf8) { return EncodeCodePage(utf8, SystemCodePage()); }

std::string UpperCaseUtf8(std::string_view utf8) {
  if (!CheckUtf8(utf8).Ok || utf8.empty()) return std::string(utf8);
  const int length = static_cast<int>(utf8.size());
  std::wstring wide(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), static_cast<int>(wide.size()));
  // One for one, as the file system's table maps names.
  std::wstring upper(wide.size(), L'\0');
  const int n = LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()),
                             upper.data(), static_cast<int>(upper.size()));
  return n == static_cast<int>(upper.size()) ? Utf8Of(upper) : std::string(utf8);
}

void UseUtf8SystemNames() { win32::UseUtf8Names(); }

std::string SystemEncodingLabel() { return CodePageLabel(SystemCodePage()); }

std::string SystemPathText(const std::filesystem::path& path) {
  return win32::NarrowPath(path.native().data(), path.native().size());
}

std::filesystem::path SystemPath(const std::string& text) { return std::filesystem::path(win32::WidePath(text)); }

std::optional<uint32_t> DefaultNameCodePage() {
  // With names in the ANSI code page, their bytes are what an installer's
  // ANSI functions read; in UTF-8 they are converted to that code page.
  if (win32::NameCodePage() != CP_UTF8) return std::nullopt;
  return GetACP();
}

}  // namespace qx::sys
