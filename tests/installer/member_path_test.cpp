// Member names from a hostile archive turned into paths below the target:
// what passes, what is refused, and directories on the way that would lead
// elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "installer/file_io.h"
#include "installer/member_path.h"
#include "support/test_util.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

TEST(MemberRelativePath, KeepsNamesInsideTheTargetAndRefusesTheRest) {
  const struct {
    std::string name;
    const char* path;  // generic form; nullptr: refused
  } cases[] = {
      {"readme.txt", "readme.txt"},
      {"docs\\deep\\a.txt", "docs/deep/a.txt"},
      {"docs/mixed\\a.txt", "docs/mixed/a.txt"},
      {"docs\\\\.\\a.txt", "docs/a.txt"},  // empty and "." parts dropped
      {"a..b\\..c", "a..b/..c"},            // dots inside a name are harmless
      {"", nullptr},
      {"\\abs.txt", nullptr},
      {"/abs.txt", nullptr},
      {"C:\\x.txt", nullptr},
      {"C:x.txt", nullptr},
      {"a\\b:stream", nullptr},
      {"..\\up.txt", nullptr},
      {"a\\..\\..\\up.txt", nullptr},
      {"a/..", nullptr},
      {std::string("a\0b", 3), nullptr},
      {".\\.", nullptr},  // no file name left
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path == nullptr) {
      EXPECT_THROW(MemberRelativePath(c.name), EUnsafeMemberName);
    } else {
      const fs::path relative = MemberRelativePath(c.name);
      EXPECT_EQ(relative.generic_string(), c.path);
      EXPECT_TRUE(relative.is_relative());
      // Back to the archive's form: backslashes, no empty or "." parts.
      std::string name = c.path;
      for (char& ch : name) ch = ch == '/' ? '\\' : ch;
      EXPECT_EQ(MemberNameOf(relative), name);
    }
  }
}

// A directory on the way that is a link or a file would put the member
// elsewhere or fail half-way: refused before anything is written.
TEST(PrepareMemberDirectories, MakesWhatIsMissingAndRefusesLinksAndFiles) {
  ScratchDir dir;
  const fs::path target = dir / "target";
  fs::create_directories(target);
  PrepareMemberDirectories(target, MemberRelativePath("a\\b\\c.txt"));
  EXPECT_TRUE(fs::is_directory(target / "a" / "b"));
  EXPECT_FALSE(fs::exists(target / "a" / "b" / "c.txt"));

  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", target / "link");
  EXPECT_THROW(PrepareMemberDirectories(target, MemberRelativePath("link\\x.txt")), EUnsafeMemberName);
  EXPECT_THROW(PrepareMemberDirectories(target, MemberRelativePath("link\\new\\x.txt")), EUnsafeMemberName);
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "new"));

  test::WriteFileBytes(target / "file", test::ToBytes("in the way"));
  EXPECT_THROW(PrepareMemberDirectories(target, MemberRelativePath("file\\x.txt")), EUnsafeMemberName);

  TMemberDirectories directories(target);
  directories.Prepare(MemberRelativePath("p\\q\\r.txt"));
  directories.Prepare(MemberRelativePath("p\\q\\s.txt"));
  EXPECT_TRUE(fs::is_directory(target / "p" / "q"));
  EXPECT_THROW(directories.Prepare(MemberRelativePath("link\\y.txt")), EUnsafeMemberName);
}

// The library's way for a member: its directory held open from the target
// down, and the file made through it. A directory swapped for a link after
// it was opened does not lead the file there; the next member that goes
// through it is refused.
TEST(TMemberDirectory, AFileIsMadeInTheDirectoryOpenedNotThroughALinkPutThereSince) {
  ScratchDir dir;
  const fs::path target = dir / "target";
  const fs::path outside = dir / "outside";
  fs::create_directories(target / "d");
  fs::create_directories(outside);
  const fs::path first = MemberRelativePath("d\\first.txt");
  const TMemberDirectory directory(target, first);
  EXPECT_EQ(directory.Path(), target / "d");
  fs::rename(target / "d", target / "moved");
  fs::create_directory_symlink(outside, target / "d");
  EXPECT_FALSE(fs::exists(directory.Status(first.filename())));
  TAtomicOutput output(directory, first.filename());
  output.Stream().WriteBuffer("one", 3);
  output.Commit();
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_regular_file(target / "moved" / "first.txt"));

  for (const char* name : {"d\\second.txt", "d\\deeper\\third.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(TMemberDirectory(target, MemberRelativePath(name)), EUnsafeMemberName);
    TMemberDirectories directories(target);
    EXPECT_THROW(directories.Open(MemberRelativePath(name)), EUnsafeMemberName);
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace qx
