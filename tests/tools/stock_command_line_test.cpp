// The stock installer's command line: the launcher's two quoted arguments,
// the silent switches in the forms fleet tools write them, and which
// folders count as absolute.
#include <gtest/gtest.h>

#include "qxinstall/command_line.h"

namespace qx::stock {
namespace {

// The first token is the program itself. The launcher quotes /SOURCE and /DATA whole, switch name
// included, because the paths hold spaces.
TEST(StockCommandLine, LauncherArgumentsAndSwitches) {
  const TInstallerArguments arguments = ParseInstallerCommandLine(
      L"\"C:\\Temp\\QXI1.exe\" \"/SOURCE=C:\\My Setups\\App Setup.exe\" \"/DATA=C:\\Temp\\QXI2.tmp\" /s "
      L"/LOG=C:\\logs\\setup.log /Frobnicate");
  EXPECT_EQ(arguments.Source, L"C:\\My Setups\\App Setup.exe");
  EXPECT_EQ(arguments.Data, L"C:\\Temp\\QXI2.tmp");
  EXPECT_TRUE(arguments.Silent);
  // An unquoted value ends at the next space.
  EXPECT_EQ(arguments.Log, L"C:\\logs\\setup.log");
  EXPECT_FALSE(arguments.Uninstall);
  EXPECT_EQ(arguments.Folder, L"");
  // An unrecognised switch is kept in Unknown rather than refused.
  ASSERT_EQ(arguments.Unknown.size(), 1u);
  EXPECT_EQ(arguments.Unknown[0], L"/Frobnicate");
}

TEST(StockCommandLine, FolderIsLastInEveryForm) {
  const struct {
    const wchar_t* line;
    const wchar_t* folder;
  } cases[] = {
      {L"setup.exe /S /D=C:\\Program Files\\My App", L"C:\\Program Files\\My App"},
      {L"setup.exe /S /D=C:\\Program Files\\My App   ", L"C:\\Program Files\\My App"},
      {L"setup.exe /S \"/D=C:\\Program Files\\My App\"", L"C:\\Program Files\\My App"},
      {L"setup.exe /S /D=\"C:\\Program Files\\My App\"", L"C:\\Program Files\\My App"},
      // The rest of the line is the folder, whatever it holds.
      {L"setup.exe /d=D:\\a /S b", L"D:\\a /S b"},
      {L"setup.exe /S /D=\\\\server\\share\\Ünïcødé ✓", L"\\\\server\\share\\Ünïcødé ✓"},
      // The program's own name is never a switch.
      {L"/D=x.exe /D=C:\\x", L"C:\\x"},
  };
  // /D takes the rest of the line. Trailing blanks are trimmed, and quotes around either the whole
  // switch or only its value are removed.
  for (const auto& c : cases) {
    const TInstallerArguments arguments = ParseInstallerCommandLine(c.line);
    EXPECT_EQ(arguments.Folder, c.folder) << c.line;
  }
  // The lowercase /d is recognised. The "/S" after it belongs to the folder, so the run is not
  // silent.
  EXPECT_FALSE(ParseInstallerCommandLine(L"setup.exe /d=D:\\a /S b").Silent);
}

TEST(StockCommandLine, UninstallerRuns) {
  const TInstallerArguments arguments = ParseInstallerCommandLine(
      L"C:\\Users\\u\\AppData\\Local\\Temp\\qxu1.exe /UNINSTALL /ID=example-app /machine /S "
      L"\"/FOLDER=C:\\Program Files\\Example App\"");
  EXPECT_TRUE(arguments.Uninstall);
  EXPECT_TRUE(arguments.PerMachine);
  EXPECT_TRUE(arguments.Silent);
  EXPECT_EQ(arguments.Id, L"example-app");
  EXPECT_EQ(arguments.UninstallFolder, L"C:\\Program Files\\Example App");
  EXPECT_TRUE(arguments.Unknown.empty());
  // What the installer writes into the entry reads back.
  const std::wstring folder = L"C:\\Program Files\\Ex App";
  // Round trip: the entry quotes both the uninstaller path and the /FOLDER switch, and the parser
  // must return the folder, spaces included.
  EXPECT_EQ(
      ParseInstallerCommandLine(QuoteArgument(folder + L"\\Uninstall.exe") + L" " + QuoteArgument(L"/FOLDER=" + folder))
          .UninstallFolder,
      folder);
}

TEST(StockCommandLine, OnlyFoldersFromARootAreAbsolute) {
  for (const wchar_t* folder : {L"C:\\Apps\\X", L"c:/apps", L"C:\\", L"\\\\server\\share", L"\\\\server\\share\\x",
                                L"\\\\?\\C:\\very\\long", L"\\\\?\\UNC\\server\\share\\x"}) {
    EXPECT_TRUE(IsAbsoluteFolder(folder)) << folder;
  }
  // Refused forms: a drive without a separator, a root without a drive, a server without a share,
  // and a digit where the drive letter goes.
  for (const wchar_t* folder : {L"", L"Apps\\X", L".\\x", L"..\\x", L"C:", L"C:Apps", L"\\Apps", L"/apps",
                                L"\\\\server", L"\\\\server\\", L"\\\\\\share", L"\\\\?\\relative", L"1:\\x"}) {
    EXPECT_FALSE(IsAbsoluteFolder(folder)) << folder;
  }
}

}  // namespace
}  // namespace qx::stock
