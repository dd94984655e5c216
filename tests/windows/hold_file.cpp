// Holds a file open as a running program holds its own: others may read it
// but neither rename, replace nor delete it. Used to make a file "in use"
// for the stock installer's restart-time replacement.
//   qx_hold_file.exe FILE READY_MARKER RELEASE_MARKER
// Creates READY_MARKER once the file is open and keeps it open until
// RELEASE_MARKER exists (at most a minute).
#include <windows.h>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const HANDLE held = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  const HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(ready);
  for (int waited = 0; waited < 600 && GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES; ++waited) Sleep(100);
  CloseHandle(held);
  return 0;
}
