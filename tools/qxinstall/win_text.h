// Text and small system services the stock installer's parts share: UTF-8
// and UTF-16, the system's reasons, and the log file.
#pragma once

#include <windows.h>

#include <iterator>
#include <string>

namespace qx::stock {

std::wstring WideOf(const std::string& utf8);
std::string Utf8Of(const std::wstring& wide);
// A number in decimal digits: std::to_wstring's text without the C runtime's
// formatted printing, which would link its whole printf (about 40 KB).
// Inline, so that the wizard's test harness needs nothing else from here.
inline std::wstring DecimalText(unsigned long long number) {
  wchar_t digits[20];
  size_t count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + number % 10);
    number /= 10;
  } while (number != 0);
  return std::wstring(std::make_reverse_iterator(digits + count), std::make_reverse_iterator(digits));
}
// The system's sentence for an error code, without its line break.
std::wstring SystemReason(DWORD error);
// "<what>: <the system's reason>" for the last error.
std::wstring LastErrorText(const std::wstring& what);

// The optional log (/LOG=): each line appended as UTF-8 and flushed at
// once, so that a run that dies leaves what it got to.
class TLog {
 public:
  explicit TLog(std::wstring path) : path_(std::move(path)) {}
  void Line(const std::wstring& text) const;

 private:
  std::wstring path_;
};

// The program's own file.
std::wstring OwnPath();
// The folder part of a path (without the last separator).
std::wstring FolderOf(const std::wstring& path);

}  // namespace qx::stock
