/*
 * Turns member names into checked relative paths and opens the directory a member lands in, level
 * by level from a held-open root. MemberRelativePath validates and splits a name; OpenRoot and
 * OpenBelow give TMemberDirectory its held directory; TMemberDirectories shares one opened root
 * among threads behind a spin flag. Platform errors are rethrown as EFileError naming the path.
 */
#include "installer/member_path.h"

#include "installer/file_io.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace qx {

namespace fs = std::filesystem;

fs::path MemberRelativePath(const std::string& name) {
  if (name.empty()) throw EUnsafeMemberName("empty member name");
  if (name.find('\0') != std::string::npos) throw EUnsafeMemberName("member name holds a NUL byte");
  if (name.front() == '\\' || name.front() == '/') throw EUnsafeMemberName("absolute member name");
  if (name.find(':') != std::string::npos) throw EUnsafeMemberName("member name with a drive letter or \":\"");
  fs::path relative;
  size_t start = 0;
  // The loop runs while start <= size, so a trailing separator yields one last empty part; e.g.
  // "a//./b/" gives a, "", ".", b and "", and relative becomes a/b.
  while (start <= name.size()) {
    size_t end = name.find_first_of("\\/", start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") throw EUnsafeMemberName("member name with a \"..\" component");
    if (!part.empty() && part != ".") relative /= sys::SystemPath(part);
    start = end + 1;
  }
  // A name such as "./" or "\." can pass the earlier checks yet leave no component.
  if (relative.empty()) throw EUnsafeMemberName("member name without a file name");
  return relative;
}

namespace {

sys::TDirectoryPtr OpenRoot(const fs::path& root) {
  try {
    return sys::OpenDirectory(PathText(root));
  } catch (const EStreamError& error) {
    throw EFileError("cannot open directory: " + error.SystemReason(), PathText(root), error.SystemError(),
                     error.SystemReason());
  }
}

// Opens the directories of relative below the opened root, level by level.
sys::TDirectoryPtr OpenBelow(const sys::TDirectoryPtr& root, const fs::path& rootPath, const fs::path& relative) {
  const fs::path parent = relative.parent_path();
  if (parent.empty()) return root;
  // All there and no link on the way: one call where the system has it.
  if (sys::TDirectoryPtr whole = sys::OpenExistingBeneath(root, PathText(parent))) return whole;
  // Slow path: each level is opened or made one at a time, so a link or non-directory is caught
  // and named at the exact level.
  sys::TDirectoryPtr dir = root;
  fs::path shown = rootPath;
  for (const fs::path& part : parent) {
    shown /= part;
    sys::TDirectoryPtr next;
    sys::DirectoryLookup found;
    try {
      found = sys::OpenSubdirectory(dir, PathText(part), next);
    } catch (const EStreamError& error) {
      throw EFileError("cannot create directory: " + error.SystemReason(), PathText(shown), error.SystemError(),
                       error.SystemReason());
    }
    if (found == sys::DirectoryLookup::Link) {
      throw EUnsafeMemberName("\"" + PathText(shown) + "\" is a symbolic link; the member would land outside the target");
    }
    if (found == sys::DirectoryLookup::NotDirectory) {
      throw EUnsafeMemberName("\"" + PathText(shown) + "\" exists and is not a directory");
    }
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

TMemberDirectory::TMemberDirectory(const fs::path& root, const fs::path& relative)
    : TMemberDirectory(OpenRoot(root), root, relative) {}

TMemberDirectory::TMemberDirectory(const sys::TDirectoryPtr& root, const fs::path& rootPath, const fs::path& relative)
    : directory_(OpenBelow(root, rootPath, relative)), path_((rootPath / relative).parent_path()) {}

fs::file_status TMemberDirectory::Status(const fs::path& name) const {
  return sys::EntryStatus(*directory_, PathText(name));
}

void PrepareMemberDirectories(const fs::path& root, const fs::path& relative) { TMemberDirectory(root, relative); }

TMemberDirectory TMemberDirectories::Open(const fs::path& relative) {
  // Opened at the first member, by then made by the caller.
  sys::TDirectoryPtr root;
  // Spins until this thread holds the flag; acquire pairs with the release below, so the next
  // holder sees opened_ fully set.
  while (busy_.test_and_set(std::memory_order_acquire)) {
  }
  try {
    if (!opened_) opened_ = OpenRoot(root_);
  } catch (...) {
    // Releases on failure so other threads can try the root again instead of spinning forever.
    busy_.clear(std::memory_order_release);
    throw;
  }
  root = opened_;
  busy_.clear(std::memory_order_release);
  // The member's subdirectories are opened outside the flag from a copy of the shared root, so
  // threads wait on each other only around the root.
  return TMemberDirectory(root, root_, relative);
}

std::string MemberNameOf(const fs::path& relative) {
  std::string name;
  for (const fs::path& part : relative) {
    // Separators go only between parts: a/b/c gives "a\b\c".
    if (!name.empty()) name += '\\';
    name += PathText(part);
  }
  return name;
}

}  // namespace qx
