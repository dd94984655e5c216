// A directory below the target swapped for a symbolic link while members
// are written: nothing is written through the link, by qxarc extract and by
// the example installer (the library's way for an installer). A seam in
// the library stops before each file is made, and the test swaps there,
// after the member's directory was looked at.
#ifdef QX_QXARC_PATH

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_util.h"

extern char** environ;

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::BuildArchive;
using test::Bytes;
using test::RawMember;
using test::ScratchDir;
using test::ToBytes;
using test::WriteFileBytes;

const fs::path kQxarc = QX_QXARC_PATH;
const fs::path kInstaller = kQxarc.parent_path() / "qxinstall-demo";

// Runs program with QX_TEST_PAUSE_FD on a socket: at each pause (before a
// file is made) calls atPause with the number of the pause (from 1) and
// the path it names, then lets the program go on. Returns the exit code.
int RunPausing(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::function<void(int, const std::string&)>& atPause) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  std::vector<std::string> all = {program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = env;
  environment.emplace_back("QX_TEST_PAUSE_FD=3");
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  if (error != 0) {
    ::close(pair[0]);
    return -1;
  }
  std::string pending;
  int pauses = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pair[0], buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      atPause(++pauses, pending.substr(0, end));
      pending.erase(0, end + 1);
      const char go = 1;
      if (::write(pair[0], &go, 1) != 1) break;
    }
  }
  ::close(pair[0]);
  int status = -1;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t EntriesIn(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

// d\f1, d\f2 and d\f3 (and the installer member, for the example
// installer's /DATA= archive). Just before d\f2 is made, out/d is moved to
// out/moved and a link to a folder outside the target put in its place:
// d\f2 still lands in the folder the run had opened, now out/moved, and
// d\f3 is refused; nothing reaches the link's target.
TEST(DirectorySwap, NoMemberIsWrittenThroughADirectorySwappedForALink) {
  const Bytes archive = BuildArchive({RawMember("d\\f1.txt", ToBytes("one")), RawMember("d\\f2.txt", ToBytes("two")),
                                      RawMember("d\\f3.txt", ToBytes("three")),
                                      RawMember("Installer\\QXInstall.exe", ToBytes("not run"))});
  const struct {
    const char* what;
    bool installer;
  } cases[] = {{"qxarc extract -j 1", false}, {"the example installer", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const fs::path archivePath = dir / "a.qxa";
    const fs::path out = dir / "out";
    const fs::path outside = dir / "outside";
    fs::create_directories(out);
    fs::create_directories(outside);
    WriteFileBytes(archivePath, archive);
    const auto swap = [&](int pause, const std::string& path) {
      if (path.find("f2.txt") == std::string::npos) return;
      EXPECT_EQ(pause, 2);
      fs::rename(out / "d", out / "moved");
      fs::create_directory_symlink(outside, out / "d");
    };
    const int code =
        c.installer
            ? RunPausing(kInstaller, {"/DATA=" + archivePath.string()}, {"QXINSTALL_TARGET=" + out.string()}, swap)
            : RunPausing(kQxarc, {"extract", "-j", "1", "-C", out.string(), archivePath.string()}, {}, swap);
    EXPECT_EQ(code, 1);  // d\f3 refused
    EXPECT_EQ(EntriesIn(outside), 0u);
    EXPECT_TRUE(fs::is_regular_file(out / "moved" / "f1.txt"));
    EXPECT_TRUE(fs::is_regular_file(out / "moved" / "f2.txt"));
    EXPECT_FALSE(fs::exists(out / "moved" / "f3.txt"));
  }
}

}  // namespace
}  // namespace qx

#endif  // QX_QXARC_PATH
