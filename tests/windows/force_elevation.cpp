// Linked into test builds of Setup only. Every CreateProcess call (A or W)
// fails as it does for a program that asks for administrator rights, so the
// installer is started through the shell's elevation (ShellExecuteExA, or W
// in pass-through mode); under wine, which has no user account control,
// "runas" simply starts it. Built with
// QX_TEST_DECLINE_ELEVATION the shell then answers as when the user declines
// the prompt; built with QX_TEST_SHELL_WITHOUT_HANDLE it starts the
// installer but hands back no process handle (it waits for the installer
// first, so that the test does not race it).
#include <windows.h>

#include "platform/win32/process_start.h"

namespace {

BOOL WINAPI NeedsElevation(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCSTR,
                           LPSTARTUPINFOA, LPPROCESS_INFORMATION) {
  SetLastError(qx::sys::win32::kErrorElevationRequired);
  return FALSE;
}

BOOL WINAPI NeedsElevationWide(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                               LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION) {
  SetLastError(qx::sys::win32::kErrorElevationRequired);
  return FALSE;
}

#ifdef QX_TEST_DECLINE_ELEVATION
template <typename Info>
BOOL WINAPI Declined(Info*) {
  SetLastError(ERROR_CANCELLED);
  return FALSE;
}
#endif

#ifdef QX_TEST_SHELL_WITHOUT_HANDLE
template <typename Info>
BOOL WINAPI WithoutHandle(Info* info) {
  BOOL started;
  if constexpr (sizeof(*info->lpFile) == 1) {
    started = qx::sys::win32::SystemShellExecuteEx(info);
  } else {
    started = qx::sys::win32::SystemShellExecuteExWide(info);
  }
  if (started && info->hProcess != nullptr) {
    WaitForSingleObject(info->hProcess, INFINITE);
    CloseHandle(info->hProcess);
    info->hProcess = nullptr;
  }
  return started;
}
#endif

// The calls are constant-initialized, so this runs after them, before main.
[[maybe_unused]] const bool installed = [] {
  auto& calls = qx::sys::win32::StartCalls();
  calls.CreateProcess = NeedsElevation;
  calls.CreateProcessWide = NeedsElevationWide;
#ifdef QX_TEST_DECLINE_ELEVATION
  calls.ShellExecuteEx = Declined<SHELLEXECUTEINFOA>;
  calls.ShellExecuteExWide = Declined<SHELLEXECUTEINFOW>;
#endif
#ifdef QX_TEST_SHELL_WITHOUT_HANDLE
  calls.ShellExecuteEx = WithoutHandle<SHELLEXECUTEINFOA>;
  calls.ShellExecuteExWide = WithoutHandle<SHELLEXECUTEINFOW>;
#endif
  return true;
}();

}  // namespace
