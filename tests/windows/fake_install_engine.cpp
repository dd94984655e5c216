// A stand-in for the stock installer's engine, for driving the wizard
// without a setup: a fixed product with a licence, whose "files" are
// written with a pause per block so that the progress page can be seen and
// cancelled. It honours a cancel and rolls back what it wrote, as the real
// engine does. Tuned by the environment:
//   QX_FAKE_BLOCK_MS    pause after each 32 KiB block (default 40)
//   QX_FAKE_FAIL_AT     the index of a file whose writing fails (rolled back, 1603)
//   QX_FAKE_NO_LICENSE  1: the setup has no licence
//   QX_FAKE_FOLDER      the folder proposed (default %LOCALAPPDATA%\Programs\Sample App)
// The program to run (bin\app.exe) is a copy of the running program, which
// notes that it was started (see wizard_harness.cpp).
#include <windows.h>

#include <string>
#include <vector>

#include "install_engine.h"

namespace qx::stock {
namespace {

std::wstring Variable(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
  return n > 0 && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

int NumberVariable(const wchar_t* name, int otherwise) {
  const std::wstring text = Variable(name);
  return text.empty() ? otherwise : _wtoi(text.c_str());
}

std::wstring OwnPath() {
  wchar_t path[MAX_PATH + 1] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

struct TFakeFile {
  std::wstring Name;
  uint64_t Size;  // 0 for the program: its size is the running program's
};

}  // namespace

struct TInstallEngine::TState {
  TSetupSettings Settings;
  std::wstring License;
  std::vector<TFakeFile> Files;
};

TInstallEngine::TInstallEngine(const std::wstring&, const std::wstring&, const std::wstring&)
    : state_(std::make_unique<TState>()) {
  TSetupSettings& settings = state_->Settings;
  settings.Id = "SampleApp";
  settings.Name = "Sample App";
  settings.Version = "1.2.0";
  settings.Publisher = "Example Software Ltd";
  settings.Run = "bin\\app.exe";
  settings.HasLicense = Variable(L"QX_FAKE_NO_LICENSE") != L"1";
  if (settings.HasLicense) {
    state_->License =
        L"SAMPLE APP LICENCE\n\nThis is the licence of a sample product used to test the setup's window.\n\n"
        L"1. You may install and use the program on any number of computers.\n"
        L"2. The program comes without warranty of any kind.\n"
        L"3. These terms are shown so that the licence page has a text to scroll.\n";
  }
  WIN32_FILE_ATTRIBUTE_DATA self = {};
  GetFileAttributesExW(OwnPath().c_str(), GetFileExInfoStandard, &self);
  state_->Files = {
      {L"bin\\app.exe", (static_cast<uint64_t>(self.nFileSizeHigh) << 32) | self.nFileSizeLow},
      {L"bin\\core.dll", 640 * 1024},
      {L"data\\images\\logo.png", 160 * 1024},
      {L"data\\\u00dcbersicht.txt", 3000},
      {L"lib\\plugins\\extra.dat", 420 * 1024},
      {L"readme.txt", 1200},
  };
}

TInstallEngine::~TInstallEngine() = default;

const TSetupSettings& TInstallEngine::Settings() const { return state_->Settings; }
const std::wstring& TInstallEngine::License() const { return state_->License; }

std::wstring TInstallEngine::ProposedFolder() const {
  const std::wstring folder = Variable(L"QX_FAKE_FOLDER");
  return folder.empty() ? Variable(L"LOCALAPPDATA") + L"\\Programs\\Sample App" : folder;
}

bool TInstallEngine::IsUpgrade() const { return false; }

uint64_t TInstallEngine::SpaceNeeded() const {
  uint64_t total = 0;
  for (const TFakeFile& file : state_->Files) total += file.Size;
  return total;
}

TOutcome TInstallEngine::Install(const std::wstring& folder, const TProgress& progress) {
  const DWORD blockPause = static_cast<DWORD>(NumberVariable(L"QX_FAKE_BLOCK_MS", 40));
  const int failAt = NumberVariable(L"QX_FAKE_FAIL_AT", -1);
  const uint64_t total = SpaceNeeded();
  std::vector<std::wstring> createdFiles, createdFolders;
  const auto rollBack = [&](TOutcome outcome) {
    for (auto it = createdFiles.rbegin(); it != createdFiles.rend(); ++it) DeleteFileW(it->c_str());
    for (auto it = createdFolders.rbegin(); it != createdFolders.rend(); ++it) RemoveDirectoryW(it->c_str());
    return outcome;
  };
  const auto makeFolder = [&](const std::wstring& path) {
    for (size_t slash = path.find(L'\\', 3); ; slash = path.find(L'\\', slash + 1)) {
      const std::wstring part = path.substr(0, slash);
      if (CreateDirectoryW(part.c_str(), nullptr)) createdFolders.push_back(part);
      if (slash == std::wstring::npos) break;
    }
  };
  makeFolder(folder);
  uint64_t done = 0;
  const std::vector<char> block(32 * 1024, 'q');
  for (size_t index = 0; index < state_->Files.size(); ++index) {
    const TFakeFile& file = state_->Files[index];
    const std::wstring path = folder + L"\\" + file.Name;
    makeFolder(path.substr(0, path.find_last_of(L'\\')));
    if (static_cast<int>(index) == failAt) {
      return rollBack({kExitFailed, L"cannot write " + path + L": there is not enough space on the disk (simulated)"});
    }
    if (!progress.OnProgress(file.Name, done, total)) return rollBack({kExitCancelled, L"cancelled by the user"});
    if (file.Name == L"bin\\app.exe") {
      if (!CopyFileW(OwnPath().c_str(), path.c_str(), FALSE)) return rollBack({kExitFailed, L"cannot write " + path});
      createdFiles.push_back(path);
      done += file.Size;
      Sleep(blockPause);
      continue;
    }
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return rollBack({kExitFailed, L"cannot create " + path});
    createdFiles.push_back(path);
    bool cancelled = false;
    for (uint64_t left = file.Size; left > 0 && !cancelled;) {
      const DWORD chunk = static_cast<DWORD>(left < block.size() ? left : block.size());
      DWORD written = 0;
      WriteFile(handle, block.data(), chunk, &written, nullptr);
      left -= chunk;
      done += chunk;
      Sleep(blockPause);
      cancelled = !progress.OnProgress(file.Name, done, total);
    }
    CloseHandle(handle);
    if (cancelled) return rollBack({kExitCancelled, L"cancelled by the user"});
  }
  progress.OnProgress(L"", total, total);
  return {};
}

}  // namespace qx::stock
