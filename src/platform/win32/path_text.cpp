#include "platform/win32/path_text.h"

namespace qx::sys::win32 {

namespace {

UINT nameCodePage = CP_ACP;  // set once, before any thread starts

}  // namespace

UINT NameCodePage() { return nameCodePage; }

void UseUtf8Names() { nameCodePage = CP_UTF8; }

std::wstring WidePath(const std::string& path) {
  if (path.empty()) return {};
  const int size = static_cast<int>(path.size());
  const int n = MultiByteToWideChar(nameCodePage, 0, path.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  MultiByteToWideChar(nameCodePage, 0, path.data(), size, wide.data(), n);
  return wide;
}

std::string NarrowPath(const wchar_t* text, size_t length) {
  if (length == 0) return {};
  const int size = static_cast<int>(length);
  // Best-fit look-alikes would name another file: a character the ANSI
  // code page lacks becomes "?", which names none. UTF-8 takes no flags.
  const DWORD flags = nameCodePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const int n = WideCharToMultiByte(nameCodePage, flags, text, size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(nameCodePage, flags, text, size, narrow.data(), n, nullptr, nullptr);
  return narrow;
}

}  // namespace qx::sys::win32
