// Member names and the paths they are extracted to. A name comes from an
// archive that may be hostile, so it is turned into a path only when it
// stays inside the target directory.
#pragma once

#include <filesystem>
#include <memory>
#include <atomic>
#include <string>

#include "platform/exceptions.h"

namespace qx {

namespace sys {
class TDirectory;
}

// A member name that would be written outside the target directory (or
// cannot be a file name at all); the message says why.
QX_DECLARE_EXCEPTION(EUnsafeMemberName, Exception);

// The relative path for a member name: both "\" and "/" separate
// components, and empty and "." components are dropped. Refuses names that
// are empty, absolute, carry a drive letter (any ":"), hold a ".."
// component or a NUL byte.
std::filesystem::path MemberRelativePath(const std::string& name);

// The directory a member lands in, held open: root as named (links
// followed), then each directory of relative below it, made where missing
// and never entered through a symbolic link (nor, on Windows, a reparse
// point). A file made through it (TAtomicOutput) lands in that directory
// even when a directory on the way is swapped for a link meanwhile: nothing
// looks its path up by name again. Raises EUnsafeMemberName when one on the
// way is a symbolic link or not a directory, EFileError when one cannot be
// opened or made.
class TMemberDirectory {
 public:
  TMemberDirectory(const std::filesystem::path& root, const std::filesystem::path& relative);

  // root/relative's directory, for messages.
  const std::filesystem::path& Path() const { return path_; }
  // What has name (one part) in the directory now, a link not followed.
  std::filesystem::file_status Status(const std::filesystem::path& name) const;
  // The held directory, for TAtomicOutput.
  const std::shared_ptr<const sys::TDirectory>& Directory() const { return directory_; }

 private:
  friend class TMemberDirectories;
  TMemberDirectory(const std::shared_ptr<const sys::TDirectory>& root, const std::filesystem::path& rootPath,
                   const std::filesystem::path& relative);

  std::shared_ptr<const sys::TDirectory> directory_;
  std::filesystem::path path_;
};

// Creates the directories between root and root/relative that are missing,
// as TMemberDirectory opens them, and checks those that exist. A file then
// created by its path could still land elsewhere should a directory be
// swapped for a link in between: to write a member, use TMemberDirectory.
void PrepareMemberDirectories(const std::filesystem::path& root, const std::filesystem::path& relative);

// TMemberDirectory for the members of one extraction: the root is opened
// once, and each member's directories are opened from it, so that a
// directory swapped for a link after one member is refused for the next.
// Several threads may use it at once.
class TMemberDirectories {
 public:
  explicit TMemberDirectories(std::filesystem::path root) : root_(std::move(root)) {}
  TMemberDirectory Open(const std::filesystem::path& relative);
  // Open for a member without keeping the directory.
  void Prepare(const std::filesystem::path& relative) { Open(relative); }

 private:
  std::filesystem::path root_;
  // Held while opened_ is looked at or set: a flag rather than a mutex,
  // which the 32-bit Windows build's runtime (win32 threads) lacks.
  std::atomic_flag busy_;
  std::shared_ptr<const sys::TDirectory> opened_;  // root_, opened at the first member
};

// The archive name of a relative path: components joined with "\".
std::string MemberNameOf(const std::filesystem::path& relative);

}  // namespace qx
