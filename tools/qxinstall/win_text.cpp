/*
 * Converts text between UTF-8 and UTF-16, turns system error codes into readable sentences,
 * appends lines to an optional log file, and finds the running program's path and folder.
 */
#include "win_text.h"

namespace qx::stock {

std::wstring WideOf(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // Asks for the needed length first with no buffer, then converts into a string of that size; a
  // failed conversion gives an empty string.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string Utf8Of(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

std::wstring SystemReason(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // With no system text for the code, the reason falls back to "error N".
  std::wstring reason = length > 0 ? std::wstring(text, length) : L"error " + DecimalText(error);
  if (text != nullptr) LocalFree(text);
  // Trims the trailing line break, blanks and full stop, so "Access is denied.\r\n" becomes
  // "Access is denied".
  while (!reason.empty() &&
         (reason.back() == L'\n' || reason.back() == L'\r' || reason.back() == L' ' || reason.back() == L'.')) {
    reason.pop_back();
  }
  return reason;
}

std::wstring LastErrorText(const std::wstring& what) { return what + L": " + SystemReason(GetLastError()); }

void TLog::Line(const std::wstring& text) const {
  if (path_.empty()) return;
  // Opening and closing for each line puts it on disk at once; OPEN_ALWAYS makes the file on the
  // first line.
  const HANDLE file = CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string line = Utf8Of(text) + "\r\n";
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

std::wstring OwnPath() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A length equal to the buffer size means the path was cut off, so the buffer doubles (260,
    // 520, ...) until it fits.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring FolderOf(const std::wstring& path) {
  const size_t last = path.find_last_of(L"\\/");
  // "C:\a\b.exe" gives "C:\a"; a path with no separator gives an empty string.
  return last == std::wstring::npos ? std::wstring() : path.substr(0, last);
}

}  // namespace qx::stock
