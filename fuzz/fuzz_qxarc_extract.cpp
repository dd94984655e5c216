// The archive tool's extraction: arbitrary bytes as an archive, extracted
// with `qxarc extract -f -q -C <target> [MEMBER...]` (the member names come
// from the input too), with and without a key, into a target that may hold
// links pointing out of it. Nothing may ever be written outside the target
// directory.
//
// Input: [options][key u32][archive file...]
//   options bit 0: use the key (0 becomes 1); bit 1: the target holds the
//   links "link" (to a directory outside) and "flink" (to a file outside)
//   before the extraction; bit 2: extract only the members "a" and
//   "dir/sub/file.txt".
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_util.h"
#include "qxarc/qxarc.h"

using namespace qx;
using namespace qx::fuzz;
namespace fs = std::filesystem;

// The reporting helpers live beside qxarc's main(), which this target leaves
// out; extraction failures are expected here, so they stay silent.
namespace qx::qxarc {
TFailure FailureOf(const std::string& file, const std::exception& error, const std::string&) {
  return {file, {}, error.what()};
}
TFailure MemberFailureOf(const std::string& archive, const std::string& member, const std::exception& error,
                         const std::string&) {
  return {archive, member, error.what()};
}
void Report(const TFailure&) {}
void ReportFailure(const std::string&, const std::string&) {}
void ReportFailure(const std::string&, const std::exception&, const std::string&) {}
}  // namespace qx::qxarc

namespace {

const Bytes kOutsideContent = {'k', 'e', 'e', 'p'};

// The sandbox: <scratch>/outer/ holds the archive, the target directory and
// outside/ with one file the links point at; the scratch root holds only
// outer/. A member that escapes the target by a "..", an absolute path or a
// link lands in one of these places.
void CheckNothingOutside(const fs::path& scratch, const fs::path& outer, bool links) {
  for (const fs::directory_entry& entry : fs::directory_iterator(scratch)) {
    if (entry.path().filename() != "outer") Fail("written outside the target: " + entry.path().string());
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(outer)) {
    const std::string name = entry.path().filename().string();
    if (name != "archive.qxa" && name != "target" && name != "outside") {
      Fail("written outside the target: " + entry.path().string());
    }
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(outer / "outside")) {
    if (entry.path().filename() != "file") Fail("written through a link: " + entry.path().string());
  }
  if (ReadFile(outer / "outside" / "file") != kOutsideContent) Fail("a file outside the target changed");
  const fs::path target = outer / "target";
  if (!fs::exists(target)) return;  // the archive was refused before the target was made
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(target)) {
    if (!entry.is_symlink()) continue;
    const fs::path name = entry.path().lexically_relative(target);
    if (!links || (name != "link" && name != "flink")) Fail("a link in the target: " + entry.path().string());
  }
}

// A damaged header may ask for gigabytes of output: files are capped at
// 256 KiB, past which a write fails as on a full disk (EFBIG instead of the
// signal). Set on the first input: libFuzzer installs its own SIGXFSZ
// handler after LLVMFuzzerInitialize.
void CapFileSizes() {
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{256 << 10, 256 << 10};
  setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool capped = (CapFileSizes(), true);
  (void)capped;
  InputReader in(data, size);
  const uint8_t options = in.Byte();
  uint32_t key = in.U32();
  const Bytes archive = in.Rest();
  if (key == 0) key = 1;
  const bool links = (options & 2) != 0;

  const fs::path scratch = ScratchRoot() / "sandbox";
  const fs::path outer = scratch / "outer";
  const fs::path target = outer / "target";
  fs::remove_all(scratch);
  fs::create_directories(outer / "outside");
  WriteFile(outer / "outside" / "file", kOutsideContent);
  if (links) {
    fs::create_directories(target);
    fs::create_directory_symlink("../outside", target / "link");
    fs::create_symlink("../outside/file", target / "flink");
  }
  const fs::path archivePath = outer / "archive.qxa";
  WriteFile(archivePath, archive);

  qxarc::TOptions request;
  request.Command = "extract";
  request.Directory = target.string();
  request.Force = true;
  request.Quiet = true;
  if ((options & 1) != 0) request.Key = static_cast<int32_t>(key);
  request.Operands = {archivePath.string()};
  if ((options & 4) != 0) {
    request.Operands.push_back("a");
    request.Operands.push_back("dir/sub/file.txt");
  }
  try {
    qxarc::RunExtract(request);
  } catch (const Exception&) {
    // Failures are reported and counted inside; a raised one is fine too.
  }
  CheckNothingOutside(scratch, outer, links);
  return 0;
}
