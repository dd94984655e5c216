// Entry point of the Windows programs that must not load a planted DLL
// (Setup.exe). It runs before the C runtime starts and before any static
// constructor, restricts the DLL search to the system directory, and then
// hands over to the runtime's own entry, which calls main.
#include <windows.h>

#include <cstdlib>
#include <exception>

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

extern "C" int WinMainCRTStartup(void);

namespace {

// A program started from a download folder would otherwise load a DLL of a
// system name planted beside it. SetDefaultDllDirectories is looked up at
// run time: systems without it still start the program, and there the
// current directory at least leaves the search.
void RestrictDllSearch() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  const HMODULE kernel = GetModuleHandleA("kernel32.dll");
  const FARPROC proc = kernel != nullptr ? GetProcAddress(kernel, "SetDefaultDllDirectories") : nullptr;
  if (proc != nullptr) {
    // Through void(*)(): the one function type every other converts to.
    const auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void (*)()>(proc));
    if (setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) return;
  }
  SetDllDirectoryA("");
}

}  // namespace

// The system calls the entry with whatever stack alignment it likes.
extern "C" __attribute__((force_align_arg_pointer)) int QxSecureEntry(void) {
  RestrictDllSearch();
  return WinMainCRTStartup();
}

// The C++ runtime's default terminate handler prints a demangled report on a
// console this program does not have; with the demangler and the formatted
// output it brings, it would double the size of Setup.exe. This definition
// takes its place in the static link. main catches every exception, so a
// sound run never gets here; should one, it ends at once.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
