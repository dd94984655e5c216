// The installer the Windows tests put into their setups. It records how it
// was started into the file named by QX_TEST_RECORD (its own path, its
// command line, also as the wide one in UTF-8, the arguments the runtime split from it, its working
// directory, and whether it could open the /DATA= archive exclusively, i.e.
// whether the launcher had closed it), sleeps
// QX_TEST_SLEEP_MS milliseconds, adds "ended=yes" to the record, and exits
// with QX_TEST_EXIT_CODE.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Variable(const char* name) {
  char buffer[1024];
  const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), n, nullptr, nullptr);
  utf8.pop_back();  // the terminating zero
  return utf8;
}

std::string DataArchiveState(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "/DATA=", 6) != 0) continue;
    const HANDLE file = CreateFileA(argv[i] + 6, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "busy";
    CloseHandle(file);
    return "exclusive";
  }
  return "none";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string recordPath = Variable("QX_TEST_RECORD");
  if (!recordPath.empty()) {
    char module[MAX_PATH + 1] = {};
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    char directory[MAX_PATH + 1] = {};
    GetCurrentDirectoryA(MAX_PATH, directory);
    std::string record = std::string("module=") + module + "\ncommand=" + GetCommandLineA() +
                         "\nwcommand=" + Utf8(GetCommandLineW()) + "\ncwd=" + directory +
                         "\ndata=" + DataArchiveState(argc, argv) + "\n";
    for (int i = 1; i < argc; ++i) record += std::string("arg=") + argv[i] + "\n";
    const HANDLE file = CreateFileA(recordPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
      CloseHandle(file);
    }
  }
  if (const std::string sleep = Variable("QX_TEST_SLEEP_MS"); !sleep.empty()) Sleep(std::atoi(sleep.c_str()));
  // Whoever waited for it finds this line once it has ended.
  if (!recordPath.empty()) {
    const HANDLE file = CreateFileA(recordPath.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(file, "ended=yes\n", 10, &written, nullptr);
      CloseHandle(file);
    }
  }
  const std::string code = Variable("QX_TEST_EXIT_CODE");
  return code.empty() ? 0 : std::atoi(code.c_str());
}
