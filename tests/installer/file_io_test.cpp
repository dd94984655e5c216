// Files written completely or not at all, and their times from DOS time
// stamps: what a member's target looks like after a failed and after a
// finished write, also when a link or a FIFO stands at its name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "installer/file_io.h"
#include "support/test_util.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::ScratchDir;
using test::ToBytes;
using test::WriteFileBytes;

// 2021-06-15 13:45:30, local time.
constexpr uint32_t kStamp = (41u << 9 | 6u << 5 | 15u) << 16 | (13u << 11 | 45u << 5 | 15u);

size_t EntriesIn(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

void Write(TAtomicOutput& output, const std::string& text) {
  output.Stream().WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
}

TEST(AtomicOutput, TheTargetChangesOnlyOnCommitWithTheMembersTime) {
  ScratchDir dir;
  const fs::path target = dir / "member.txt";
  WriteFileBytes(target, ToBytes("old"));
  {
    TAtomicOutput output(target, TAtomicOutput::Target::Extracted);
    Write(output, "half of the new");
  }  // abandoned, as when the member fails its checks
  EXPECT_EQ(ReadFileBytes(target), ToBytes("old"));
  EXPECT_EQ(EntriesIn(dir.Path()), 1u);  // no temporary file left

  TAtomicOutput output(target, TAtomicOutput::Target::Extracted);
  Write(output, "new");
  output.Commit(false, kStamp);
  EXPECT_EQ(ReadFileBytes(target), ToBytes("new"));
  EXPECT_EQ(FileDosTime(target), kStamp);
  EXPECT_EQ(FormatDosTime(kStamp), "2021-06-15 13:45");
  EXPECT_EQ(EntriesIn(dir.Path()), 1u);
}

// An archive cannot write through a link into another place, nor into a
// FIFO or device that stands at a member's name.
TEST(AtomicOutput, AnExtractedMemberReplacesALinkAndRefusesAFifo) {
  ScratchDir dir;
  const fs::path outside = dir / "outside.txt";
  WriteFileBytes(outside, ToBytes("keep me"));
  fs::create_directories(dir / "target");
  const fs::path link = dir / "target" / "member.txt";
  fs::create_symlink(outside, link);
  TAtomicOutput output(link, TAtomicOutput::Target::Extracted);
  Write(output, "member");
  output.Commit();
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(ReadFileBytes(link), ToBytes("member"));
  EXPECT_EQ(ReadFileBytes(outside), ToBytes("keep me"));

  const fs::path fifo = dir / "target" / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(TAtomicOutput(fifo, TAtomicOutput::Target::Extracted), EFileError);
  EXPECT_THROW(TAtomicOutput(dir.Path(), TAtomicOutput::Target::Extracted), EFileError);  // a directory
}

// True when the file system under dir makes files without a name.
bool MakesUnnamedFiles(const fs::path& dir) {
#ifdef O_TMPFILE
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::access("/proc/self/fd", X_OK) == 0;
#else
  static_cast<void>(dir);
  return false;
#endif
}

// A member where nothing has its name: the file has no name of any kind
// until Commit (nothing to leave behind), then the permissions of a new file
// and the member's time. Something put at the name meanwhile is replaced,
// never followed.
TEST(AtomicOutput, ANewFileHasNoNameBeforeCommit) {
  ScratchDir dir;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const bool unnamed = MakesUnnamedFiles(dir.Path());
  {
    TAtomicOutput output(dir / "abandoned.txt", TAtomicOutput::Target::Extracted);
    Write(output, "half");
    if (unnamed) {
      EXPECT_EQ(EntriesIn(dir.Path()), 0u);
    }
  }
  EXPECT_EQ(EntriesIn(dir.Path()), 0u);

  for (const bool executable : {false, true}) {
    SCOPED_TRACE(executable ? "executable" : "plain");
    const fs::path target = dir / (executable ? "run" : "member.txt");
    TAtomicOutput output(target, TAtomicOutput::Target::Extracted);
    Write(output, "new");
    if (unnamed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
    output.Commit(executable, kStamp);
    EXPECT_EQ(ReadFileBytes(target), ToBytes("new"));
    EXPECT_EQ(FileDosTime(target), kStamp);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, (executable ? 0777u : 0666u) & ~mask);
  }
  EXPECT_EQ(EntriesIn(dir.Path()), 2u);

  const fs::path outside = dir / "outside.txt";
  WriteFileBytes(outside, ToBytes("keep me"));
  const fs::path late = dir / "late.txt";
  TAtomicOutput output(late, TAtomicOutput::Target::Extracted);
  Write(output, "member");
  fs::create_symlink(outside, late);
  output.Commit(false, kStamp);
  EXPECT_FALSE(fs::is_symlink(late));
  EXPECT_EQ(ReadFileBytes(late), ToBytes("member"));
  EXPECT_EQ(FileDosTime(late), kStamp);
  EXPECT_EQ(ReadFileBytes(outside), ToBytes("keep me"));
  EXPECT_EQ(EntriesIn(dir.Path()), 4u);  // no temporary file left
}

TEST(FileDosTime, AnInvalidStampLeavesTheTimeAlone) {
  ScratchDir dir;
  const fs::path file = dir / "f";
  WriteFileBytes(file, ToBytes("x"));
  SetFileDosTime(file, kStamp);
  for (const uint32_t invalid : {0u, kStamp & ~(15u << 21), kStamp | 31u << 11}) {  // month 0, hour 31
    SetFileDosTime(file, invalid);
    EXPECT_EQ(FileDosTime(file), kStamp) << std::hex << invalid;
  }
}

// A member's file gets the permissions of any new file in its directory,
// whether it comes without a name or under a temporary one (replacing a
// file): the umask, or the directory's default ACL where it has one (which
// lets the group write here, whatever the umask says).
TEST(AtomicOutput, NewAndReplacedFilesGetThePermissionsOfANewFileThere) {
  ScratchDir dir;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const fs::path plain = dir / "plain";
  const fs::path withAcl = dir / "acl";
  fs::create_directories(plain);
  fs::create_directories(withAcl);
  const bool acl =
      std::system(("setfacl -d -m u::rw,g::rw,o::r " + test::ShellQuote(withAcl.string()) + " 2>/dev/null").c_str()) ==
      0;
  const struct {
    fs::path dir;
    mode_t mode;
  } cases[] = {{plain, 0666u & ~mask}, {withAcl, 0664u}};
  for (const auto& c : cases) {
    if (c.dir == withAcl && !acl) continue;  // no setfacl, or a file system without ACLs
    SCOPED_TRACE(c.dir.filename().string());
    for (const char* name : {"new.txt", "replaced.txt"}) {
      SCOPED_TRACE(name);
      const fs::path target = c.dir / name;
      if (std::string(name) == "replaced.txt") {
        WriteFileBytes(target, ToBytes("old"));
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
      }
      TAtomicOutput output(target, TAtomicOutput::Target::Extracted);
      Write(output, "new");
      output.Commit();
      struct stat info {};
      ASSERT_EQ(::stat(target.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, c.mode);
    }
  }
}

}  // namespace
}  // namespace qx
