// Holds a file open as a running program holds its own: others may read it
// but neither rename, replace nor delete it. Used to make a file "in use"
// for the stock installer's restart-time replacement and removal.
//   qx_hold_file.exe FILE READY_MARKER RELEASE_MARKER
// Creates READY_MARKER once the file is open and keeps it open until
// RELEASE_MARKER exists (at most a minute). The names are taken as wide
// text, so that a file outside the ANSI code page can be held too.
#include <windows.h>

#include <shellapi.h>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 4) return 2;
  const HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  const HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(ready);
  for (int waited = 0; waited < 600 && GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES; ++waited) Sleep(100);
  CloseHandle(held);
  return 0;
}
