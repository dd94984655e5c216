// qxarc list, test and extract: the archive read back through the component.
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "archive/archive_reader.h"
#include "archive/inst_compress.h"
#include "common/display_name.h"
#include "common/file_io.h"
#include "common/member_path.h"
#include "common/ordered_jobs.h"
#include "qxarc/qxarc.h"

namespace qx::qxarc {

namespace fs = std::filesystem;
using tools::PathText;
using tools::TOrderedJobs;

namespace {

std::string MethodName(uint8_t method) {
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
      File = std::move(spool);
    } else {
      File = std::make_unique<TFileStream>(operand, FileMode::OpenReadExclusive);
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
    std::printf("%sArchive %d of %zu: offset %" PRId64 ", %" PRId64 " bytes\n", where.Number > 1 ? "\n" : "",
                where.Number, Archives.size(), where.Offset, where.Size);
  }
};

// An archive's members, walked before any is expanded so that several can be
// expanded at once. A walk that ends in damage keeps the members before it
// and raises the damage after they have been handled, as a walk that
// expands on the way would.
struct TWalkedArchive {
  std::unique_ptr<TSubStream> File;
  TQXInstCompress Component;
  std::unique_ptr<TArchiveReader> Reader;
  std::vector<TArchiveMember> Members;
  std::exception_ptr Damage;

  TWalkedArchive(TInputFile& input, const TPayloadArchive& where, int32_t key) {
    File = std::make_unique<TSubStream>(*input.File, where.Offset, where.Size);
    Component.Key = key;
    Reader = std::make_unique<TArchiveReader>(*File, Component, kStrictReading);
    try {
      while (Reader->Next()) Members.push_back(Reader->Member());
    } catch (const Exception&) {
      Damage = std::current_exception();
    }
  }

  void RaiseDamage() const {
    if (Damage) std::rethrow_exception(Damage);
  }
};

// Expands members of one walked archive, on several threads at once: each
// expansion has a component of its own, and the bodies are read from the one
// archive file in turn, into memory when they fit the jobs' budget. A body
// too large for it is expanded straight from the file, holding the file
// meanwhile.
class TMemberExpander {
 public:
  TMemberExpander(TWalkedArchive& walked, unsigned jobs)
      : walked_(walked), jobs_(jobs), budget_(tools::BufferBudget()) {}

  int64_t Cost(const TArchiveMember& member) const { return InMemory(member) ? member.Header.CompressedSize : 0; }

  void Expand(const TArchiveMember& member, TStream& dest, const TShowProgressEvent& onProgress) {
    TQXInstCompress component;
    component.Key = walked_.Component.Key;
    component.OnShowProgress = onProgress;
    component.NoTimeSliceYields = true;  // nothing else runs in this program
    const std::string& compressID = walked_.Reader->CompressID();
    if (!InMemory(member)) {
      std::lock_guard hold(file_);
      walked_.File->SetPosition(member.BodyOffset);
      ExpandMemberBody(component, kStrictReading, compressID, member.Header, *walked_.File, dest);
      return;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(member.Header.CompressedSize));
    {
      std::lock_guard hold(file_);
      walked_.File->SetPosition(member.BodyOffset);
      walked_.File->ReadBuffer(bytes.data(), member.Header.CompressedSize);
    }
    TMemoryStream body(std::move(bytes));
    ExpandMemberBody(component, kStrictReading, compressID, member.Header, body, dest);
  }

 private:
  bool InMemory(const TArchiveMember& member) const {
    return jobs_ > 1 && member.Header.CompressedSize <= budget_;
  }

  TWalkedArchive& walked_;
  unsigned jobs_;
  int64_t budget_;
  std::mutex file_;
};

unsigned JobCount(const TOptions& options) { return options.Jobs.value_or(tools::DefaultJobCount()); }

}  // namespace

namespace {

// Lists one archive; false when it could not be read to its end.
bool ListArchive(TInputFile& input, const TPayloadArchive& where) {
  TQXInstCompress component;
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
      std::printf("%-6s %10" PRId32 " %10" PRId32 " %6s  %08" PRIX32 "  %-4s  %-16s  %s\n", MethodName(h.Method).c_str(),
                  h.ExpandedSize, h.CompressedSize, Ratio(h.CompressedSize, h.ExpandedSize).c_str(),
                  static_cast<uint32_t>(h.Checksum), IsLocked(h) ? "yes" : "-",
                  tools::FormatDosTime(h.FileDate).c_str(), tools::DisplayName(reader.Member().Name).c_str());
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
  try {
    TWalkedArchive walked(input, where, options.Key.value_or(0));
    members = walked.Members.size();
    TProgress progress(!options.Quiet && tools::StderrIsTerminal(), walked.Reader->Header().TotalSize);
    TOrderedJobs jobs;
    jobs.Jobs = JobCount(options);
    TMemberExpander expander(walked, jobs.Jobs);
    std::vector<std::optional<TFailure>> problems(members);
    // One thread shows the progress inside each member; several show it
    // member by member.
    const bool serial = jobs.Jobs <= 1;
    jobs.Cost = [&](size_t i) { return expander.Cost(walked.Members[i]); };
    jobs.Produce = [&](size_t i) {
      const TArchiveMember& member = walked.Members[i];
      if (serial) progress.BeginMember(member.Name, member.Header.ExpandedSize);
      try {
        TNowhere nowhere;
        expander.Expand(member, nowhere, serial ? progress.Handler() : TShowProgressEvent{});
      } catch (const Exception& error) {
        problems[i] = MemberFailureOf(archive, member.Name, error, input.File->StreamName());
      }
    };
    jobs.Consume = [&](size_t i) {
      const TArchiveMember& member = walked.Members[i];
      if (!serial) progress.BeginMember(member.Name, member.Header.ExpandedSize);
      progress.EndMember();
      progress.Clear();
      if (problems[i]) {
        ++failed;
        const TFailure& problem = *problems[i];
        const std::string reason = (problem.Member.empty() ? problem.File + ": " : "") + problem.Reason;
        std::printf("FAILED  %s: %s\n", tools::DisplayName(member.Name).c_str(), tools::DisplayName(reason).c_str());
        Report(problem);
      } else if (!options.Quiet) {
        std::printf("OK      %s\n", tools::DisplayName(member.Name).c_str());
      }
    };
    jobs.Run(members);
    walked.RaiseDamage();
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

}  // namespace

int RunList(const TOptions& options) {
  const std::string& operand = ArchiveOperand(options, "list", false);
  const std::unique_ptr<TInputFile> input = OpenInput(operand);
  if (!input) return 1;
  bool ok = true;
  for (const TPayloadArchive& where : input->Archives) ok = ListArchive(*input, where) && ok;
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
  const fs::path root = options.Directory.empty() ? fs::path(".") : fs::path(options.Directory);

  int failed = 0;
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
    TWalkedArchive walked(input, where, options.Key.value_or(0));
    std::error_code ec;
    fs::create_directories(root, ec);
    if (!fs::is_directory(root)) {
      throw tools::EToolFileError("cannot create directory: " + (ec ? ec.message() : "not a directory"),
                                  PathText(root));
    }

    // The members to extract, and which of them land on a file that an
    // earlier one lands on too (names equal but for case or separators, in
    // archives of other writers): those are written when their turn in
    // archive order comes, after the earlier one.
    std::vector<const TArchiveMember*> chosen;
    std::vector<std::string> labels;  // as the member lines and the progress bar name them
    std::vector<bool> afterEarlier;
    std::set<std::string> targets;
    for (const TArchiveMember& member : walked.Members) {
      if (!wanted.empty()) {
        bool match = false;
        for (size_t i = 0; i < wanted.size(); ++i) {
          if (SameNameIgnoringAsciiCase(member.Name, wanted[i])) match = found[i] = true;
        }
        if (!match) continue;
      }
      std::string folded;
      std::string label = member.Name;
      try {
        const fs::path relative = tools::MemberRelativePath(member.Name);
        label = PathText(relative);
        for (char c : relative.generic_string()) folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      } catch (const tools::EUnsafeMemberName&) {
        // Refused when its turn comes.
      }
      chosen.push_back(&member);
      labels.push_back(std::move(label));
      afterEarlier.push_back(!folded.empty() && !targets.insert(folded).second);
    }

    TProgress progress(!options.Quiet && tools::StderrIsTerminal(), walked.Reader->Header().TotalSize);
    TOrderedJobs jobs;
    jobs.Jobs = JobCount(options);
    TMemberExpander expander(walked, jobs.Jobs);
    const bool serial = jobs.Jobs <= 1;
    struct TOutcome {
      bool Done = false;
      bool Kept = false;    // an existing file kept (-n)
      std::optional<TFailure> Problem;
    };
    std::vector<TOutcome> outcomes(chosen.size());
    tools::TMemberDirectories directories(root);
    const auto extractOne = [&](size_t i) {
      const TArchiveMember& entry = *chosen[i];
      TOutcome& outcome = outcomes[i];
      outcome.Done = true;
      try {
        const fs::path relative = tools::MemberRelativePath(entry.Name);
        directories.Prepare(relative);
        const fs::path target = root / relative;
        std::error_code statusError;
        const fs::file_status existing = fs::symlink_status(target, statusError);
        if (fs::exists(existing)) {
          if (fs::is_directory(existing)) throw tools::EToolFileError("is a directory", PathText(target));
          if (options.SkipExisting) {
            outcome.Kept = true;
            return;
          }
          if (!options.Force) {
            throw tools::EToolFileError("exists; not overwritten (use -f to overwrite)", PathText(target));
          }
          if (!fs::is_symlink(existing) && tools::SameFile(target, operand)) {
            throw tools::EToolFileError("is the archive being read; not overwritten", PathText(target));
          }
        }
        tools::TAtomicOutput output(target, tools::TAtomicOutput::Target::Extracted, existing);
        expander.Expand(entry, output.Stream(), serial ? progress.Handler() : TShowProgressEvent{});
        output.Commit(false, entry.Header.FileDate);
      } catch (const tools::EUnsafeMemberName& error) {
        outcome.Problem = TFailure{archive, entry.Name, std::string("refused: ") + error.what()};
      } catch (const Exception& error) {
        outcome.Problem = MemberFailureOf(archive, entry.Name, error, archiveStream);
      }
    };
    jobs.Cost = [&](size_t i) { return afterEarlier[i] ? 0 : expander.Cost(*chosen[i]); };
    jobs.Produce = [&](size_t i) {
      if (afterEarlier[i]) return;
      if (serial) progress.BeginMember(labels[i], chosen[i]->Header.ExpandedSize);
      extractOne(i);
    };
    jobs.Consume = [&](size_t i) {
      const TArchiveMember& entry = *chosen[i];
      if (!serial || !outcomes[i].Done) progress.BeginMember(labels[i], entry.Header.ExpandedSize);
      if (!outcomes[i].Done) extractOne(i);
      progress.Clear();
      if (outcomes[i].Problem) {
        ++failed;
        Report(*outcomes[i].Problem);
        return;
      }
      progress.EndMember();
      if (!options.Quiet && !outcomes[i].Kept) {
        progress.Clear();
        std::printf("  %s\n", tools::DisplayName(labels[i]).c_str());
      }
    };
    jobs.Run(chosen.size());
    walked.RaiseDamage();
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
