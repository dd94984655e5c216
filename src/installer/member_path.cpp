#include "installer/member_path.h"

#include "installer/file_io.h"
#include "platform/codepage.h"

namespace qx {

namespace fs = std::filesystem;

fs::path MemberRelativePath(const std::string& name) {
  if (name.empty()) throw EUnsafeMemberName("empty member name");
  if (name.find('\0') != std::string::npos) throw EUnsafeMemberName("member name holds a NUL byte");
  if (name.front() == '\\' || name.front() == '/') throw EUnsafeMemberName("absolute member name");
  if (name.find(':') != std::string::npos) throw EUnsafeMemberName("member name with a drive letter or \":\"");
  fs::path relative;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("\\/", start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") throw EUnsafeMemberName("member name with a \"..\" component");
    if (!part.empty() && part != ".") relative /= sys::SystemPath(part);
    start = end + 1;
  }
  if (relative.empty()) throw EUnsafeMemberName("member name without a file name");
  return relative;
}

void PrepareMemberDirectories(const fs::path& root, const fs::path& relative) {
  fs::path dir = root;
  const fs::path parent = relative.parent_path();
  for (const fs::path& part : parent) {
    dir /= part;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(dir, ec);
    if (fs::is_symlink(status)) {
      throw EUnsafeMemberName("\"" + PathText(dir) + "\" is a symbolic link; the member would land outside the target");
    }
    if (fs::exists(status)) {
      if (!fs::is_directory(status)) throw EUnsafeMemberName("\"" + PathText(dir) + "\" exists and is not a directory");
      continue;
    }
    if (!fs::create_directory(dir, ec) && ec) {
      throw EFileError("cannot create directory: " + ec.message(), PathText(dir));
    }
  }
}

void TMemberDirectories::Prepare(const fs::path& relative) {
  const fs::path parent = relative.parent_path();
  if (parent.empty()) return;
  {
    std::lock_guard hold(mutex_);
    if (ready_.count(parent) != 0) return;
  }
  PrepareMemberDirectories(root_, relative);
  std::lock_guard hold(mutex_);
  for (fs::path dir = parent; !dir.empty(); dir = dir.parent_path()) ready_.insert(dir);
}

std::string MemberNameOf(const fs::path& relative) {
  std::string name;
  for (const fs::path& part : relative) {
    if (!name.empty()) name += '\\';
    name += PathText(part);
  }
  return name;
}

}  // namespace qx
