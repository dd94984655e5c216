// qxarc list, test and extract: the archive read back through the component.
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "archive/archive_reader.h"
#include "archive/inst_compress.h"
#include "common/display_name.h"
#include "common/file_io.h"
#include "common/member_path.h"
#include "qxarc/qxarc.h"

namespace qx::qxarc {

namespace fs = std::filesystem;
using tools::PathText;

namespace {

std::string MethodName(uint8_t method) {
  // Method numbers 0 to 4 are looked up in kMethodIds; any other number shows as "?" plus its
  // number, as 7 gives "?7".
  if (method < 5) return kMethodIds[method];
  // Appended rather than "?" + ...: GCC 12 warns falsely (-Wrestrict) on that.
  std::string name = "?";
  name += std::to_string(method);
  return name;
}

std::string Ratio(int64_t packed, int64_t size) {
  // A zero or negative expanded size has no ratio. Otherwise packed 250 of size 1000 gives
  // "25.0%"; packed can exceed size, giving more than 100%.
  if (size <= 0) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", static_cast<double>(packed) * 100.0 / static_cast<double>(size));
  return text;
}

// A stored member never counts as locked, whatever its lock flag says.
bool IsLocked(const TMemberHeader& h) { return h.Method != kMethodStored && h.LockFlag > 0; }

// Only extract passes allowMore, since its further operands are member names. The other commands
// accept exactly one operand.
const std::string& ArchiveOperand(const TOptions& options, const char* command, bool allowMore) {
  if (options.Operands.empty()) throw EUsage(std::string(command) + " needs an ARCHIVE");
  if (!allowMore && options.Operands.size() > 1) throw EUsage(std::string(command) + " takes one ARCHIVE");
  return options.Operands[0];
}

std::string MemberContext(const std::string& archive, const std::string& name) {
  return archive + ": member \"" + name + "\"";
}

}  // namespace

int RunList(const TOptions& options) {
  const std::string& archive = ArchiveOperand(options, "list", false);
  // The component only reads here, so list sets no key.
  TQXInstCompress component;
  int64_t totalSize = 0;
  int64_t totalPacked = 0;
  int members = 0;
  try {
    TArchiveReader reader(archive, component, kStrictReading);
    std::printf("%-6s %10s %10s %6s  %-8s  %-4s  %-16s  %s\n", "Method", "Size", "Packed", "Ratio", "Checksum",
                "Lock", "Modified", "Name");
    while (reader.Next()) {
      const TMemberHeader& h = reader.Member().Header;
      // Per-member sizes are 32-bit, while the totals below run in 64 bits so that many large
      // members cannot overflow them.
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
    // Lines already printed stay on stdout; the error goes to stderr and the exit code becomes 1.
    ReportError(Describe(archive, error));
    return 1;
  }
  return 0;
}

int RunTest(const TOptions& options) {
  const std::string& archive = ArchiveOperand(options, "test", false);
  TQXInstCompress component;
  // Without -k the key is 0, and a locked member then fails in Verify.
  component.Key = options.Key.value_or(0);
  int failed = 0;
  int members = 0;
  try {
    TArchiveReader reader(archive, component, kStrictReading);
    TProgress progress(!options.Quiet && tools::StderrIsTerminal(), reader.Header().TotalSize);
    component.OnShowProgress = progress.Handler();
    while (reader.Next()) {
      const TArchiveMember& entry = reader.Member();
      ++members;
      progress.BeginMember(entry.Name, entry.Header.ExpandedSize);
      std::string problem;
      // Each member's failure is caught here, so one bad member still lets the rest be tested and
      // counted.
      try {
        reader.Verify();
      } catch (const Exception& error) {
        problem = error.what();
      }
      progress.EndMember();
      // The bar is cleared before any result line is printed, so the line does not get mixed into
      // it.
      progress.Clear();
      if (!problem.empty()) {
        ++failed;
        std::printf("FAILED  %s: %s\n", tools::DisplayName(entry.Name).c_str(), tools::DisplayName(problem).c_str());
      } else if (!options.Quiet) {
        std::printf("OK      %s\n", tools::DisplayName(entry.Name).c_str());
      }
    }
  } catch (const Exception& error) {
    ReportError(Describe(archive, error));
    return 1;
  }
  if (failed > 0) {
    // Any failed member makes the whole test exit 1, after every member has been tried.
    ReportError(archive + ": " + std::to_string(failed) + " of " + std::to_string(members) + " members failed");
    return 1;
  }
  if (!options.Quiet) std::printf("%d member%s OK\n", members, members == 1 ? "" : "s");
  return 0;
}

int RunExtract(const TOptions& options) {
  const std::string& archive = ArchiveOperand(options, "extract", true);
  std::vector<std::string> wanted;
  for (size_t i = 1; i < options.Operands.size(); ++i) {
    std::string name = options.Operands[i];
    // Member names use "\" as their separator, so "dir/a.txt" typed on the command line becomes
    // "dir\a.txt" before comparing.
    for (char& c : name) {
      if (c == '/') c = '\\';  // names are typed with the local separator
    }
    wanted.push_back(name);
  }
  // Marks which requested names matched at least one member; any that stay false are reported
  // after the loop.
  std::vector<bool> found(wanted.size(), false);
  const fs::path root = options.Directory.empty() ? fs::path(".") : fs::path(options.Directory);

  TQXInstCompress component;
  component.Key = options.Key.value_or(0);
  int failed = 0;
  try {
    TArchiveReader reader(archive, component, kStrictReading);
    std::error_code ec;
    fs::create_directories(root, ec);
    // This check covers both a failed create and a path that already exists as something other
    // than a directory. Without an error code, the message says "not a directory".
    if (!fs::is_directory(root)) {
      throw tools::EToolFileError("cannot create directory: " + (ec ? ec.message() : "not a directory"),
                                  PathText(root));
    }
    TProgress progress(!options.Quiet && tools::StderrIsTerminal(), reader.Header().TotalSize);
    component.OnShowProgress = progress.Handler();
    while (reader.Next()) {
      const TArchiveMember& entry = reader.Member();
      if (!wanted.empty()) {
        bool match = false;
        for (size_t i = 0; i < wanted.size(); ++i) {
          // The loop does not stop at the first match, so every requested name that equals this
          // member, ignoring ASCII case, is marked found.
          if (SameNameIgnoringAsciiCase(entry.Name, wanted[i])) match = found[i] = true;
        }
        if (!match) continue;
      }
      try {
        // MemberRelativePath raises EUnsafeMemberName for a name that would leave root. That error
        // is caught below as a refusal, and the loop goes on to the next member.
        const fs::path relative = tools::MemberRelativePath(entry.Name);
        progress.BeginMember(PathText(relative), entry.Header.ExpandedSize);  // as the member line names it
        tools::PrepareMemberDirectories(root, relative);
        const fs::path target = root / relative;
        // symlink_status inspects a link itself rather than what it points to. A link found there
        // is replaced under -f, never followed.
        const fs::file_status existing = fs::symlink_status(target, ec);
        if (fs::exists(existing)) {
          if (fs::is_directory(existing)) throw Exception(PathText(target) + " is a directory");
          if (!options.Force) throw Exception(PathText(target) + " exists; not overwritten (use -f to overwrite)");
          // The same-file check runs only for a regular target, so -f cannot overwrite the archive
          // being read.
          if (!fs::is_symlink(existing) && tools::SameFile(target, archive)) {
            throw Exception(PathText(target) + " is the archive being read; not overwritten");
          }
        }
        // The member is expanded into a temporary output. Commit then stamps it with the member's
        // DOS date, so a failed expansion leaves no partial target behind.
        tools::TAtomicOutput output(target, tools::TAtomicOutput::Target::Extracted);
        reader.Expand(output.Stream());
        output.Commit(false, entry.Header.FileDate);
        progress.EndMember();
        if (!options.Quiet) {
          progress.Clear();
          std::printf("  %s\n", tools::DisplayName(PathText(relative)).c_str());
        }
      } catch (const tools::EUnsafeMemberName& error) {
        ++failed;
        progress.Clear();
        ReportError(MemberContext(archive, entry.Name) + ": refused: " + error.what());
      } catch (const Exception& error) {
        // Per-member failures are counted and the loop moves on to the next member; only a failure
        // of the archive itself stops extraction.
        ++failed;
        progress.Clear();
        ReportError(Describe(MemberContext(archive, entry.Name), error));
      }
    }
  } catch (const Exception& error) {
    ReportError(Describe(archive, error));
    return 1;
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (!found[i]) {
      ReportError(archive + ": no member named \"" + wanted[i] + "\"");
      ++failed;
    }
  }
  // Exits 1 if any member failed or any requested name matched nothing.
  return failed > 0 ? 1 : 0;
}

}  // namespace qx::qxarc
