// File streams on POSIX file descriptors. POSIX has no share modes: the three
// open modes differ only in their access.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/stream.h"

namespace qx {

namespace {

// Never returns: the message names the file and the system's reason, and the exception also keeps
// errno and its text apart for the caller.
[[noreturn]] void RaiseOpenError(const std::string& fileName, int error) {
  throw EFOpenError("Cannot open file \"" + fileName + "\". " + std::strerror(error), fileName, error,
                    std::strerror(error));
}

}  // namespace

std::unique_ptr<TFileStream> sys::OpenFoundFileForReading(const std::string& path, const TFoundEntry& found) {
  // O_NONBLOCK: a FIFO put there since would hold open() until a writer
  // came. It changes nothing for a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) RaiseOpenError(path, errno);
  // The stream owns the descriptor from here, so a failed fstat or a mismatch below closes it as
  // the stream is destroyed.
  auto stream = std::make_unique<TFileStream>(path, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) RaiseOpenError(path, errno);
  const bool same = static_cast<uint64_t>(st.st_dev) == found.Device && static_cast<uint64_t>(st.st_ino) == found.Inode;
  // A found Inode of 0 means the walk had no identity to compare, so only the regular-file check
  // applies then.
  if (!S_ISREG(st.st_mode) || (found.Inode != 0 && !same)) return nullptr;
  return stream;
}

TFileStream::TFileStream(const std::string& fileName, FileMode mode, bool executable)
    : fileName_(fileName), handle_(-1) {
  int fd;
  if (mode == FileMode::CreateExclusive) {
    // Creates the file or empties an existing one; the mode passes through the umask, so 0666
    // under umask 022 gives 0644.
    fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, executable ? 0777 : 0666);
    if (fd < 0) {
      const int error = errno;
      throw EFCreateError("Cannot create file \"" + fileName + "\". " + std::strerror(error), fileName, error,
                          std::strerror(error));
    }
  } else {
    fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      // A directory can be opened read-only on POSIX, so it is refused here as if the open had
      // failed.
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        fd = -1;
        // errno is set after close, which could overwrite it, so the error reported is EISDIR.
        errno = EISDIR;
      }
    }
    if (fd < 0) RaiseOpenError(fileName, errno);
  }
  handle_ = fd;
}

TFileStream::~TFileStream() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::string sys::SystemErrorReason(int code) { return std::strerror(code); }

// Loops until count bytes have come, end of file or an error, retrying EINTR; lastError_ stays 0
// at end of file, so count 10 with 6 bytes left returns 6 and no error.
int32_t TFileStream::Read(void* buffer, int32_t count) {
  auto* out = static_cast<char*>(buffer);
  int32_t done = 0;
  lastError_ = 0;
  while (done < count) {
    const ssize_t n = ::read(static_cast<int>(handle_), out + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) lastError_ = errno;
    if (n <= 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

// A single read: fewer bytes than asked is no failure, and 0 is either end of file or, with
// lastError_ set, an error.
int32_t TFileStream::ReadSome(void* buffer, int32_t count) {
  lastError_ = 0;
  if (count <= 0) return 0;
  ssize_t n;
  do {
    n = ::read(static_cast<int>(handle_), buffer, static_cast<size_t>(count));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    lastError_ = errno;
    return 0;
  }
  return static_cast<int32_t>(n);
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  const auto* in = static_cast<const char*>(buffer);
  int32_t done = 0;
  lastError_ = 0;
  while (done < count) {
    const ssize_t n = ::write(static_cast<int>(handle_), in + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) lastError_ = errno;
    // A write of 0 bytes also ends the loop, so a short count is returned rather than retried
    // forever.
    if (n <= 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

// On failure the current, unchanged position is returned instead of -1.
int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
  const int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), whence);
  if (pos < 0) {
    // A seek before the start leaves the position where it was, as on Windows.
    return static_cast<int64_t>(::lseek(static_cast<int>(handle_), 0, SEEK_CUR));
  }
  return static_cast<int64_t>(pos);
}

}  // namespace qx
