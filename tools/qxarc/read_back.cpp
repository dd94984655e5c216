// qxarc list, test and extract: the archive read back through the component.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "archive/archive_reader.h"
#include "archive/inst_compress.h"
#include "common/display_name.h"
#include "common/ordered_jobs.h"
#include "common/read_ahead.h"
#include "common/targets_in_flight.h"
#include "common/tool_files.h"
#include "installer/member_path.h"
#include "qxarc/pe_resources.h"
#include "qxarc/qxarc.h"

namespace qx::qxarc {

namespace fs = std::filesystem;
using tools::TOrderedJobs;

namespace {

std::string MethodName(const std::string& compressID, uint8_t method) {
  if (std::string host = HostMethodName(compressID, method); !host.empty()) return host;
  if (method < 5) return kMethodIds[method];
  // Appended rather than "?" + ...: GCC 12 warns falsely (-Wrestrict) on that.
  std::string name = "?";
  name += std::to_string(method);
  return name;
}

std::string Ratio(int64_t packed, int64_t size) {
  if (size <= 0) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", static_cast<double>(packed) * 100.0 / static_cast<double>(size));
  return text;
}

bool IsLocked(const TMemberHeader& h) { return h.Method != kMethodStored && h.LockFlag > 0; }

const std::string& ArchiveOperand(const TOptions& options, const char* command, bool allowMore) {
  if (options.Operands.empty()) throw EUsage(std::string(command) + " needs an ARCHIVE");
  if (!allowMore && options.Operands.size() > 1) throw EUsage(std::string(command) + " takes one ARCHIVE");
  return options.Operands[0];
}

// Takes expanded bytes and drops them.
class TNowhere : public TStream {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t count) override { return count; }
  int64_t Seek(int64_t, SeekOrigin) override { return 0; }
};

// The file an operand names and the archives in it: the file itself, or
// the payload archives of a setup.
struct TInputFile {
  std::string Name;
  std::unique_ptr<TStream> File;
  bool IsSetup = false;
  std::vector<TPayloadArchive> Archives;

  explicit TInputFile(const std::string& operand) : Name(operand == "-" ? "standard input" : operand) {
    if (operand == "-") {
      // The walk seeks: standard input is spooled to a temporary file.
      auto spool = tools::OpenTemporaryFile();
      auto in = tools::OpenStdin();
      std::vector<uint8_t> chunk(1 << 16);
      for (int32_t n; (n = in->Read(chunk.data(), static_cast<int32_t>(chunk.size()))) > 0;) {
        spool->WriteBuffer(chunk.data(), n);
      }
      File = std::make_unique<tools::TReadAheadStream>(std::move(spool));
    } else {
      File = std::make_unique<tools::TReadAheadStream>(
          std::make_unique<TFileStream>(operand, FileMode::OpenReadExclusive));
    }
    // An archive may hold a setup as a member: its own signature decides
    // first.
    uint8_t signature[sizeof kArchiveSignature] = {};
    const bool archive = File->Read(signature, sizeof signature) == sizeof signature &&
                         std::memcmp(signature, kArchiveSignature, sizeof signature) == 0;
    if (!archive) {
      if (auto payload = PayloadArchives(*File)) {
        IsSetup = true;
        Archives = std::move(*payload);
      } else if (CarriesMarker(*File)) {
        throw tools::EToolFileError("a launcher with no payload", Name);
      }
    }
    if (!IsSetup) Archives.push_back({1, 0, File->Size()});
    File->SetPosition(0);
  }

  // The name messages give an archive: the file's, and in a setup also the
  // archive's number.
  std::string Label(const TPayloadArchive& where) const {
    return IsSetup ? Name + " (archive " + std::to_string(where.Number) + ")" : Name;
  }
  // The line that introduces an archive of a setup.
  void PrintHeading(const TPayloadArchive& where) const {
    if (!IsSetup) return;
    // The block is the archive's 4-byte size, then the archive.
    std::printf("%sArchive %d of %zu: block offset %" PRId64 ", archive offset %" PRId64 ", %" PRId64 " bytes\n",
                where.Number > 1 ? "\n" : "", where.Number, Archives.size(), where.Offset - 4, where.Offset,
                where.Size);
  }
};

// An archive's members, walked while they are expanded: the walk reads only
// as far ahead as the jobs' window, so that memory does not grow with the
// number of members. A walk that ends in damage stops there; the damage is
// raised after the members before it have been handled, as a walk that
// expands on the way would.
struct TArchiveWalk {
  std::unique_ptr<TSubStream> File;
  std::mutex FileLock;  // the walk and the expansions take turns on File
  TQXInstCompress Component;
  std::unique_ptr<TArchiveReader> Reader;
  std::exception_ptr Damage;

  TArchiveWalk(TInputFile& input, const TPayloadArchive& where, int32_t key) {
    File = std::make_unique<TSubStream>(*input.File, where.Offset, where.Size);
    Component.Key = key;
    EquipForHostArchives(Component);
    Reader = std::make_unique<TArchiveReader>(*File, Component, kStrictReading);
    Solid = IsSolidHostArchiveID(Reader->CompressID());
  }

  // A solid archive's members build on those before them: one component
  // expands them, in order, on one thread.
  bool Solid = false;

  // Before a member of a solid archive is expanded, the members the walk
  // passed before it that were not (not asked for, kept, refused) are
  // expanded to nowhere: it builds on them. A failure among them shows as
  // that member's, which the component then refuses.
  void ExpandPassedBefore(const TArchiveMember& member) {
    while (!Passed.empty() && Passed.front().BodyOffset < member.BodyOffset) {
      TNowhere nowhere;
      try {
        File->SetPosition(Passed.front().BodyOffset);
        ExpandMemberBody(Component, kStrictReading, Reader->CompressID(), Passed.front().Header, *File, nowhere);
      } catch (const Exception&) {
      }
      Passed.pop_front();
    }
    if (!Passed.empty() && Passed.front().BodyOffset == member.BodyOffset) Passed.pop_front();
  }
  // The members of a solid archive walked and not expanded yet, in order.
  std::deque<TArchiveMember> Passed;

  // Moves to the next member and copies it into member; false at the end of
  // the walk, or at damage (kept for RaiseDamage).
  bool Next(TArchiveMember& member) {
    if (Damage) return false;
    std::lock_guard hold(FileLock);
    try {
      if (!Reader->Next()) return false;
    } catch (const Exception&) {
      Damage = std::current_exception();
      return false;
    }
    // A fresh copy, so that a record does not keep the capacity of a longer
    // name it held before.
    member = TArchiveMember(Reader->Member());
    if (Solid) Passed.push_back(member);
    return true;
  }

  void RaiseDamage() const {
    if (Damage) std::rethrow_exception(Damage);
  }
};

// The bytes a member's record holds: what the jobs' window counts.
int64_t RecordBytes(const TArchiveMember& member, size_t records) {
  return static_cast<int64_t>(sizeof(TArchiveMember) + records * member.Name.size());
}

// Expands members of one archive, on several threads at once: each
// expansion has a component of its own, and the bodies are read from the one
// archive file in turn, into memory when they fit the jobs' budget. A body
// too large for it is expanded straight from the file, holding the file
// meanwhile.
class TMemberExpander {
 public:
  TMemberExpander(TArchiveWalk& walk, unsigned jobs) : walk_(walk), jobs_(jobs), budget_(tools::BufferBudget()) {}

  int64_t Cost(const TArchiveMember& member) const { return InMemory(member) ? member.Header.CompressedSize : 0; }
  static int64_t Work(const TArchiveMember& member) {
    return int64_t{member.Header.CompressedSize} + member.Header.ExpandedSize;
  }

  void Expand(const TArchiveMember& member, TStream& dest, const TShowProgressEvent& onProgress) {
    if (walk_.Solid) {
      std::lock_guard hold(walk_.FileLock);
      walk_.ExpandPassedBefore(member);
      walk_.Component.OnShowProgress = onProgress;
      walk_.Component.NoTimeSliceYields = true;
      walk_.File->SetPosition(member.BodyOffset);
      ExpandMemberBody(walk_.Component, kStrictReading, walk_.Reader->CompressID(), member.Header, *walk_.File, dest);
      return;
    }
    TQXInstCompress component;
    component.Key = walk_.Component.Key;
    component.OnShowProgress = onProgress;
    component.NoTimeSliceYields = true;  // nothing else runs in this program
    EquipForHostArchives(component);
    const std::string& compressID = walk_.Reader->CompressID();
    if (!InMemory(member)) {
      std::lock_guard hold(walk_.FileLock);
      walk_.File->SetPosition(member.BodyOffset);
      ExpandMemberBody(component, kStrictReading, compressID, member.Header, *walk_.File, dest);
      return;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(member.Header.CompressedSize));
    if (!bytes.empty()) {
      std::lock_guard hold(walk_.FileLock);
      walk_.File->SetPosition(member.BodyOffset);
      walk_.File->ReadBuffer(bytes.data(), member.Header.CompressedSize);
    }
    TMemoryStream body(std::move(bytes));
    ExpandMemberBody(component, kStrictReading, compressID, member.Header, body, dest);
  }

 private:
  bool InMemory(const TArchiveMember& member) const {
    return jobs_ > 1 && member.Header.CompressedSize <= budget_;
  }

  TArchiveWalk& walk_;
  unsigned jobs_;
  int64_t budget_;
};

unsigned JobCount(const TOptions& options) { return options.Jobs.value_or(tools::DefaultJobCount()); }

}  // namespace

namespace {

// Lists one archive; false when it could not be read to its end.
bool ListArchive(TInputFile& input, const TPayloadArchive& where, const tools::TNameCodePage& names) {
  TQXInstCompress component;
  EquipForHostArchives(component);
  int64_t totalSize = 0;
  int64_t totalPacked = 0;
  int members = 0;
  input.PrintHeading(where);
  try {
    TSubStream file(*input.File, where.Offset, where.Size);
    TArchiveReader reader(file, component, kStrictReading);
    std::printf("%-6s %10s %10s %6s  %-8s  %-4s  %-16s  %s\n", "Method", "Size", "Packed", "Ratio", "Checksum",
                "Lock", "Modified", "Name");
    while (reader.Next()) {
      const TMemberHeader& h = reader.Member().Header;
      std::printf("%-6s %10" PRId32 " %10" PRId32 " %6s  %08" PRIX32 "  %-4s  %-16s  %s\n", MethodName(reader.CompressID(), h.Method).c_str(),
                  h.ExpandedSize, h.CompressedSize, Ratio(h.CompressedSize, h.ExpandedSize).c_str(),
                  static_cast<uint32_t>(h.Checksum), IsLocked(h) ? "yes" : "-",
                  FormatDosTime(h.FileDate).c_str(),
                  tools::DisplayName(names.Shown(reader.Member().Name)).c_str());
      totalSize += h.ExpandedSize;
      totalPacked += h.CompressedSize;
      ++members;
    }
    std::printf("%-6s %10" PRId64 " %10" PRId64 " %6s  %-8s  %-4s  %-16s  %d member%s\n", "", totalSize, totalPacked,
                Ratio(totalPacked, totalSize).c_str(), "", "", "", members, members == 1 ? "" : "s");
  } catch (const Exception& error) {
    ReportFailure(input.Label(where), error, input.File->StreamName());
    return false;
  }
  return true;
}

// Tests one archive; false when a member or the archive failed.
bool TestArchive(const TOptions& options, TInputFile& input, const TPayloadArchive& where) {
  const std::string archive = input.Label(where);
  input.PrintHeading(where);
  int failed = 0;
  size_t members = 0;
  const tools::TNameCodePage names = NameCodePage(options);
  try {
    TArchiveWalk walk(input, where, options.Key.value_or(0));
    TProgress progress(!options.Quiet && tools::StderrIsTerminal(), walk.Reader->Header().TotalSize);
    TOrderedJobs jobs;
    jobs.Jobs = walk.Solid ? 1 : JobCount(options);
    TMemberExpander expander(walk, jobs.Jobs);
    struct TSlot {
      TArchiveMember Member;
      std::optional<TFailure> Problem;
    };
    std::vector<TSlot> slots(jobs.Window);  // item i in slot i % Window
    const auto slotOf = [&](size_t i) -> TSlot& { return slots[i % slots.size()]; };
    // One thread shows the progress inside each member; several show it
    // member by member.
    const bool serial = jobs.Jobs <= 1;
    jobs.Take = [&](size_t i) -> std::optional<int64_t> {
      TSlot& slot = slotOf(i);
      if (!walk.Next(slot.Member)) return std::nullopt;
      ++members;
      return RecordBytes(slot.Member, 1);
    };
    jobs.Cost = [&](size_t i) { return expander.Cost(slotOf(i).Member); };
    jobs.Work = [&](size_t i) { return TMemberExpander::Work(slotOf(i).Member); };
    jobs.Produce = [&](size_t i) {
      TSlot& slot = slotOf(i);
      const TArchiveMember& member = slot.Member;
      if (serial) progress.BeginMember(names.Shown(member.Name), member.Header.ExpandedSize);
      try {
        names.Decode(member.Name);  // a name the installer's code page cannot read fails the member
        TNowhere nowhere;
        expander.Expand(member, nowhere, serial ? progress.Handler() : TShowProgressEvent{});
      } catch (const Exception& error) {
        slot.Problem = MemberFailureOf(archive, names.Shown(member.Name), error, input.File->StreamName());
      }
    };
    jobs.Consume = [&](size_t i) {
      TSlot& slot = slotOf(i);
      const TArchiveMember& member = slot.Member;
      if (!serial) progress.BeginMember(names.Shown(member.Name), member.Header.ExpandedSize);
      progress.EndMember();
      progress.Clear();
      if (slot.Problem) {
        ++failed;
        const TFailure& problem = *slot.Problem;
        const std::string reason = (problem.Member.empty() ? problem.File + ": " : "") + problem.Reason;
        std::printf("FAILED  %s: %s\n", tools::DisplayName(names.Shown(member.Name)).c_str(),
                    tools::DisplayName(reason).c_str());
        Report(problem);
      } else if (!options.Quiet) {
        std::printf("OK      %s\n", tools::DisplayName(names.Shown(member.Name)).c_str());
      }
      slot = TSlot{};  // the window holds only the records of items ahead
    };
    jobs.Run();
    walk.RaiseDamage();
  } catch (const Exception& error) {
    ReportFailure(archive, error, input.File->StreamName());
    return false;
  }
  if (failed > 0) {
    ReportFailure(archive, std::to_string(failed) + " of " + std::to_string(members) + " members failed");
    return false;
  }
  if (!options.Quiet) std::printf("%zu member%s OK\n", members, members == 1 ? "" : "s");
  return true;
}

// The archive or setup named on the command line; nothing, after reporting
// why, when it cannot be read as either.
std::unique_ptr<TInputFile> OpenInput(const std::string& operand) {
  try {
    return std::make_unique<TInputFile>(operand);
  } catch (const Exception& error) {
    ReportFailure(operand == "-" ? "standard input" : operand, error);
    return nullptr;
  }
}

// A setup's version strings and the execution level its manifest requests,
// as its resources give them (nothing for a launcher without them), and
// whether it passes its command line and the installer's exit code through
// (nothing for a launcher without the slot).
bool ListSetupResources(TInputFile& input) {
  std::optional<TResourceTree> tree;
  std::optional<TLaunchMode> mode;
  try {
    tree = ReadResources(*input.File);
    mode = SetupLaunchMode(*input.File);
  } catch (const std::exception& error) {
    ReportFailure(input.Name, error, input.File->StreamName());
    return false;
  }
  bool shown = false;
  if (!tree) tree.emplace();
  for (const TResource& r : *tree) {
    if (r.Type.IsText() || r.Type.Id != kResourceVersion) continue;
    const auto info = ParseVersionInfo(r.Data);
    if (!info) continue;
    std::printf("Version information (language %04X, code page %u): file version %s, product version %s\n",
                info->Language, info->CodePage, VersionNumberText(info->FileVersion).c_str(),
                VersionNumberText(info->ProductVersion).c_str());
    for (const auto& [key, value] : info->Strings) {
      std::printf("  %s: %s\n", tools::DisplayName(key).c_str(), tools::DisplayName(value).c_str());
    }
    shown = true;
    break;
  }
  for (const TResource& r : *tree) {
    if (r.Type.IsText() || r.Type.Id != kResourceManifest) continue;
    if (const auto level = ManifestExecutionLevel(r.Data)) {
      std::printf("Execution level: %s\n", tools::DisplayName(*level).c_str());
      shown = true;
      break;
    }
  }
  if (mode) {
    std::printf("Pass-through: %s\n", *mode == TLaunchMode::PassThrough ? "on" : "off");
    shown = true;
  }
  if (shown) std::printf("\n");
  return true;
}

}  // namespace

int RunList(const TOptions& options) {
  const std::string& operand = ArchiveOperand(options, "list", false);
  const std::unique_ptr<TInputFile> input = OpenInput(operand);
  if (!input) return 1;
  bool ok = true;
  if (input->IsSetup) ok = ListSetupResources(*input);
  for (const TPayloadArchive& where : input->Archives) ok = ListArchive(*input, where, NameCodePage(options)) && ok;
  return ok ? 0 : 1;
}

int RunTest(const TOptions& options) {
  const std::string& operand = ArchiveOperand(options, "test", false);
  const std::unique_ptr<TInputFile> input = OpenInput(operand);
  if (!input) return 1;
  bool ok = true;
  for (const TPayloadArchive& where : input->Archives) ok = TestArchive(options, *input, where) && ok;
  return ok ? 0 : 1;
}

int RunExtract(const TOptions& options) {
  const std::string& operand = ArchiveOperand(options, "extract", true);
  std::string archive = operand == "-" ? "standard input" : operand;
  std::string archiveStream;  // the name the archive's streams give
  std::vector<std::string> wanted;
  for (size_t i = 1; i < options.Operands.size(); ++i) {
    std::string name = options.Operands[i];
    for (char& c : name) {
      if (c == '/') c = '\\';  // names are typed with the local separator
    }
    wanted.push_back(name);
  }
  std::vector<bool> found(wanted.size(), false);
  const fs::path root = options.Directory.empty() ? fs::path(".") : sys::SystemPath(options.Directory);

  int failed = 0;
  const tools::TNameCodePage names = NameCodePage(options);
  try {
    TInputFile input(operand);
    archiveStream = input.File->StreamName();
    const int number = options.Archive.value_or(1);
    if (static_cast<size_t>(number) > input.Archives.size()) {
      throw Exception(input.IsSetup ? "the setup holds " + std::to_string(input.Archives.size()) +
                                          (input.Archives.size() == 1 ? " archive" : " archives") + ", not " +
                                          std::to_string(number)
                                    : "an archive, not a setup: it holds no archive " + std::to_string(number));
    }
    const TPayloadArchive& where = input.Archives[static_cast<size_t>(number) - 1];
    archive = input.Label(where);
    TArchiveWalk walk(input, where, options.Key.value_or(0));
    std::error_code ec;
    fs::create_directories(root, ec);
    if (!fs::is_directory(root)) {
      throw tools::EToolFileError("cannot create directory: " + (ec ? ec.message() : "not a directory"),
                                  PathText(root));
    }

    std::vector<std::string> wantedNames;  // as names decode
    for (const std::string& name : wanted) wantedNames.push_back(names.DecodeSystemText(name));
    TProgress progress(!options.Quiet && tools::StderrIsTerminal(), walk.Reader->Header().TotalSize);
    TOrderedJobs jobs;
    jobs.Jobs = walk.Solid ? 1 : JobCount(options);
    TMemberExpander expander(walk, jobs.Jobs);
    const bool serial = jobs.Jobs <= 1;
    // A member to extract, from the walk until it is written.
    struct TSlot {
      TArchiveMember Member;
      std::string Label;   // as the member lines and the progress bar name it
      std::string Folded;  // its file below the target, ASCII letters folded; empty for a name refused
      // Written when its turn in archive order comes, after the members
      // before it that it could meet (see tools::TTargetsInFlight).
      bool AtItsTurn = false;
      bool Done = false;
      bool Kept = false;  // an existing file kept (-n)
      std::optional<TFailure> Problem;
    };
    std::vector<TSlot> slots(jobs.Window);  // item i in slot i % Window
    const auto slotOf = [&](size_t i) -> TSlot& { return slots[i % slots.size()]; };
    tools::TTargetsInFlight inFlight;
    jobs.Take = [&](size_t i) -> std::optional<int64_t> {
      TSlot& slot = slotOf(i);
      while (walk.Next(slot.Member)) {
        const TArchiveMember& member = slot.Member;
        if (!wanted.empty()) {
          bool match = false;
          for (size_t w = 0; w < wanted.size(); ++w) {
            try {
              if (SameNameIgnoringAsciiCase(names.Decode(member.Name), wantedNames[w])) match = found[w] = true;
            } catch (const tools::ENameNotConverted&) {
              // No name typed here can ask for it.
            }
          }
          if (!match) continue;
        }
        slot.Label = names.Shown(member.Name);
        try {
          const fs::path relative = names.RelativePath(names.Decode(member.Name));
          slot.Label = PathText(relative);
          slot.Folded = tools::TTargetsInFlight::Fold(tools::GenericPathText(relative));
        } catch (const Exception&) {
          // Refused when its turn comes.
        }
        slot.AtItsTurn = inFlight.Collides(slot.Folded);
        inFlight.Add(slot.Folded);
        // The record, its label and folded name, and the folders in flight.
        const auto folders = static_cast<int64_t>(std::count(slot.Folded.begin(), slot.Folded.end(), '/'));
        return RecordBytes(member, 3) + 64 * (folders + 1);
      }
      return std::nullopt;
    };
    TMemberDirectories directories(root);
    const auto extractOne = [&](TSlot& slot) {
      const TArchiveMember& entry = slot.Member;
      slot.Done = true;
      try {
        const fs::path relative = names.RelativePath(names.Decode(entry.Name));
        // Held open: the file is made through it, whatever is renamed on
        // the way meanwhile.
        const TMemberDirectory directory = directories.Open(relative);
        const fs::path target = root / relative;
        const fs::file_status existing = directory.Status(relative.filename());
        if (fs::exists(existing)) {
          if (fs::is_directory(existing)) throw tools::EToolFileError("is a directory", PathText(target));
          if (options.SkipExisting) {
            slot.Kept = true;
            return;
          }
          if (!options.Force) {
            throw tools::EToolFileError("exists; not overwritten (use -f to overwrite)", PathText(target));
          }
          if (!fs::is_symlink(existing) && tools::SameFile(target, sys::SystemPath(operand))) {
            throw tools::EToolFileError("is the archive being read; not overwritten", PathText(target));
          }
        }
        TAtomicOutput output(directory, relative.filename(), TAtomicOutput::Target::Extracted, existing);
        // A buffer of our own, no larger than the file needs: the C library
        // would ask the system for the file's block size first.
        output.Stream().SetBufferSize(static_cast<size_t>(std::clamp(entry.Header.ExpandedSize, 512, 65536)));
        expander.Expand(entry, output.Stream(), serial ? progress.Handler() : TShowProgressEvent{});
        output.Commit(false, entry.Header.FileDate);
      } catch (const EUnsafeMemberName& error) {
        slot.Problem = TFailure{archive, names.Shown(entry.Name), std::string("refused: ") + error.what()};
      } catch (const Exception& error) {
        slot.Problem = MemberFailureOf(archive, names.Shown(entry.Name), error, archiveStream);
      }
    };
    jobs.Cost = [&](size_t i) {
      const TSlot& slot = slotOf(i);
      return slot.AtItsTurn ? 0 : expander.Cost(slot.Member);
    };
    jobs.Work = [&](size_t i) {
      const TSlot& slot = slotOf(i);
      return slot.AtItsTurn ? 0 : TMemberExpander::Work(slot.Member);
    };
    jobs.Produce = [&](size_t i) {
      TSlot& slot = slotOf(i);
      if (slot.AtItsTurn) return;
      if (serial) progress.BeginMember(slot.Label, slot.Member.Header.ExpandedSize);
      extractOne(slot);
    };
    jobs.Consume = [&](size_t i) {
      TSlot& slot = slotOf(i);
      if (!serial || !slot.Done) progress.BeginMember(slot.Label, slot.Member.Header.ExpandedSize);
      if (!slot.Done) extractOne(slot);
      inFlight.Remove(slot.Folded);
      progress.Clear();
      if (slot.Problem) {
        ++failed;
        Report(*slot.Problem);
      } else {
        progress.EndMember();
        if (!options.Quiet && !slot.Kept) {
          progress.Clear();
          std::printf("  %s\n", tools::DisplayName(slot.Label).c_str());
        }
      }
      slot = TSlot{};  // the window holds only the records of items ahead
    };
    jobs.Run();
    walk.RaiseDamage();
  } catch (const Exception& error) {
    ReportFailure(archive, error, archiveStream);
    return 1;
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (!found[i]) {
      ReportFailure(archive, "no member named \"" + wanted[i] + "\"");
      ++failed;
    }
  }
  return failed > 0 ? 1 : 0;
}

}  // namespace qx::qxarc
