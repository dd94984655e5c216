// The stock installer: installs the files of the setup that started it
// (silently with /S, else through its wizard), and, installed as
// Uninstall.exe or started with /UNINSTALL, removes them again.
//
//   QXInstall.exe "/SOURCE=<setup>" "/DATA=<archive 1>" [/S] [/LOG=<file>] [/D=<folder>]
//   Uninstall.exe [/UNINSTALL "/ID=<id>" [/MACHINE]] [/S] [/LOG=<file>]
//     (without /ID=, the id and scope come from the installation's record)
//
// Exit codes: 0 installed, 1602 cancelled, 1603 failed (the reason in the
// log), 3010 installed, a restart completes it.
#include <windows.h>

#include <exception>
#include <string>

#include <qxinst/qxinst.h>

#include "command_line.h"
#include "install_engine.h"
#include "win_text.h"
#include "wizard.h"

namespace {

using namespace qx::stock;

constexpr const wchar_t* kTitle = L"Setup";

int Fail(const TInstallerArguments& arguments, const std::wstring& reason) {
  TLog(arguments.Log).Line(reason);
  if (!arguments.Silent) MessageBoxW(nullptr, reason.c_str(), kTitle, MB_OK | MB_ICONERROR);
  return kExitFailed;
}

void LogUnknown(const TInstallerArguments& arguments) {
  for (const std::wstring& unknown : arguments.Unknown) TLog(arguments.Log).Line(L"argument ignored: " + unknown);
}

// The installed uninstaller cannot remove its own file while it runs: it
// runs a temporary copy of itself, which does the work, waits for it and
// passes its exit code on, then removes the copy.
int StartUninstallCopy(const TInstallerArguments& arguments, const std::wstring& self) {
  wchar_t temp[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, temp) == 0 || GetTempFileNameW(temp, L"qxu", 0, name) == 0) {
    return Fail(arguments, LastErrorText(L"cannot make a temporary file"));
  }
  DeleteFileW(name);
  const std::wstring copy = std::wstring(name) + L".exe";
  if (!CopyFileW(self.c_str(), copy.c_str(), FALSE)) return Fail(arguments, LastErrorText(L"cannot copy " + self));
  std::wstring parameters = L"/UNINSTALL " + QuoteArgument(L"/ID=" + arguments.Id);
  if (arguments.PerMachine) parameters += L" /MACHINE";
  if (arguments.Silent) parameters += L" /S";
  if (!arguments.Log.empty()) parameters += L" " + QuoteArgument(L"/LOG=" + arguments.Log);
  parameters += L" " + QuoteArgument(L"/FOLDER=" + FolderOf(self));

  HANDLE process = nullptr;
  // A machine's installation needs administrator rights to be removed: the
  // copy asks for them when this process lacks them.
  bool elevated = false;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    elevated =
        GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) && elevation.TokenIsElevated;
    CloseHandle(token);
  }
  if (arguments.PerMachine && !elevated) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = copy.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&info)) process = info.hProcess;
  } else {
    std::wstring line = QuoteArgument(copy) + L" " + parameters;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (CreateProcessW(copy.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, temp, &startup, &started)) {
      CloseHandle(started.hThread);
      process = started.hProcess;
    }
  }
  if (process == nullptr) {
    const std::wstring reason = LastErrorText(L"cannot start the uninstaller's copy " + copy);
    DeleteFileW(copy.c_str());
    return GetLastError() == ERROR_CANCELLED ? kExitCancelled : Fail(arguments, reason);
  }
  WaitForSingleObject(process, INFINITE);
  DWORD code = kExitFailed;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  // The copy has ended; its file may take a moment to be free.
  for (int attempt = 0; attempt < 50 && !DeleteFileW(copy.c_str()); ++attempt) Sleep(100);
  return static_cast<int>(code);
}

int RunUninstall(TInstallerArguments arguments) {
  const std::wstring self = OwnPath();
  // Started without /ID= (as a user double-clicking Uninstall.exe does):
  // the installation's record names the product and its scope.
  if (arguments.Id.empty()) {
    const TInstalledProduct product =
        InstalledProductIn(arguments.UninstallFolder.empty() ? FolderOf(self) : arguments.UninstallFolder);
    arguments.Id = product.Id;
    arguments.PerMachine = arguments.PerMachine || product.PerMachine;
  }
  if (arguments.UninstallFolder.empty()) return StartUninstallCopy(arguments, self);
  if (!arguments.Silent) {
    const std::wstring question = L"Remove the program installed in " + arguments.UninstallFolder + L"?";
    if (MessageBoxW(nullptr, question.c_str(), kTitle, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) {
      return kExitCancelled;
    }
  }
  TUninstallRequest request;
  request.Folder = arguments.UninstallFolder;
  request.Id = arguments.Id;
  request.PerMachine = arguments.PerMachine;
  request.LogPath = arguments.Log;
  const TOutcome outcome = Uninstall(request, {});
  if (!arguments.Silent) {
    const std::wstring text = outcome.ExitCode == kExitInstalled ? L"The program was removed." : outcome.Reason;
    MessageBoxW(nullptr, text.c_str(), kTitle,
                MB_OK | (outcome.ExitCode == kExitFailed ? MB_ICONERROR : MB_ICONINFORMATION));
  }
  return outcome.ExitCode;
}

int RunInstall(const TInstallerArguments& arguments) {
  try {
    TInstallEngine engine(arguments.Source, arguments.Data, arguments.Log);
    if (!arguments.Silent) {
      TWizardOptions options;
      options.Folder = arguments.Folder;
      options.IconFile = arguments.Source;
      return RunWizard(engine, options);
    }
    const std::wstring folder = arguments.Folder.empty() ? engine.ProposedFolder() : arguments.Folder;
    return engine.Install(folder, {}).ExitCode;
  } catch (const std::exception& error) {
    return Fail(arguments, WideOf(error.what()));
  }
}

// The launcher extracts the installer into the temporary folder and leaves
// it there; it can go when the system next starts, where Windows lets this
// process ask for that (an administrator's, as a per-machine setup runs).
void RemoveOwnFileAtRestart() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring self = OwnPath();
  if (length == 0 || length > MAX_PATH) return;
  const std::wstring tempFolder = FolderOf(std::wstring(temp, length));
  if (CompareStringOrdinal(FolderOf(self).c_str(), -1, tempFolder.c_str(), -1, TRUE) == CSTR_EQUAL) {
    MoveFileExW(self.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
}

bool NamedAsUninstaller(const std::wstring& self) {
  const std::wstring name = self.substr(self.find_last_of(L"\\/") + 1);
  const std::wstring uninstaller = WideOf(qx::kUninstallerFileName);
  return CompareStringOrdinal(name.c_str(), -1, uninstaller.c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

int main() {
  // Names are UTF-8 inside the library from here on, and the files are made
  // by their wide names: what the ANSI code page lacks still comes out right.
  qx::UseUtf8Paths();
  const TInstallerArguments arguments = ParseInstallerCommandLine(GetCommandLineW());
  LogUnknown(arguments);
  try {
    if (arguments.Uninstall || NamedAsUninstaller(OwnPath())) return RunUninstall(arguments);
    const int code = RunInstall(arguments);
    RemoveOwnFileAtRestart();
    return code;
  } catch (const std::exception& error) {
    return Fail(arguments, WideOf(error.what()));
  }
}
