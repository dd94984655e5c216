// The platform's file services against the real system: the system's error
// kept in stream errors, new files that never take over an existing name,
// finished files moved into place, and temporary files that leave nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/stream.h"
#include "support/test_util.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ReadFileBytes;
using test::ScratchDir;
using test::ToBytes;
using test::WriteFileBytes;

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

mode_t Umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Each failure names the file and keeps the system's code and its text, with
// the message the stream has always given; a read-all that runs out at the
// end of a file is no failure of the system and carries no code.
TEST(PlatformFiles, StreamErrorsKeepTheSystemsErrorCode) {
  ScratchDir dir("qxplat");
  WriteFileBytes(dir / "short.bin", ToBytes("ab"));
  const std::string shortFile = (dir / "short.bin").string();
  struct Case {
    const char* Name;
    std::function<void()> Fail;
    std::string FileName;
    int Code;
    std::string Message;
  };
  const std::string missing = (dir / "missing.bin").string();
  const std::string noDir = (dir / "no-dir" / "new.bin").string();
  const Case cases[] = {
      {"write to a full device", [] { TFileStream("/dev/full", FileMode::CreateExclusive).WriteBuffer("abc", 3); },
       "/dev/full", ENOSPC, "Stream write error"},
      {"read a directory", [&] { TFileStream stream(dir.Path().string(), FileMode::OpenReadShared); },
       dir.Path().string(), EISDIR, "Cannot open file \"" + dir.Path().string() + "\". " + std::strerror(EISDIR)},
      {"open a missing file", [&] { TFileStream stream(missing, FileMode::OpenReadExclusive); }, missing, ENOENT,
       "Cannot open file \"" + missing + "\". " + std::strerror(ENOENT)},
      {"create in a missing directory", [&] { TFileStream stream(noDir, FileMode::CreateExclusive); }, noDir, ENOENT,
       "Cannot create file \"" + noDir + "\". " + std::strerror(ENOENT)},
      {"read past the end",
       [&] {
         char buffer[4];
         TFileStream(shortFile, FileMode::OpenReadShared).ReadBuffer(buffer, 4);
       },
       shortFile, 0, "Stream read error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      c.Fail();
      ADD_FAILURE() << "no error";
    } catch (const EStreamError& e) {
      EXPECT_EQ(e.Message(), c.Message);
      EXPECT_EQ(e.FileName(), c.FileName);
      EXPECT_EQ(e.SystemError(), c.Code);
      EXPECT_EQ(e.SystemReason(), c.Code == 0 ? "" : std::strerror(c.Code));
    }
  }
}

// Whatever holds the name (a file, a directory, a link to a file, a link to
// nothing) stays as it was, and nothing is created through a link.
TEST(PlatformFiles, CreateNewFileNeverTakesATakenName) {
  ScratchDir dir("qxplat");
  WriteFileBytes(dir / "file", ToBytes("old"));
  fs::create_directory(dir / "dir");
  fs::create_symlink(dir / "file", dir / "link-to-file");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* name : {"file", "dir", "link-to-file", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sys::CreateNewFile((dir / name).string()), nullptr);
  }
  EXPECT_EQ(ReadFileBytes(dir / "file"), ToBytes("old"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "dangling")));
}

// A new name gives a file that only its owner may read; a failure other than
// a taken name is an error with the system's reason.
TEST(PlatformFiles, CreateNewFileIsOwnerOnlyAndReportsOtherFailures) {
  ScratchDir dir("qxplat");
  std::FILE* file = sys::CreateNewFile((dir / "new").string());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::fwrite("data", 1, 4, file), 4u);
  EXPECT_EQ(std::fclose(file), 0);
  EXPECT_EQ(ModeOf(dir / "new"), 0600u);
  EXPECT_EQ(ReadFileBytes(dir / "new"), ToBytes("data"));

  try {
    sys::CreateNewFile((dir / "no-dir" / "new").string());
    ADD_FAILURE() << "no error";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.SystemError(), ENOENT);
    EXPECT_EQ(e.SystemReason(), std::strerror(ENOENT));
  }
}

// The finished file takes the target's place with the permissions a new file
// would get: a regular file and a link alike are replaced, and the file a
// link pointed to stays untouched.
TEST(PlatformFiles, ReplaceFileMovesTheFinishedFileIntoPlace) {
  ScratchDir dir("qxplat");
  WriteFileBytes(dir / "other", ToBytes("other"));
  fs::create_symlink(dir / "other", dir / "link");
  WriteFileBytes(dir / "plain", ToBytes("old"));
  struct Case {
    const char* Target;
    bool Executable;
  };
  for (const Case& c : {Case{"plain", false}, Case{"link", true}, Case{"new", false}}) {
    SCOPED_TRACE(c.Target);
    const fs::path finished = dir / "finished.tmp";
    std::FILE* file = sys::CreateNewFile(finished.string());
    ASSERT_NE(file, nullptr);
    std::fputs(c.Target, file);
    std::fclose(file);
    sys::SetNewFileMode(finished.string(), c.Executable);
    sys::MoveFileOver(finished.string(), (dir / c.Target).string());
    EXPECT_FALSE(fs::exists(finished));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.Target)));
    EXPECT_EQ(ReadFileBytes(dir / c.Target), ToBytes(c.Target));
    EXPECT_EQ(ModeOf(dir / c.Target), (c.Executable ? 0777u : 0666u) & ~Umask());
  }
  EXPECT_EQ(ReadFileBytes(dir / "other"), ToBytes("other"));

  try {
    sys::MoveFileOver((dir / "gone.tmp").string(), (dir / "plain").string());
    ADD_FAILURE() << "no error";
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.SystemError(), ENOENT);
    EXPECT_EQ(e.FileName(), (dir / "plain").string());
  }
  EXPECT_EQ(ReadFileBytes(dir / "plain"), ToBytes("plain"));
}

// Sets an environment variable for its lifetime (unset: nullptr).
class TScopedEnv {
 public:
  TScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name); old != nullptr) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~TScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The temporary file lies where TMPDIR says (else /tmp), reads back what was
// written and has no name left in any directory, so nothing stays behind
// however the program ends.
TEST(PlatformFiles, TemporaryFileGoesToTmpdirAndHasNoName) {
  ScratchDir dir("qxplat");
  const struct {
    const char* Tmpdir;
    fs::path Expected;
  } cases[] = {{dir.Path().c_str(), dir.Path()}, {nullptr, "/tmp"}, {"", "/tmp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Expected);
    TScopedEnv tmpdir("TMPDIR", c.Tmpdir);
    std::FILE* file = sys::OpenTemporaryFile();
    ASSERT_NE(file, nullptr);
    struct stat st {};
    struct stat expected {};
    ASSERT_EQ(::fstat(::fileno(file), &st), 0);
    ASSERT_EQ(::stat(c.Expected.c_str(), &expected), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_dev, expected.st_dev);
    // Where the system tells what an open file was, it was in that directory.
    char link[4096];
    const std::string fd = "/proc/self/fd/" + std::to_string(::fileno(file));
    if (const ssize_t n = ::readlink(fd.c_str(), link, sizeof link - 1); n > 0) {
      const std::string target(link, static_cast<size_t>(n));
      EXPECT_EQ(target.rfind(c.Expected.string() + "/", 0), 0u) << target;
    }
    EXPECT_TRUE(fs::is_empty(dir.Path()));
    EXPECT_EQ(std::fwrite("spool", 1, 5, file), 5u);
    ASSERT_TRUE(sys::SeekFile(file, 1, SeekOrigin::Begin));
    EXPECT_EQ(sys::TellFile(file), 1);
    char back[4] = {};
    EXPECT_EQ(std::fread(back, 1, 4, file), 4u);
    EXPECT_EQ(std::string(back, 4), "pool");
    std::fclose(file);
  }
  // A TMPDIR that is no directory is a failure that names it.
  const std::string missing = (dir / "missing").string();
  TScopedEnv tmpdir("TMPDIR", missing.c_str());
  try {
    std::FILE* file = sys::OpenTemporaryFile();
    std::fclose(file);
    ADD_FAILURE() << "created a temporary file outside TMPDIR";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.FileName(), missing);
    EXPECT_EQ(e.SystemError(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "Cannot create a temporary file in \"" + missing + "\". " + std::strerror(ENOENT));
  }
}


// Where the system does not let a process link a descriptor (not root, older
// kernels), an unnamed file takes its name through /proc: forced here, since
// root never goes that way. It takes the name in the directory held open,
// and never one that is taken.
TEST(PlatformFiles, AnUnnamedFileIsNamedThroughProcWhereItMust) {
  test::ScratchDir dir;
  const sys::TDirectoryPtr directory = sys::OpenDirectory(dir.Path().string());
  std::FILE* file = sys::CreateUnnamedFileIn(*directory);
  if (file == nullptr) GTEST_SKIP() << "no unnamed files here";
  struct TThroughProc {
    TThroughProc() { sys::NameUnnamedFilesThroughProcForTests(true); }
    ~TThroughProc() { sys::NameUnnamedFilesThroughProcForTests(false); }
  } throughProc;
  ASSERT_GE(std::fputs("named", file), 0);
  ASSERT_EQ(std::fflush(file), 0);
  EXPECT_TRUE(sys::NameUnnamedFileIn(file, *directory, "named.txt"));
  EXPECT_FALSE(sys::NameUnnamedFileIn(file, *directory, "named.txt"));  // taken now
  std::fclose(file);
  EXPECT_EQ(ReadFileBytes(dir / "named.txt"), ToBytes("named"));
  EXPECT_EQ(ModeOf(dir / "named.txt"), 0666u & ~Umask());
}

}  // namespace
}  // namespace qx
