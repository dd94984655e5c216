// Reads a program's version information and icon through Windows' own API,
// as Explorer does:
//   qx_version_probe.exe FILE KEY...
// prints "fixed=A.B.C.D" (the fixed file version), one "KEY=VALUE" line per
// key from the string table that the translation list names first, and
// "icons=N" (ExtractIconExA's count). Exit code 1 when something is missing.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* file = argv[1];
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(file, &handle);
  if (size == 0) {
    std::printf("no version information (error %lu)\n", GetLastError());
    return 1;
  }
  std::vector<char> data(size);
  if (!GetFileVersionInfoA(file, 0, size, data.data())) return 1;
  int failed = 0;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length) && length >= sizeof *fixed) {
    std::printf("fixed=%lu.%lu.%lu.%lu\n", fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF,
                fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF);
  } else {
    std::printf("no fixed version\n");
    failed = 1;
  }
  WORD* translation = nullptr;
  if (!VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
      length < 4) {
    std::printf("no translation\n");
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    char path[256];
    std::snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation[0], translation[1], argv[i]);
    char* value = nullptr;
    if (VerQueryValueA(data.data(), path, reinterpret_cast<void**>(&value), &length)) {
      std::printf("%s=%s\n", argv[i], value);
    } else {
      std::printf("%s missing\n", argv[i]);
      failed = 1;
    }
  }
  const UINT icons = ExtractIconExA(file, -1, nullptr, nullptr, 0);
  HICON large = nullptr;
  if (icons > 0 && ExtractIconExA(file, 0, &large, nullptr, 1) == 1 && large != nullptr) {
    DestroyIcon(large);
  } else {
    failed = 1;
  }
  std::printf("icons=%u\n", icons);
  return failed;
}
