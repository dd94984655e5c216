// The sample installer of the demo: what a real installer does with what the
// Setup launcher hands it. It is started as
//   QXInstall.exe "/SOURCE=<setup program>" "/DATA=<temporary archive>"
// installs every member of the archive except itself into the target
// directory (QXINSTALL_TARGET, or demo-install/ in the current directory),
// says what it did, and deletes the temporary archive, which the launcher
// leaves to it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive/archive_format.h"
#include "archive/inst_compress.h"
#include "archive/archive_reader.h"
#include "common/display_name.h"
#include "common/file_io.h"
#include "common/member_path.h"

namespace fs = std::filesystem;
using qx::tools::PathText;

namespace {

constexpr const char* kName = "QXInstall";

// Installs the members; returns the number of failures.
int InstallMembers(const std::string& archive, const fs::path& target, int& installed) {
  qx::TQXInstCompress component;
  qx::TArchiveReader reader(archive, component, qx::kStrictReading);
  int failed = 0;
  while (reader.Next()) {
    const qx::TArchiveMember& entry = reader.Member();
    if (qx::SameNameIgnoringAsciiCase(entry.Name, qx::kInstallerMemberName)) continue;
    try {
      const fs::path relative = qx::tools::MemberRelativePath(entry.Name);
      qx::tools::PrepareMemberDirectories(target, relative);
      const fs::path file = target / relative;
      qx::tools::TAtomicOutput output(file, qx::tools::TAtomicOutput::Target::Extracted);
      reader.Expand(output.Stream());
      output.Commit(false, entry.Header.FileDate);
      std::printf("  installed %s (%d bytes)\n", qx::tools::DisplayName(PathText(relative)).c_str(),
                  entry.Header.ExpandedSize);
      ++installed;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: %s: %s\n", kName, qx::tools::DisplayName(entry.Name).c_str(),
                   qx::tools::DisplayName(error.what()).c_str());
      ++failed;
    }
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  qx::tools::RemoveTemporaryFilesOnSignals();
  std::string source;
  std::string data;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("/SOURCE=", 0) == 0) source = arg.substr(8);
    if (arg.rfind("/DATA=", 0) == 0) data = arg.substr(6);
  }
  if (data.empty()) {
    std::fprintf(stderr, "%s: no /DATA= argument: start me through a setup program made with qxarc setup\n", kName);
    return 2;
  }
  const char* targetSetting = std::getenv("QXINSTALL_TARGET");
  const fs::path target = targetSetting != nullptr && *targetSetting != '\0' ? fs::path(targetSetting)
                                                                              : fs::current_path() / "demo-install";
  std::printf("%s: started by %s\n", kName, source.empty() ? "(unknown)" : source.c_str());
  std::printf("%s: installing from %s into %s\n", kName, data.c_str(), PathText(target).c_str());

  int installed = 0;
  int failed = 0;
  try {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (!fs::is_directory(target)) throw qx::Exception("cannot create " + PathText(target));
    failed = InstallMembers(data, target, installed);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s: %s\n", kName, data.c_str(), error.what());
    ++failed;
  }
  // The temporary archive is ours to remove, whatever happened.
  std::error_code ec;
  if (fs::remove(data, ec)) std::printf("%s: removed the temporary archive %s\n", kName, data.c_str());
  std::printf("%s: %d file%s installed%s\n", kName, installed, installed == 1 ? "" : "s",
              failed > 0 ? (", " + std::to_string(failed) + " failed").c_str() : "");
  return failed > 0 ? 1 : 0;
}
