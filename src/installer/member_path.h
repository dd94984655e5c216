// Member names and the paths they are extracted to. A name comes from an
// archive that may be hostile, so it is turned into a path only when it
// stays inside the target directory.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "platform/exceptions.h"

namespace qx {

// A member name that would be written outside the target directory (or
// cannot be a file name at all); the message says why.
QX_DECLARE_EXCEPTION(EUnsafeMemberName, Exception);

// The relative path for a member name: both "\" and "/" separate
// components, and empty and "." components are dropped. Refuses names that
// are empty, absolute, carry a drive letter (any ":"), hold a ".."
// component or a NUL byte.
std::filesystem::path MemberRelativePath(const std::string& name);

// Creates the directories between root and root/relative that are missing.
// Refuses (EUnsafeMemberName) when one that exists is a symbolic link or
// not a directory, since the file would then land somewhere else.
void PrepareMemberDirectories(const std::filesystem::path& root, const std::filesystem::path& relative);

// PrepareMemberDirectories for the members of one extraction: a directory
// that one member found or made is not looked at again for the next (the
// archive itself can make no links). Several threads may use it at once.
class TMemberDirectories {
 public:
  explicit TMemberDirectories(std::filesystem::path root) : root_(std::move(root)) {}
  void Prepare(const std::filesystem::path& relative);

 private:
  std::filesystem::path root_;
  std::mutex mutex_;
  std::set<std::filesystem::path> ready_;  // relative directories checked or made
};

// The archive name of a relative path: components joined with "\".
std::string MemberNameOf(const std::filesystem::path& relative);

}  // namespace qx
