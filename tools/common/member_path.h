// Member names and the paths they are extracted to. A name comes from an
// archive that may be hostile, so it is turned into a path only when it
// stays inside the target directory.
#pragma once

#include <filesystem>
#include <string>

#include "platform/exceptions.h"

namespace qx::tools {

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

// The archive name of a relative path: components joined with "\".
std::string MemberNameOf(const std::filesystem::path& relative);

}  // namespace qx::tools
