/*
 * Builds a Setup program from the stub at QX_BENCH_SETUP_PATH by appending an archive that holds
 * the benchmark installer, padded and stored as LH5. It then spawns that program repeatedly, first
 * on an idle machine and then beside a spinning child process. Each run measures the time until
 * the installer writes its stamp and the time until Setup exits. It also times the same work in
 * process: copying the payload to a temporary file and extracting the member, and decoding the
 * body from memory to memory. Every figure is the median over the repetitions, and all files live
 * in a per-process scratch directory that is removed at the end.
 */
#include "setup_timing.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "archive/archive_writer.h"
#include "archive/inst_compress.h"
#include "codec/frame.h"

extern char** environ;

namespace qxbench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char kInstallerMember[] = "Installer\\QXInstall.exe";
// The marker is 8 bytes long, which MakeSetup relies on with its `+ 8`; the 4 bytes right after it
// form the slot that receives the payload offset.
const char kMarker[] = "QXI_SIZE";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// BodyOffset locates the member's compressed body inside Archive; the floor's decode slices that
// body out with it.
struct BuiltArchive {
  Bytes Archive;
  qx::TMemberHeader Member;
  size_t BodyOffset = 0;
};

BuiltArchive BuildArchive(const Bytes& member) {
  qx::TMemoryStream archive;
  qx::TArchiveHeader header;
  std::memcpy(header.Signature.data(), qx::kArchiveSignature, 5);
  std::memcpy(header.CompressID.data(), "LH5", 3);
  // TotalSize holds the member's expanded size.
  header.TotalSize = static_cast<int32_t>(member.size());
  header.ArchiveType = qx::caMulti;
  qx::WriteArchiveHeader(archive, header);
  qx::TMemoryStream source(member);
  BuiltArchive built;
  built.Member = qx::AppendMember(archive, {kInstallerMember, &source, static_cast<int32_t>(member.size())},
                                  qx::kMethodLh5, 0);
  // The body follows the archive header, the member header and the name's strlen bytes; this sum
  // must match the layout AppendMember writes.
  built.BodyOffset = qx::TArchiveHeader::kSize + qx::TMemberHeader::kSize + std::strlen(kInstallerMember);
  built.Archive = std::move(archive.Data());
  return built;
}

// The stub with its slot patched to the end of the stub, then one payload
// block. Returns the payload offset, or 0 when the stub has no single marker.
uint32_t MakeSetup(const fs::path& out, const Bytes& archive) {
  Bytes setup = ReadFile(QX_BENCH_SETUP_PATH);
  // A second search makes the stub fail when the marker appears twice, since the slot to patch
  // would then be ambiguous.
  const auto found = std::search(setup.begin(), setup.end(), kMarker, kMarker + 8);
  if (found == setup.end() || std::search(found + 1, setup.end(), kMarker, kMarker + 8) != setup.end()) return 0;
  // The payload starts where the stub ends. For example, a 40000-byte stub gives offset 40000,
  // stored little-endian with byte i equal to offset >> 8i.
  const auto offset = static_cast<uint32_t>(setup.size());
  const size_t slot = static_cast<size_t>(found - setup.begin()) + 8;
  for (int i = 0; i < 4; ++i) setup[slot + i] = static_cast<uint8_t>(offset >> (8 * i));
  const auto size = static_cast<uint32_t>(archive.size());
  // At the payload offset come a 4-byte little-endian archive size and then the archive; the floor
  // loop reads them back the same way.
  for (int i = 0; i < 4; ++i) setup.push_back(static_cast<uint8_t>(size >> (8 * i)));
  setup.insert(setup.end(), archive.begin(), archive.end());
  WriteFile(out, setup);
  // The owner needs execute permission so that posix_spawn can start the file.
  fs::permissions(out, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return offset;
}

void EmptyDirectory(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

}  // namespace

SetupTiming TimeSetup(const Bytes& padding, size_t memberSize, int repetitions) {
  SetupTiming timing;
  // Naming the scratch directory by pid keeps concurrent benchmark processes apart.
  const fs::path scratch = fs::temp_directory_path() / ("qxbench-setup-" + std::to_string(::getpid()));
  const fs::path tmpDir = scratch / "temp";
  const fs::path winDir = scratch / "windows";
  const fs::path stamp = scratch / "stamp";
  const fs::path setupPath = scratch / "setup";
  EmptyDirectory(scratch);

  Bytes member = ReadFile(QX_BENCH_INSTALLER_PATH);
  // The member must leave room for padding. For example, a 30000-byte installer with memberSize
  // 100000 takes at most 70000 padding bytes; shorter padding leaves it below memberSize.
  if (member.empty() || member.size() >= memberSize) {
    timing.Failure = "benchmark installer missing or too large";
    return timing;
  }
  member.insert(member.end(), padding.begin(),
                padding.begin() + static_cast<std::ptrdiff_t>(std::min(padding.size(), memberSize - member.size())));
  const BuiltArchive built = BuildArchive(member);
  timing.MemberSize = member.size();
  timing.BodySize = static_cast<size_t>(built.Member.CompressedSize);
  const uint32_t payloadOffset = MakeSetup(setupPath, built.Archive);
  if (payloadOffset == 0) {
    timing.Failure = "the Setup stub has no single marker";
    fs::remove_all(scratch);
    return timing;
  }

  // Setup's environment: its temporary and Windows directories in the
  // scratch directory, and where the installer records its start.
  std::vector<std::string> env;
  // The three variables set below are dropped first, so that each appears once in Setup's
  // environment.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    if (var.rfind("TMPDIR=", 0) != 0 && var.rfind("WINDIR=", 0) != 0 && var.rfind("QX_BENCH_STAMP=", 0) != 0)
      env.push_back(var);
  }
  env.push_back("TMPDIR=" + tmpDir.string());
  env.push_back("WINDIR=" + winDir.string());
  env.push_back("QX_BENCH_STAMP=" + stamp.string());
  std::vector<char*> envp;
  // envp points into env's strings, so env must stay unchanged while the runs spawn.
  for (auto& var : env) envp.push_back(var.data());
  envp.push_back(nullptr);
  std::string program = setupPath.string();
  char* argv[] = {program.data(), nullptr};

  // Clearing both directories and the stamp before each run ensures the stamp read afterwards
  // comes from that run; a failure stops the loop and keeps the samples already taken.
  const auto timeRuns = [&](std::vector<double>& toInstaller, std::vector<double>& toExit) {
    for (int rep = 0; rep < repetitions; ++rep) {
      EmptyDirectory(tmpDir);
      EmptyDirectory(winDir);
      fs::remove(stamp);
      const auto start = Clock::now();
      pid_t pid = 0;
      if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        timing.Failure = "Setup could not be started";
        break;
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      const auto end = Clock::now();
      long long startedNs = 0;
      std::ifstream in(stamp);
      if (!(in >> startedNs)) {
        timing.Failure = "the installer did not run";
        break;
      }
      const auto startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
      // The stamp is subtracted from start's nanoseconds since the steady clock's epoch, so the
      // figure is meaningful only when the installer counts from that same epoch.
      toInstaller.push_back(static_cast<double>(startedNs - startNs) / 1e6);
      toExit.push_back(Ms(end - start));
    }
  };
  std::vector<double> toInstaller, toExit;
  timeRuns(toInstaller, toExit);
  timing.ToInstallerMs = Median(toInstaller);
  timing.SetupExitMs = Median(toExit);
  // Again with a process spinning beside, as other work on a busy machine
  // would: a yield then costs a turn of the scheduler.
  if (timing.Failure.empty()) {
    // The child spins until the SIGKILL below; if fork fails, the busy figures stay 0.
    const pid_t busy = ::fork();
    if (busy == 0) {
      volatile unsigned spin = 0;
      while (true) spin = spin + 1;
    }
    if (busy > 0) {
      std::vector<double> busyInstaller, busyExit;
      timeRuns(busyInstaller, busyExit);
      ::kill(busy, SIGKILL);
      ::waitpid(busy, nullptr, 0);
      timing.ToInstallerBusyMs = Median(busyInstaller);
      timing.SetupExitBusyMs = Median(busyExit);
    }
  }

  // The floor: what Setup does between its start and the installer's,
  // without starting processes.
  std::vector<double> floor, copy, decode;
  const std::string floorArchive = (scratch / "floor.tmp").string();
  const std::string floorInstaller = (scratch / "floor-installer").string();
  // These are the compressed body's bytes only, the input RunCodec expands below.
  const Bytes body(built.Archive.begin() + static_cast<std::ptrdiff_t>(built.BodyOffset),
                   built.Archive.begin() + static_cast<std::ptrdiff_t>(built.BodyOffset + timing.BodySize));
  qx::TMemoryStream bodyStream(body);
  qx::TMemoryStream expanded(Bytes(member.size()));
  // The floor loop is skipped entirely, or stops, once any failure is recorded.
  for (int rep = 0; rep < repetitions && timing.Failure.empty(); ++rep) {
    const auto start = Clock::now();
    {
      qx::TFileStream exe(program, qx::FileMode::OpenReadShared);
      qx::TFileStream temp(floorArchive, qx::FileMode::CreateExclusive);
      exe.SetPosition(payloadOffset);
      uint8_t size[4];
      exe.ReadBuffer(size, 4);
      // The size is reassembled little-endian; widening the top byte to int64 keeps the shift by
      // 24 from overflowing int.
      temp.CopyFrom(exe, size[0] | size[1] << 8 | size[2] << 16 | static_cast<int64_t>(size[3]) << 24);
    }
    const auto copied = Clock::now();
    {
      qx::TFileStream installer(floorInstaller, qx::FileMode::CreateExclusive, true);
      qx::ExtractArchiveMember(floorArchive, installer, kInstallerMember, {});
    }
    const auto extracted = Clock::now();
    floor.push_back(Ms(extracted - start));
    copy.push_back(Ms(copied - start));

    // Both streams are rewound so that every repetition decodes the whole body into the same
    // buffer.
    bodyStream.SetPosition(0);
    expanded.SetPosition(0);
    uint32_t checksum = 0;
    const auto decodeStart = Clock::now();
    qx::RunCodec(qx::TCodecSettings{}, expanded, bodyStream, static_cast<int32_t>(body.size()),
                 static_cast<int32_t>(member.size()), qx::kMethodLh5, checksum, true, false);
    decode.push_back(Ms(Clock::now() - decodeStart));
    // Both the decode in memory and the file the extraction wrote must equal the padded member.
    if (expanded.Data() != member || ReadFile(floorInstaller) != member) timing.Failure = "the floor's member differs";
  }
  timing.FloorMs = Median(floor);
  timing.CopyMs = Median(copy);
  timing.DecodeMs = Median(decode);
  fs::remove_all(scratch);
  return timing;
}

}  // namespace qxbench
