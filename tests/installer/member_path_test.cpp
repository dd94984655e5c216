// Member names from a hostile archive turned into paths below the target:
// what passes, what is refused, and directories on the way that would lead
// elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace qx
