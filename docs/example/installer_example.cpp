// An installer as the Setup launcher starts it: it expands every member of
// payload archives 2, 3, ... of the setup named by /SOURCE= into a target
// folder. Built against the installed library only (<qxinst/qxinst.h>).
//
//   installer_example "/SOURCE=C:\path\Setup.exe" "/DATA=..." TARGET_DIR
//
// /DATA= (the launcher's copy of archive 1) is accepted and not used here.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <qxinst/qxinst.h>

namespace fs = std::filesystem;

namespace {

// A member name ("docs\readme.txt") as a path below the target, or nothing
// when the name could leave the target: empty parts, "." or "..", a drive or
// a leading separator. A real installer also refuses names its file system
// cannot hold.
bool RelativePath(const std::string& name, fs::path& out) {
  out.clear();
  std::string part;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '\\' && name[i] != '/') {
      if (name[i] == ':' || name[i] == '\0') return false;
      part += name[i];
      continue;
    }
    if (part.empty() || part == "." || part == "..") return false;
    out /= part;
    part.clear();
  }
  return !out.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::string source;
  std::string target;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("/SOURCE=", 0) == 0) {
      source = arg.substr(8);
    } else if (arg.rfind("/DATA=", 0) != 0) {
      target = arg;
    }
  }
  if (source.empty() || target.empty()) {
    std::fprintf(stderr, "usage: installer_example /SOURCE=SETUP TARGET_DIR\n");
    return 2;
  }
  try {
    // How many archives the setup carries (archive 1 holds this installer).
    size_t count = 0;
    {
      qx::TFileStream setup(source, qx::FileMode::OpenReadShared);
      if (const auto archives = qx::PayloadArchives(setup)) count = archives->size();
    }
    int files = 0;
    for (int number = 2; static_cast<size_t>(number) <= count; ++number) {
      const std::unique_ptr<qx::TStream> archive = qx::OpenPayloadArchive(source, number);
      qx::TQXInstCompress component;  // component.Key = ...; for locked members
      qx::TArchiveReader reader(*archive, component, qx::kStrictReading);
      while (reader.Next()) {
        const qx::TArchiveMember& member = reader.Member();
        fs::path relative;
        if (!RelativePath(member.Name, relative)) {
          std::fprintf(stderr, "installer_example: archive %d: refused member name \"%s\"\n", number,
                       member.Name.c_str());
          return 1;
        }
        const fs::path path = fs::path(target) / relative;
        fs::create_directories(path.parent_path());
        // Expanded into memory first: a member that fails its checks leaves
        // no file behind.
        qx::TMemoryStream bytes;
        reader.Expand(bytes);
        qx::TFileStream out(path.string(), qx::FileMode::CreateExclusive);
        out.WriteBuffer(bytes.Data().data(), static_cast<int32_t>(bytes.Data().size()));
        ++files;
      }
    }
    std::printf("installer_example: %d files from %zu archives installed into %s\n", files,
                count > 1 ? count - 1 : 0, target.c_str());
  } catch (const qx::Exception& error) {
    std::fprintf(stderr, "installer_example: %s: %s\n", error.ClassName(), error.what());
    return 1;
  }
  return 0;
}
