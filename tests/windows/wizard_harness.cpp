// The stock installer's wizard over a fake engine (fake_install_engine.cpp),
// for driving the window under Xvfb:
//   qx_wizard_harness.exe [/ICON=file] [/D=folder]
// exits with the wizard's exit code. Started as bin\app.exe (the copy the
// fake engine installs as the program to run), it only leaves a file
// "started.txt" beside itself, so that a test sees the finish page's "Run"
// box at work.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "wizard.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  wchar_t self[MAX_PATH + 1] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path = self;
  const size_t slash = path.find_last_of(L'\\');
  if (CompareStringOrdinal(path.c_str() + slash + 1, -1, L"app.exe", -1, TRUE) == CSTR_EQUAL) {
    const std::wstring mark = path.substr(0, slash + 1) + L"started.txt";
    const HANDLE file = CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return 0;
  }
  qx::stock::TWizardOptions options;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; argv && i < argc; ++i) {
    const std::wstring argument = argv[i];
    if (argument.rfind(L"/ICON=", 0) == 0) options.IconFile = argument.substr(6);
    if (argument.rfind(L"/D=", 0) == 0) options.Folder = argument.substr(3);
  }
  LocalFree(argv);
  qx::stock::TInstallEngine engine(L"", L"", L"");
  return qx::stock::RunWizard(engine, options);
}
