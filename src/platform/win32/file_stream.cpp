// File streams on Win32 file handles. The three open modes are the three
// share modes: a file that another handle holds in a conflicting way does not
// open (an archive being written elsewhere, an installer still running).
#include <windows.h>

#include "platform/files.h"
#include "platform/stream.h"
#include "platform/win32/path_text.h"
#include "platform/win32/system_error.h"

namespace qx {

namespace {

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

TFileStream::TFileStream(const std::string& fileName, FileMode mode, bool /*executable*/)
    : fileName_(fileName), handle_(reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE)) {
  DWORD access = GENERIC_READ;
  DWORD share = 0;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case FileMode::OpenReadShared:
      share = FILE_SHARE_READ | FILE_SHARE_WRITE;
      break;
    case FileMode::OpenReadExclusive:
      break;
    case FileMode::CreateExclusive:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
  }
  const HANDLE handle =
      CreateFileW(sys::win32::WidePath(fileName).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                  nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const std::string reason = sys::SystemErrorText(error);
    if (mode == FileMode::CreateExclusive) {
      throw EFCreateError("Cannot create file \"" + fileName + "\". " + reason, fileName, static_cast<int>(error),
                          reason);
    }
    throw EFOpenError("Cannot open file \"" + fileName + "\". " + reason, fileName, static_cast<int>(error), reason);
  }
  handle_ = reinterpret_cast<intptr_t>(handle);
}

TFileStream::~TFileStream() {
  if (AsHandle(handle_) != INVALID_HANDLE_VALUE) CloseHandle(AsHandle(handle_));
}

std::string sys::SystemErrorReason(int code) { return SystemErrorText(static_cast<uint32_t>(code)); }

int32_t TFileStream::Read(void* buffer, int32_t count) {
  auto* out = static_cast<char*>(buffer);
  int32_t done = 0;
  lastError_ = 0;
  while (done < count) {
    DWORD n = 0;
    if (!ReadFile(AsHandle(handle_), out + done, static_cast<DWORD>(count - done), &n, nullptr)) {
      // A pipe whose writer has gone ends like a file.
      const DWORD error = GetLastError();
      if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) lastError_ = static_cast<int>(error);
      break;
    }
    if (n == 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t TFileStream::ReadSome(void* buffer, int32_t count) {
  lastError_ = 0;
  if (count <= 0) return 0;
  DWORD n = 0;
  if (!ReadFile(AsHandle(handle_), buffer, static_cast<DWORD>(count), &n, nullptr)) {
    const DWORD error = GetLastError();
    if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) lastError_ = static_cast<int>(error);
    return 0;
  }
  return static_cast<int32_t>(n);
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  const auto* in = static_cast<const char*>(buffer);
  int32_t done = 0;
  lastError_ = 0;
  while (done < count) {
    DWORD n = 0;
    if (!WriteFile(AsHandle(handle_), in + done, static_cast<DWORD>(count - done), &n, nullptr)) {
      lastError_ = static_cast<int>(GetLastError());
      break;
    }
    if (n == 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
  const DWORD method = origin == SeekOrigin::Begin     ? FILE_BEGIN
                       : origin == SeekOrigin::Current ? FILE_CURRENT
                                                       : FILE_END;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position;
  if (!SetFilePointerEx(AsHandle(handle_), distance, &position, method)) {
    // A seek before the start fails and leaves the position where it was.
    distance.QuadPart = 0;
    if (!SetFilePointerEx(AsHandle(handle_), distance, &position, FILE_CURRENT)) return -1;
  }
  return position.QuadPart;
}

// Opening a file does not wait here; a directory put there since fails to
// open.
std::unique_ptr<TFileStream> sys::OpenFoundFileForReading(const std::string& path, const TFoundEntry& /*found*/) {
  return std::make_unique<TFileStream>(path, FileMode::OpenReadShared);
}

}  // namespace qx
