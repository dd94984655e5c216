// qxarc create keeps a file's read-only state in its member's attributes,
// which an installer gives the file back.
#ifdef QX_QXARC_PATH

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "archive/archive_reader.h"
#include "archive/inst_compress.h"
#include "support/test_util.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::ShellQuote;
using test::ToBytes;
using test::WriteFileBytes;

TEST(QxarcCreateAttributes, ReadOnlyFilesCarryTheReadOnlyBit) {
  // The process id keeps concurrent runs apart, and remove_all clears anything an earlier run left
  // when it stopped at a failed assertion.
  const fs::path dir = fs::temp_directory_path() / ("qx-read-only-" + std::to_string(getpid()));
  fs::remove_all(dir);
  const fs::path tree = dir / "tree";
  fs::create_directories(tree);
  WriteFileBytes(tree / "locked.txt", ToBytes("locked\n"));
  WriteFileBytes(tree / "open.txt", ToBytes("open\n"));
  WriteFileBytes(tree / "mine.txt", ToBytes("only its owner writes it\n"));
  const auto anyWrite = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  fs::permissions(tree / "locked.txt", anyWrite, fs::perm_options::remove);
  fs::permissions(tree / "mine.txt", fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
  const fs::path archive = dir / "tree.qxa";
  // -C makes member names relative to tree, so archiving . yields the bare file names the map
  // below expects.
  ASSERT_EQ(RunCommand(ShellQuote(QX_QXARC_PATH) + " create -q -C " + ShellQuote(tree.string()) + " " +
                       ShellQuote(archive.string()) + " ."),
            0);
  TQXInstCompress component;
  TArchiveReader reader(archive.string(), component, kStrictReading);
  std::map<std::string, uint16_t> attributes;
  while (reader.Next()) attributes[reader.Member().Name] = reader.Member().Header.Attributes;
  // Only removing all three write bits adds 0x01 to the 0x20 the other files carry. The map is
  // sorted by name, so member order does not matter.
  EXPECT_EQ(attributes,
            (std::map<std::string, uint16_t>{{"locked.txt", 0x21}, {"mine.txt", 0x20}, {"open.txt", 0x20}}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qx

#endif  // QX_QXARC_PATH
