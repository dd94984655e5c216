// Tries to load qx_planted.dll by its bare name, as a system DLL's name would
// be loaded. Exit code 1 when the copy beside the program was loaded, 0 when
// the search did not find it. Built with and without the protected entry of
// Setup.exe, so the test shows both that the hole exists and that the entry
// closes it.
#include <windows.h>

int main() {
  const HMODULE planted = LoadLibraryA("qx_planted.dll");
  if (planted == nullptr) return 0;
  FreeLibrary(planted);
  return 1;
}
