// qxarc create: files and directory trees into a new archive.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "archive/archive_writer.h"
#include "archive/inst_compress.h"
#include "common/file_io.h"
#include "common/member_path.h"
#include "qxarc/qxarc.h"

namespace qx::qxarc {

namespace fs = std::filesystem;
using tools::PathText;

namespace {

constexpr int64_t kMaxSize = INT32_MAX;  // sizes are signed 32-bit in the format

struct TInput {
  fs::path Source;   // where the bytes are read from
  std::string Name;  // member name
  int64_t Size = 0;
};

class TCollector {
 public:
  TCollector(fs::path base, fs::path archive) : base_(std::move(base)) {
    std::error_code ec;
    if (fs::exists(archive, ec)) archive_ = fs::weakly_canonical(archive, ec);
  }

  // Adds PATH (relative to the base directory) and, for a directory,
  // everything below it in sorted order.
  void Add(const std::string& operand) {
    const fs::path relative = fs::path(operand).lexically_normal();
    if (relative.has_root_path() || (!relative.empty() && *relative.begin() == "..")) {
      throw Exception(operand + ": lies outside the directory that paths are read from (give paths relative to -C DIR)");
    }
    const fs::path member = relative == "." ? fs::path() : relative;
    const fs::path source = base_ / member;
    std::error_code ec;
    const fs::file_status status = fs::status(source, ec);
    if (!fs::exists(status)) throw Exception(PathText(source) + ": No such file or directory");
    AddEntry(source, member, status);
  }

  std::vector<TInput>& Inputs() { return inputs_; }

 private:
  void AddEntry(const fs::path& source, const fs::path& member, const fs::file_status& status) {
    if (fs::is_directory(status)) {
      std::vector<fs::directory_entry> children;
      std::error_code ec;
      for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) children.push_back(*it);
      if (ec) throw tools::EToolFileError("cannot read directory: " + ec.message(), PathText(source));
      std::sort(children.begin(), children.end(),
                [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
      for (const auto& child : children) {
        const fs::path childMember = member / child.path().filename();
        // A link to a directory could lead in a circle; links to files are
        // followed.
        if (child.is_symlink(ec) && child.is_directory(ec)) {
          ReportError(PathText(child.path()) + ": skipped: a symbolic link to a directory");
          continue;
        }
        AddEntry(child.path(), childMember, child.status(ec));
      }
      return;
    }
    if (!fs::is_regular_file(status)) {
      ReportError(PathText(source) + ": skipped: not a regular file");
      return;
    }
    std::error_code ec;
    if (!archive_.empty() && fs::weakly_canonical(source, ec) == archive_) return;  // never pack the archive itself
    const std::string name = tools::MemberNameOf(member);
    if (!names_.insert(name).second) return;  // named twice on the command line
    const auto size = static_cast<int64_t>(fs::file_size(source, ec));
    if (ec) throw tools::EToolFileError(ec.message(), PathText(source));
    if (size > kMaxSize) {
      throw Exception(PathText(source) + ": file too large: a member holds at most 2147483647 bytes (2 GiB - 1)");
    }
    if (name.size() > 0x7FFF) throw Exception(PathText(source) + ": member name too long");
    inputs_.push_back({source, name, size});
  }

  fs::path base_;
  fs::path archive_;
  std::set<std::string> names_;
  std::vector<TInput> inputs_;
};

std::string Ratio(int64_t packed, int64_t size) {
  if (size <= 0) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", static_cast<double>(packed) * 100.0 / static_cast<double>(size));
  return text;
}

}  // namespace

int RunCreate(const TOptions& options) {
  if (options.Operands.size() < 2) throw EUsage("create needs an ARCHIVE and at least one PATH");
  const std::string archive = options.Operands[0];
  const uint8_t method = options.Method.value_or(kMethodLh5);
  const int32_t key = options.Key.value_or(0);

  TCollector collector(options.Directory.empty() ? fs::path(".") : fs::path(options.Directory), archive);
  if (!options.Directory.empty() && !fs::is_directory(options.Directory)) {
    throw Exception(options.Directory + ": not a directory");
  }
  for (size_t i = 1; i < options.Operands.size(); ++i) collector.Add(options.Operands[i]);
  std::vector<TInput>& inputs = collector.Inputs();

  // The reader stops once the members passed add up to TotalSize, so empty
  // members must come before the last non-empty one: all of them go first.
  std::stable_partition(inputs.begin(), inputs.end(), [](const TInput& in) { return in.Size == 0; });
  int64_t total = 0;
  for (const auto& in : inputs) total += in.Size;
  if (inputs.empty()) throw Exception(archive + ": nothing to archive (empty directories are not stored)");
  if (total == 0) {
    throw Exception(archive + ": only empty files: an archive whose members are all empty cannot be read back");
  }
  if (total > kMaxSize) {
    throw Exception(archive + ": the files add up to " + std::to_string(total) +
                    " bytes; an archive holds at most 2147483647 bytes (2 GiB - 1) in total");
  }

  tools::TAtomicOutput output(archive);
  TQXInstCompress component;
  component.Key = key;
  TArchiveHeader header;
  component.MakeArchiveHeader(header, kMethodIds[method], caMulti, static_cast<int32_t>(total));
  WriteArchiveHeader(output.Stream(), header);

  TProgress progress(!options.Quiet && tools::StderrIsTerminal(), total);
  for (const auto& in : inputs) {
    progress.BeginMember(in.Name, in.Size);
    TFileStream file(PathText(in.Source), FileMode::OpenReadShared);
    if (file.Size() != in.Size) throw Exception(PathText(in.Source) + ": file changed size while being archived");
    TMemberSource member{in.Name, &file, static_cast<int32_t>(in.Size), tools::FileDosTime(in.Source), 0x20};
    const TMemberHeader written = AppendMember(output.Stream(), member, method, key, progress.Handler());
    progress.EndMember();
    if (!options.Quiet) {
      progress.Clear();
      const bool fellBack = written.Method != method && in.Size > 0;
      std::printf("  %s  ratio %s  %s%s\n", kMethodIds[written.Method], Ratio(written.CompressedSize, in.Size).c_str(),
                  in.Name.c_str(), fellBack ? "  (stored: does not compress)" : "");
    }
  }
  progress.Clear();
  output.Commit();
  return 0;
}

}  // namespace qx::qxarc
