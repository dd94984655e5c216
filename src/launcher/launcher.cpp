#include "launcher/launcher.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_reader.h"
#include "archive/inst_compress.h"
#include "archive/setup_payload.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "platform/system.h"

namespace qx::launcher {

// The only copy of the marker in the program; the scan pattern is read from
// it at run time so the first match in the file is this constant itself.
// volatile keeps the compiler from folding the "X" slot into the code.
[[gnu::used]] const volatile uint8_t PayloadMarker[12] = {'Q', 'X', 'I', '_', 'S', 'I', 'Z', 'E', 'X', 'X', 'X', 'X'};

// The launch mode, patched by the build tool and read in place, through
// volatile for the same reason.
[[gnu::used]] const volatile uint8_t LaunchModeConstant[12] = {'Q', 'X', 'I', '_', 'A', 'R', 'G', 'S',
                                                               '-', '-', '-', '-'};

bool PassesThrough() {
  uint8_t slot[kLaunchModeSlotSize];
  for (int i = 0; i < kLaunchModeSlotSize; ++i) slot[i] = LaunchModeConstant[kLaunchModeMarkerLength + i];
  return LaunchModeOf(slot) == TLaunchMode::PassThrough;
}

int UnhandledExceptionExitCode() { return PassesThrough() ? kExitCannotExtract : 1; }

int32_t LocatePayload(const std::string& ProgramPath) {
  TFileStream file(ProgramPath, FileMode::OpenReadShared);
  return LocatePayload(file);
}

int32_t LocatePayload(const std::string& ProgramPath, const uint8_t* Marker) {
  TFileStream file(ProgramPath, FileMode::OpenReadShared);
  return LocatePayload(file, Marker);
}

int32_t LocatePayload(TStream& Program) {
  uint8_t marker[kMarkerLength];
  for (int i = 0; i < kMarkerLength; ++i) marker[i] = PayloadMarker[i];
  return LocatePayload(Program, marker);
}

// The scan and its rules are the archive layer's, shared with the tools
// that read setups back; only the marker constant is the launcher's own.
int32_t LocatePayload(TStream& Program, const uint8_t* Marker) { return LocatePayloadBlock(Program, Marker); }

std::string MakeTempFileName() { return sys::CreateTempFile(sys::TempPath(), kTempPrefix); }

std::optional<std::string> WindowsDirWithSlash() {
  std::optional<std::string> dir = sys::WindowsDirectory();
  if (!dir) return std::nullopt;
  if (dir->empty() || dir->back() != sys::PathSeparator()) *dir += sys::PathSeparator();
  return dir;
}

std::string InstallerCommandLine(const std::string& ProgramPath, const std::string& Parameters) {
  return ProgramPath.substr(0, 255) + " " + Parameters;
}

int32_t RunAndWait(const std::string& ProgramPath, const std::string& Parameters, uint16_t ShowCommand, bool Wait) {
  return sys::StartProgram(ProgramPath, InstallerCommandLine(ProgramPath, Parameters), sys::SplitCommandLine(Parameters),
                           ShowCommand, Wait);
}

namespace {

// Whether at least the 4-byte size field follows the payload offset.
bool PayloadSizeFieldPresent(const std::string& programPath, int32_t offset) {
  TFileStream file(programPath, FileMode::OpenReadShared);
  return file.Size() - offset >= 4;
}

// Extracts the installer member into the installer file. Returns why it
// did not deliver a complete, verified installer, or nothing when it did.
std::string ExtractInstaller(const std::string& tempPath, TStream& installer) {
  try {
    ExtractInstallerMember(tempPath, installer);
  } catch (const Exception& error) {
    return std::string(error.ClassName()) + ": " + error.Message();
  } catch (const std::exception& error) {
    return std::string("Exception: ") + error.what();
  }
  if (installer.Size() == 0) return std::string(kInstallerMemberName) + " not found in the payload";
  return {};
}

// The directory part of a path, up to and including its last delimiter.
std::string DirectoryPart(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (sys::IsDirectoryDelimiter(path[i - 1])) return path.substr(0, i);
  }
  return {};
}

}  // namespace

void ExtractInstallerMember(const std::string& ArchivePath, TStream& Dest) {
  // The component's walk and rules, with the stored body's sum checked too
  // and a body that ends before its data refused.
  constexpr TArchiveReaderOptions kInstallerReading{
      kComponentReading.ShortFile, kComponentReading.CutOff, kComponentReading.CutStoredBody,
      TArchiveReaderOptions::TVerify::StoredSum};
  TQXInstCompress component;
  TArchiveReader reader(ArchivePath, component, kInstallerReading);
  while (reader.Next()) {
    if (SameNameIgnoringAsciiCase(reader.Member().Name, kInstallerMemberName)) reader.Expand(Dest);
  }
}

void CopyPayload(const std::string& ProgramPath, int32_t Offset, const std::string& TempPath) {
  TFileStream exe(ProgramPath, FileMode::OpenReadShared);
  TFileStream temp(TempPath, FileMode::CreateExclusive);
  CopyPayload(exe, Offset, temp);
}

void CopyPayload(TStream& Exe, int32_t Offset, TStream& Temp) {
  Exe.SetPosition(Offset);
  uint8_t sizeField[4];
  Exe.ReadBuffer(sizeField, 4);
  // A size of 0 copies the whole executable (the stream copy's rule); the
  // extraction then fails on the signature.
  Temp.CopyFrom(Exe, LoadLE32(sizeField));
}

int RunSetup() {
  // Pass-through hands on the command-line tail and the installer's exit
  // code; without it a run ends in 0 whatever the installer returns.
  const bool passThrough = PassesThrough();
  const std::string programPath = sys::ModuleFileName();
  const int32_t offset = LocatePayload(programPath);
  if (offset <= 0 || !PayloadSizeFieldPresent(programPath, offset)) {
    sys::MessageBeep();
    return passThrough ? kExitCannotExtract : 0;
  }

  const std::string tempPath = MakeTempFileName();
  CopyPayload(programPath, offset, tempPath);

  // The Windows directory first; when the file cannot be made there, beside
  // the temporary archive, where a failure ends the run with the report.
  std::unique_ptr<sys::TInstallerFile> installer;
  if (const auto windowsDir = WindowsDirWithSlash()) {
    try {
      installer = std::make_unique<sys::TInstallerFile>(*windowsDir, kInstallerFileName);
    } catch (const Exception&) {
    }
  }
  if (!installer) installer = std::make_unique<sys::TInstallerFile>(DirectoryPart(tempPath), kInstallerFileName);

  // Bytes that failed their checks, or no bytes at all, are never started.
  std::string failure = ExtractInstaller(tempPath, installer->Stream());
  int failureCode = kExitCannotExtract;
  int32_t installerCode = 0;
  if (failure.empty()) {
    const std::vector<std::string> arguments = {kSourceKey + programPath, kDataKey + tempPath};
    std::string reason;
    bool untracked = false;
    if (passThrough) {
      installerCode = installer->StartPassingOwnArguments(arguments, kShowNormal, true, reason, &untracked);
    } else {
      const std::string parameters =
          std::string("\"") + kSourceKey + programPath + "\" \"" + kDataKey + tempPath + "\"";
      installer->Start(InstallerCommandLine(installer->Path(), parameters), arguments, kShowNormal, true, reason,
                       &untracked);
    }
    if (!reason.empty()) {
      failure = "Cannot start installer: " + reason;
      failureCode = kExitCannotStart;
    } else if (untracked) {
      // Started, but the system handed back nothing to wait for: it may be
      // running still and need both files, so they stay.
      sys::ReportError("Installer started without a process handle: not waited for, its files are kept");
      return passThrough ? kExitOutcomeUnknown : 0;
    }
  }
  // Nothing will consume the files of a run that started nothing: they go.
  if (!failure.empty()) {
    installer->Remove();
    std::remove(tempPath.c_str());
    sys::ReportError(failure);
    sys::MessageBeep();
    return passThrough ? failureCode : 1;
  }
  installer->Finish();
  return passThrough ? installerCode : 0;
}

}  // namespace qx::launcher
