// The installer of the code page check (scripts/test-windows.sh): it does
// what an installer built with ANSI strings does with a member whose name is
// not ASCII. It asks the component for "Überblick.txt" as its own code
// spells it, in code page 1252, and writes it with the ANSI file functions
// into the directory QX_TEST_OUTPUT names. Into the file QX_TEST_RECORD
// names it writes "acp=N" (the system's code page) and then "created" or
// "error=REASON"; with a code page other than 1252 it writes nothing else.
#include <windows.h>

#include <cstring>
#include <exception>
#include <string>

#include "archive/inst_compress.h"
#include "platform/stream.h"

namespace {

std::string Variable(const char* name) {
  char buffer[1024];
  const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string record = "acp=" + std::to_string(GetACP()) + "\n";
  if (GetACP() == 1252) {
    std::string archive;
    for (int i = 1; i < argc; ++i) {
      if (std::strncmp(argv[i], "/DATA=", 6) == 0) archive = argv[i] + 6;
    }
    const std::string name = "\xDC" "berblick.txt";  // "Überblick.txt" in code page 1252
    try {
      qx::TFileStream file(Variable("QX_TEST_OUTPUT") + "\\" + name, qx::FileMode::CreateExclusive);
      qx::TQXInstCompress component;
      component.ExpandFile(archive, file, name);
      record += file.Size() > 0 ? "created\n" : "error=no member \xDC" "berblick.txt\n";
    } catch (const std::exception& error) {
      record += std::string("error=") + error.what() + "\n";
    }
  }
  const std::string recordPath = Variable("QX_TEST_RECORD");
  const HANDLE file = CreateFileA(recordPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(file);
  }
  return 0;
}
