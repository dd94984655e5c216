// The texts a stock setup carries and leaves behind (its settings, the
// record of an installation) and the plan from an installed version to a
// new one: what is kept, refused, replaced and removed.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "installer/setup_package.h"

namespace qx {
namespace {

using Names = std::vector<std::string>;

TSetupSettings FullSettings() {
  TSetupSettings settings;
  // The fields are filled with values that test the text form: non-ASCII letters, spaces at the
  // ends, an "=" inside a value, a Cyrillic folder and a code page other than the default.
  settings.Id = "Example_0badcafe";
  settings.Name = "Exämple Ünïcode";
  settings.Version = "1.2.3.4";
  settings.Publisher = " Example Ltd. = the makers ";  // spaces and "=" kept
  settings.PerMachine = true;
  settings.HasLicense = true;
  settings.Shortcut = "bin\\app.exe";
  settings.Run = "bin\\app.exe";
  settings.Folders = {"empty", "data\\cache", "данные"};
  settings.CodePage = 1252;
  return settings;
}

TEST(SetupSettings, FormatParsesBackToTheSameValues) {
  const TSetupSettings settings = FullSettings();
  const TSetupSettings back = TSetupSettings::Parse(settings.Format());
  // FormatVersion is never set on the original, so the parsed value 1 comes from what Format
  // writes.
  EXPECT_EQ(back.FormatVersion, 1);
  EXPECT_EQ(back.Id, settings.Id);
  EXPECT_EQ(back.Name, settings.Name);
  EXPECT_EQ(back.Version, settings.Version);
  EXPECT_EQ(back.Publisher, settings.Publisher);
  EXPECT_TRUE(back.PerMachine);
  EXPECT_TRUE(back.HasLicense);
  EXPECT_EQ(back.Shortcut, settings.Shortcut);
  EXPECT_EQ(back.Run, settings.Run);
  EXPECT_EQ(back.Folders, settings.Folders);
  EXPECT_EQ(back.CodePage, 1252u);
  // Formatting the parsed copy must give the same text again, so nothing is lost or reordered in a
  // round trip.
  EXPECT_EQ(back.Format(), settings.Format());

  // The defaults, and optional keys left out.
  TSetupSettings minimal;
  minimal.Id = "a";
  minimal.Name = "A";
  minimal.Version = "1.0";
  const TSetupSettings minimalBack = TSetupSettings::Parse(minimal.Format());
  EXPECT_FALSE(minimalBack.PerMachine);
  EXPECT_FALSE(minimalBack.HasLicense);
  EXPECT_EQ(minimalBack.Shortcut, "");
  EXPECT_TRUE(minimalBack.Folders.empty());
  // When no codepage key is present, the value defaults to 65001.
  EXPECT_EQ(minimalBack.CodePage, 65001u);
  // An empty shortcut is left out of the text rather than written as "shortcut=".
  EXPECT_EQ(minimal.Format().find("shortcut="), std::string::npos);
}

TEST(SetupSettings, ReadsWhatAnEditorOrANewerSetupWrites) {
  // A byte order mark, CRLF, comments, blank lines, spaces around a key,
  // keys this installer does not know, "/" separators and "." parts.
  const std::string text =
      "\xEF\xBB\xBF# written by hand\r\n"
      "\r\n"
      "; another comment\r\n"
      "format=1\r\n"
      " id =App\r\n"
      "name=App\r\n"
      "version=10.0.65535\r\n"
      "colour=blue\r\n"
      "future.option=x=y\r\n"
      "shortcut=./bin//app.exe\r\n"
      "folder=logs/old\r\n"
      "   \t\r\n"
      "folder=cache";  // no final line break
  // The byte order mark, CR characters, comment lines, spaces around "id" and unknown keys must
  // all pass without an error.
  const TSetupSettings settings = TSetupSettings::Parse(text);
  EXPECT_EQ(settings.Id, "App");
  EXPECT_EQ(settings.Version, "10.0.65535");
  // "./bin//app.exe" comes back as "bin\app.exe": the "." part and the empty part are dropped, and
  // "/" becomes a backslash.
  EXPECT_EQ(settings.Shortcut, "bin\\app.exe");
  // Repeated folder keys add up in the order they appear; the last one is read even without a
  // final line break.
  EXPECT_EQ(settings.Folders, (Names{"logs\\old", "cache"}));
  // A key that is absent gives an empty string, not an error.
  EXPECT_EQ(settings.Publisher, "");
}

TEST(SetupSettings, RefusesWhatItCannotUseSafely) {
  const std::string head = "id=App\nname=App\nversion=1.0\n";
  const struct {
    std::string text;
    // This is only a piece of the message, found with find, so the full wording can change around
    // it.
    const char* reason;  // a part of the message
  } cases[] = {
      {head + "just a line\n", "line 4: no \"=\""},
      {"name=App\nversion=1.0\n", "no id"},
      {"id=App\nversion=1.0\n", "no product name"},
      {"id=App\nname=\nversion=1.0\n", "no product name"},
      {"id=App\nname=App\n", "no version"},
      {head + "format=2\n", "newer than this installer reads"},
      {head + "format=one\n", "not a number"},
      {head + "format=0\n", "not a number"},
      {"id=a\\b\n" + head, "registry key"},
      {"id=\n" + head, "registry key"},
      {"id=" + std::string(256, 'x') + "\n" + head, "registry key"},
      {"id=App\nname=App\nversion=1\n", "X.Y[.Z[.W]]"},
      {"id=App\nname=App\nversion=1.0.0.0.0\n", "X.Y[.Z[.W]]"},
      {"id=App\nname=App\nversion=1.65536\n", "X.Y[.Z[.W]]"},
      {"id=App\nname=App\nversion=1.-2\n", "X.Y[.Z[.W]]"},
      {"id=App\nname=App\nversion=1..2\n", "X.Y[.Z[.W]]"},
      {"id=App\nname=App\nversion=v1.0\n", "X.Y[.Z[.W]]"},
      {head + "scope=everyone\n", "neither user nor machine"},
      {head + "license=yes\n", "neither 0 nor 1"},
      {head + "codepage=0\n", "not a number from 1 to 65535"},
      {head + "codepage=utf-8\n", "not a number from 1 to 65535"},
      {head + "shortcut=..\\outside.exe\n", "not a path inside the install folder"},
      {head + "run=C:\\Windows\\notepad.exe\n", "not a path inside the install folder"},
      {head + "run=\\\\server\\share\\x.exe\n", "not a path inside the install folder"},
      {head + "folder=/etc\n", "not a path inside the install folder"},
      {head + "folder=a\\..\\..\\up\n", "not a path inside the install folder"},
      {head + "folder=a\\b:stream\n", "not a path inside the install folder"},
      {head + "folder=.\n", "not a path inside the install folder"},
      {head + "folder=a\tb\n", "not a path inside the install folder"},
  };
  // A case passes only if Parse throws ESetupSettingsError with the reason in its message; an
  // exception of another type leaves the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      TSetupSettings::Parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ESetupSettingsError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
}

TEST(SetupSettings, FormatRefusesAValueNoLineCanCarry) {
  // The string with the NUL is built with length 4 so that the NUL is part of the value.
  for (const std::string& bad : {std::string("two\nlines"), std::string("cr\r"), std::string("nul\0", 4)}) {
    TSetupSettings settings = FullSettings();
    settings.Publisher = bad;
    EXPECT_THROW(settings.Format(), ESetupSettingsError);
  }
}

TEST(SetupVersion, TakesTwoToFourNumbersOfSixteenBits) {
  // "01.2" shows that a leading zero is accepted as long as the number fits sixteen bits.
  for (const char* good : {"1.0", "0.0", "1.2.3", "65535.65535.65535.65535", "01.2"}) {
    EXPECT_TRUE(IsSetupVersion(good)) << good;
  }
  // "1.000001" is expected to be refused even though its value is 1, and "1.+2" and "1. 2" show
  // that signs and spaces are refused.
  for (const char* bad : {"", "1", "1.", ".1", "1.2.3.4.5", "1.65536", "1.2a", "1.+2", "1. 2", "1.000001"}) {
    EXPECT_FALSE(IsSetupVersion(bad)) << bad;
  }
}

TEST(DefaultSetupId, IsStableReadableAndAValidKeyName) {
  const std::string id = DefaultSetupId("My App");
  EXPECT_EQ(id, DefaultSetupId("My App"));
  // rfind with position 0 only matches at the start, so this checks that "My App" gives the prefix
  // "My_App_".
  EXPECT_EQ(id.rfind("My_App_", 0), 0u) << id;
  // Names the readable part cannot tell apart still get their own ids.
  EXPECT_NE(DefaultSetupId("My App"), DefaultSetupId("My_App"));
  EXPECT_NE(DefaultSetupId("Ärger"), DefaultSetupId("Örger"));
  // The empty name and the one made only of spaces must still give a non-empty id in the allowed
  // characters.
  for (const char* name : {"My App", "Ärger", "日本語", "a\\b/c", "", "  x  "}) {
    const std::string other = DefaultSetupId(name);
    SCOPED_TRACE(other);
    EXPECT_FALSE(other.empty());
    EXPECT_LE(other.size(), 255u);
    for (const char c : other) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-') << c;
    }
    // It passes the settings' own check.
    TSetupSettings settings;
    settings.Id = other;
    settings.Name = "x";
    settings.Version = "1.0";
    // The id also has to come back unchanged through Format and Parse, which reject bad registry
    // key names.
    EXPECT_EQ(TSetupSettings::Parse(settings.Format()).Id, other);
  }
  // A 1000-character name gives an id of at most 80 characters, well below the 255 limit checked
  // above.
  EXPECT_LE(DefaultSetupId(std::string(1000, 'a')).size(), 80u);
}

TEST(InstallRecord, RoundTripsAndDropsWhatCouldLeaveTheFolder) {
  TInstallRecord record;
  record.Folders = {"bin", "bin\\plugins", "ü"};
  record.Files = {"bin\\app.exe", "bin\\plugins\\p.dll", "ü\\ß.txt", "readme.txt"};
  const TInstallRecord back = TInstallRecord::Parse(record.Format());
  EXPECT_EQ(back.Folders, record.Folders);
  EXPECT_EQ(back.Files, record.Files);

  // A record tampered with: entries outside the folder and repeats are
  // dropped, unknown keys skipped, the rest kept in order.
  const TInstallRecord read = TInstallRecord::Parse(
      "format=1\n"
      "file=..\\..\\Windows\\System32\\kernel32.dll\n"
      "file=C:\\boot.ini\n"
      "file=\\\\server\\share\\x\n"
      "file=/etc/passwd\n"
      "file=a\\..\\..\\b\n"
      "file=ok/one.txt\n"
      "file=OK\\ONE.TXT\n"
      "folder=..\n"
      "folder=D:\n"
      "folder=ok\n"
      "folder=Ok\n"
      "stream=x\n");
  // "OK\ONE.TXT" is dropped as a repeat of "ok/one.txt" under case folding, and the entry that is
  // kept is in backslash form.
  EXPECT_EQ(read.Files, (Names{"ok\\one.txt"}));
  // "Ok" is a case-folded repeat of "ok", and ".." and "D:" would leave the folder, so one folder
  // remains.
  EXPECT_EQ(read.Folders, (Names{"ok"}));

  // A line without "=" is an error in a record, while an unsafe path on its own is only dropped.
  EXPECT_THROW(TInstallRecord::Parse("format=1\nfile\n"), ESetupSettingsError);
  EXPECT_THROW(TInstallRecord::Parse("format=9\nfile=a\n"), ESetupSettingsError);
  // Empty text is not an error; it gives a record with no files.
  EXPECT_TRUE(TInstallRecord::Parse("").Files.empty());
}

TEST(InstallRecord, KeepsTheProductSoThatAnUninstallerStartedBareFindsItsEntry) {
  TInstallRecord record;
  record.Files = {"app.exe"};
  record.Id = "Example.App";
  record.PerMachine = true;
  const TInstallRecord back = TInstallRecord::Parse(record.Format());
  EXPECT_EQ(back.Id, "Example.App");
  EXPECT_TRUE(back.PerMachine);
  record.PerMachine = false;
  EXPECT_FALSE(TInstallRecord::Parse(record.Format()).PerMachine);

  // A record written before the product was kept reads as before, with no
  // id; an id that could name another registry key is dropped.
  const TInstallRecord old = TInstallRecord::Parse("format=1\nfolder=bin\nfile=bin\\app.exe\n");
  EXPECT_EQ(old.Files, (Names{"bin\\app.exe"}));
  // A missing id and scope read as empty and not per machine.
  EXPECT_TRUE(old.Id.empty());
  EXPECT_FALSE(old.PerMachine);
  // With a bad id, only the id is dropped; "scope=machine" on the same record still parses.
  for (const char* id : {"..\\Other", "a\tb", ""}) {
    EXPECT_TRUE(TInstallRecord::Parse(std::string("format=1\nid=") + id + "\nscope=machine\n").Id.empty()) << id;
  }
}

TEST(InstalledName, FoldsCaseAsWindowsNamesCompare) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Bin\\App.EXE", "bin/app.exe", true},
      {"a\\\\.\\b", "A\\B", true},
      {"Überweisung.txt", "üBERWEISUNG.TXT", true},    // Latin-1
      {"ŁÓDŹ", "łódź", true},                          // Latin Extended-A
      {"ÿ", "Ÿ", true},
      {"ΣΟΦΊΑ", "σοφία", true},                        // Greek, an accented letter
      {"ς", "Σ", true},                                // final sigma
      {"ДАННЫЕ ЁЖ", "данные ёж", true},                // Cyrillic
      {"a÷b", "a×b", false},                           // signs, not letters
      {"a.txt", "b.txt", false},
      {"a\\b", "a_b", false},
      {"日本", "日本", true},
  };
  for (const auto& c : cases) {
    // Only equality of keys is checked, so the form of the key itself can change.
    EXPECT_EQ(InstalledNameKey(c.a) == InstalledNameKey(c.b), c.same) << c.a << " / " << c.b;
  }
  // The leading "./", the doubled "/" and the trailing backslash are all removed, and "/" becomes
  // a backslash.
  EXPECT_EQ(SafeInstalledName("./a//b\\"), "a\\b");
  EXPECT_FALSE(SafeInstalledName("a\\..\\b"));
  EXPECT_FALSE(SafeInstalledName("a\nb"));
}

TEST(UpgradePlan, ReplacesRemovesAndEmptiesFoldersDeepestFirst) {
  TInstallRecord old;
  old.Folders = {"bin", "bin\\plugins", "bin\\plugins\\old", "docs", "Data", "data\\cache"};
  old.Files = {"bin\\App.exe", "bin\\plugins\\old\\x.dll", "docs\\manual.pdf", "README.txt", "data\\cache\\c.bin"};
  // The new version renames by case only (kept, replaced), drops the plugin
  // folder and the docs, and keeps data\ as an empty folder.
  const Names newFiles = {"BIN\\app.exe", "readme.txt", "bin\\new.dll"};
  const Names newFolders = {"data"};
  const TUpgradePlan plan = TUpgradePlan::Make(old, newFiles, newFolders);
  // Write is exactly the new file list in its given order.
  EXPECT_EQ(plan.Write, newFiles);
  // Replace holds the new names that the old record holds under case folding: "BIN\app.exe"
  // matches "bin\App.exe" and "readme.txt" matches "README.txt"; "bin\new.dll" is new.
  EXPECT_EQ(plan.Replace, (Names{"BIN\\app.exe", "readme.txt"}));
  // Remove holds the old files that no new name matches, in the old record's order.
  EXPECT_EQ(plan.Remove, (Names{"bin\\plugins\\old\\x.dll", "docs\\manual.pdf", "data\\cache\\c.bin"}));
  // "bin" stays because new files lie in it, and "Data" stays because it matches "data" in the new
  // folders. The rest go with deeper folders before their parents, so "bin\plugins\old" comes
  // before "bin\plugins".
  EXPECT_EQ(plan.RemoveFolders, (Names{"bin\\plugins\\old", "bin\\plugins", "data\\cache", "docs"}));
}

TEST(UpgradePlan, FromNothingWritesEverythingAndRemovesNothing) {
  const TUpgradePlan plan = TUpgradePlan::Make({}, {"a.txt", "b\\c.txt"}, {"e"});
  EXPECT_EQ(plan.Write, (Names{"a.txt", "b\\c.txt"}));
  EXPECT_TRUE(plan.Replace.empty());
  EXPECT_TRUE(plan.Remove.empty());
  EXPECT_TRUE(plan.RemoveFolders.empty());

  // The same version again replaces every file and removes nothing.
  TInstallRecord old;
  old.Files = {"a.txt", "b\\c.txt"};
  old.Folders = {"b", "e"};
  const TUpgradePlan again = TUpgradePlan::Make(old, {"a.txt", "b\\c.txt"}, {"e"});
  // When the record lists the same files, every written file counts as a replacement.
  EXPECT_EQ(again.Replace, again.Write);
  EXPECT_TRUE(again.Remove.empty());
  // Old folders "b" and "e" both remain used: "b" through "b\c.txt" and "e" as a listed folder.
  EXPECT_TRUE(again.RemoveFolders.empty());
}

}  // namespace
}  // namespace qx
