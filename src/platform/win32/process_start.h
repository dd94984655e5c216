// The two system calls through which the Win32 backend starts programs,
// reachable so that a test can make them fail as the system would (a program
// that needs elevation, a declined prompt) without a system that does.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace qx::sys::win32 {

// ERROR_ELEVATION_REQUIRED, which not every header set defines: the program
// asks for administrator rights, and CreateProcess does not grant them.
constexpr DWORD kErrorElevationRequired = 740;

using CreateProcessCall = BOOL(WINAPI*)(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES process,
                                        LPSECURITY_ATTRIBUTES thread, BOOL inheritHandles, DWORD creationFlags,
                                        LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startup,
                                        LPPROCESS_INFORMATION information);
using ShellExecuteExCall = BOOL(WINAPI*)(SHELLEXECUTEINFOA* info);
// The wide twins, through which a launcher built for pass-through starts.
using CreateProcessWideCall = BOOL(WINAPI*)(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES process,
                                            LPSECURITY_ATTRIBUTES thread, BOOL inheritHandles, DWORD creationFlags,
                                            LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startup,
                                            LPPROCESS_INFORMATION information);
using ShellExecuteExWideCall = BOOL(WINAPI*)(SHELLEXECUTEINFOW* info);

struct ProcessStartCalls {
  CreateProcessCall CreateProcess;
  // Used only for a program that CreateProcess reports as needing elevation.
  ShellExecuteExCall ShellExecuteEx;
  CreateProcessWideCall CreateProcessWide;
  ShellExecuteExWideCall ShellExecuteExWide;
};

// The calls in use; by default the system's CreateProcessA,
// SystemShellExecuteEx, CreateProcessW and SystemShellExecuteExWide.
ProcessStartCalls& StartCalls();

// ShellExecuteExA of shell32.dll, loaded from the system directory on the
// first call. Setup.exe does not import shell32: a DLL the system did not
// load at start would be searched for beside the program, and this is the
// only path that needs it. Fails with the loader's error when shell32 or
// the function cannot be had.
BOOL WINAPI SystemShellExecuteEx(SHELLEXECUTEINFOA* info);
// ShellExecuteExW, loaded the same way.
BOOL WINAPI SystemShellExecuteExWide(SHELLEXECUTEINFOW* info);

// What a command line holds behind the program's name, as the C runtime
// ends argv[0] (a quote toggles quoting, a space or tab outside quotes
// ends it), without the spaces and tabs after it; the rest exactly as it
// stands.
std::wstring CommandLineTail(const std::wstring& commandLine);

// The parameters of a command line that yields exactly these arguments
// (each quoted, backslashes and quotes escaped as SplitCommandLine reads
// them), for the shell, which takes program and parameters apart.
std::string QuoteArguments(const std::vector<std::string>& arguments);

}  // namespace qx::sys::win32
