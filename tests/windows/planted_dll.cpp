// A DLL that does nothing; the DLL probe must not find it beside itself.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
