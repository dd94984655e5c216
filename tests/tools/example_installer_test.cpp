// The example installer (qxinstall-demo) and the /DATA= file the launcher
// hands it: removed only once read as the launcher's archive.
#ifdef QX_QXARC_PATH

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_util.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::BuildArchive;
using test::Bytes;
using test::RawMember;
using test::ScratchDir;
using test::ShellQuote;
using test::ToBytes;
using test::WriteFileBytes;

const fs::path kInstaller = fs::path(QX_QXARC_PATH).parent_path() / "qxinstall-demo";

// /DATA= may name any file: one that is no archive, or an archive without
// the installer (not the launcher's copy of archive 1), stays; the
// launcher's archive goes once installed.
TEST(ExampleInstaller, RemovesTheDataFileOnlyWhenItIsTheLaunchersArchive) {
  const struct {
    const char* what;
    Bytes data;
    bool removed;
  } cases[] = {
      {"a text file", ToBytes("my notes, not an archive\n"), false},
      {"an archive without the installer", BuildArchive({RawMember("a.txt", ToBytes("a"))}), false},
      {"the launcher's archive", BuildArchive({RawMember("Installer\\QXInstall.exe", ToBytes("x")),
                                               RawMember("a.txt", ToBytes("a"))}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const fs::path data = dir / "data.tmp";
    WriteFileBytes(data, c.data);
    const std::string command = "QXINSTALL_TARGET=" + ShellQuote((dir / "out").string()) + " " +
                                ShellQuote(kInstaller.string()) + " " + ShellQuote("/DATA=" + data.string()) +
                                " >/dev/null 2>&1";
    std::system(command.c_str());
    EXPECT_EQ(fs::exists(data), !c.removed);
  }
}

}  // namespace
}  // namespace qx

#endif  // QX_QXARC_PATH
