// An installer as the Setup launcher starts it, built against the installed
// library only (<qxinst/qxinst.h>); the demo packs it as its sample
// installer (qxinstall-demo). Setup runs it as
//
//   QXInstall.exe "/SOURCE=<the setup program>" "/DATA=<temporary archive>"
//
// It installs every member of payload archives 2, 3, ... of the setup named
// by /SOURCE= into the target folder; when the setup carries archive 1 alone,
// it installs the members of that one instead (the /DATA= copy), all but
// itself. The target folder is QXINSTALL_TARGET, else demo-install/ in the
// current directory; a real installer asks the user or knows it. At the end
// it deletes the /DATA= archive, which the launcher leaves to it, once it
// has read it as the launcher's archive (one holding the installer).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <qxinst/qxinst.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kName = "QXInstall";

// Names from an archive may hold control characters; they are shown as "?"
// so that they cannot drive the terminal.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

struct TCounts {
  int installed = 0;
  int failed = 0;
};

// Installs the members of one archive below target, each on its own: a
// member that fails is reported and the next one tried. label names the
// archive in messages.
void InstallArchive(qx::TStream& archive, const std::string& label, const fs::path& target, bool skipInstaller,
                    TCounts& counts) {
  std::printf("%s: installing from %s into %s\n", kName, label.c_str(), qx::PathText(target).c_str());
  qx::TQXInstCompress component;  // component.Key = ...; for locked members
  qx::TArchiveReader reader(archive, component, qx::kStrictReading);
  while (reader.Next()) {
    const qx::TArchiveMember& member = reader.Member();
    if (skipInstaller && qx::SameNameIgnoringAsciiCase(member.Name, qx::kInstallerMemberName)) continue;
    try {
      // The name comes from the archive: refused (EUnsafeMemberName) unless
      // it stays below the target, also through links already there.
      const fs::path relative = qx::MemberRelativePath(member.Name);
      // Its directories, opened one by one from the target and made where
      // missing, never through a link; the file is made through the one
      // held open, so that a directory swapped for a link meanwhile cannot
      // lead it elsewhere.
      const qx::TMemberDirectory directory(target, relative);
      // The bytes go to a temporary file beside the target, which takes the
      // target's name only when the member has expanded and passed its
      // checks, with the member's time: a damaged member leaves no file.
      qx::TAtomicOutput output(directory, relative.filename());
      reader.Expand(output.Stream());
      output.Commit(false, member.Header.FileDate);
      std::printf("  installed %s (%d bytes)\n", Printable(qx::PathText(relative)).c_str(),
                  member.Header.ExpandedSize);
      ++counts.installed;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: %s: %s\n", kName, Printable(member.Name).c_str(), Printable(error.what()).c_str());
      ++counts.failed;
    }
  }
}

// True when path reads as an archive that holds the installer member, as
// the launcher's copy of archive 1 does: only such a file is ours to delete.
// /DATA= might name any file.
bool IsLaunchersArchive(const std::string& path) {
  try {
    qx::TQXInstCompress component;
    qx::TArchiveReader reader(path, component, qx::kStrictReading);
    bool installer = false;
    while (reader.Next()) {
      installer = installer || qx::SameNameIgnoringAsciiCase(reader.Member().Name, qx::kInstallerMemberName);
    }
    return installer;
  } catch (const std::exception&) {
    return false;
  }
}

// Installs archives 2, 3, ... of the setup, or the /DATA= archive when the
// setup has no more than archive 1.
void Install(const std::string& source, const std::string& data, const fs::path& target, TCounts& counts) {
  size_t archives = 0;
  if (!source.empty()) {
    qx::TFileStream setup(source, qx::FileMode::OpenReadShared);
    if (const auto found = qx::PayloadArchives(setup)) archives = found->size();
  }
  if (archives < 2 && data.empty()) throw qx::Exception("the setup carries no archive 2 and there is no /DATA= archive");
  std::error_code ec;
  fs::create_directories(target, ec);
  if (!fs::is_directory(target)) throw qx::Exception(std::string("cannot create ").append(qx::PathText(target)));
  // Archives 2, 3, ... of the setup, else archive 1 as /DATA= holds it.
  const bool fromSetup = archives >= 2;
  const int last = fromSetup ? static_cast<int>(archives) : 1;
  for (int number = fromSetup ? 2 : 1; number <= last; ++number) {
    std::string label = data;
    if (fromSetup) label = std::string("archive ").append(std::to_string(number)).append(" of ").append(source);
    try {
      const std::unique_ptr<qx::TStream> archive =
          fromSetup ? qx::OpenPayloadArchive(source, number)
                    : std::make_unique<qx::TFileStream>(data, qx::FileMode::OpenReadExclusive);
      InstallArchive(*archive, label, target, !fromSetup, counts);
    } catch (const std::exception& error) {  // the archive itself, not one member
      std::fprintf(stderr, "%s: %s: %s\n", kName, label.c_str(), Printable(error.what()).c_str());
      ++counts.failed;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A Ctrl-C (or the end of the session) removes the temporary file of the
  // member being written.
  qx::RemoveTemporaryFilesOnSignals();
  std::string source;
  std::string data;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("/SOURCE=", 0) == 0) source = arg.substr(8);
    if (arg.rfind("/DATA=", 0) == 0) data = arg.substr(6);
  }
  if (source.empty() && data.empty()) {
    std::fprintf(stderr, "%s: no /SOURCE= or /DATA= argument: start me through a setup program made with qxarc setup\n",
                 kName);
    return 2;
  }
  const char* targetSetting = std::getenv("QXINSTALL_TARGET");
  const fs::path target = targetSetting != nullptr && *targetSetting != '\0' ? fs::path(targetSetting)
                                                                              : fs::current_path() / "demo-install";
  std::printf("%s: started by %s\n", kName, source.empty() ? "(unknown)" : source.c_str());

  TCounts counts;
  try {
    Install(source, data, target, counts);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", kName, Printable(error.what()).c_str());
    ++counts.failed;
  }
  // The temporary archive is ours to remove, whatever happened, once it has
  // been read as the launcher's archive.
  std::error_code ec;
  if (!data.empty()) {
    if (!IsLaunchersArchive(data)) {
      std::fprintf(stderr, "%s: %s is not the launcher's archive; not removed\n", kName, Printable(data).c_str());
    } else if (fs::remove(data, ec)) {
      std::printf("%s: removed the temporary archive %s\n", kName, data.c_str());
    }
  }
  std::printf("%s: %d file%s installed", kName, counts.installed, counts.installed == 1 ? "" : "s");
  if (counts.failed > 0) std::printf(", %d failed", counts.failed);
  std::printf("\n");
  return counts.failed > 0 ? 1 : 0;
}
