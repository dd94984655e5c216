// qxarc create: files and directory trees into a new archive.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <unordered_map>

#include "archive/archive_writer.h"
#include "archive/inst_compress.h"
#include "common/display_name.h"
#include "common/tool_files.h"
#include "installer/member_path.h"
#include "common/ordered_jobs.h"
#include "common/pattern.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "qxarc/qxarc.h"

namespace qx::qxarc {

namespace fs = std::filesystem;
using tools::TOrderedJobs;

namespace {

constexpr int64_t kMaxSize = INT32_MAX;  // sizes are signed 32-bit in the format
constexpr size_t kOutputBuffer = size_t{1} << 20;  // the archive is written in writes this large
constexpr int64_t kReadWhole = int64_t{1} << 20;   // files below this size are read with one read

struct TInput {
  std::string Source;  // where the bytes are read from
  std::string Name;  // member name, as the archive stores it
  std::string Key;   // the name as extraction sees it: normalised, case folded
  int64_t Size = 0;
  std::string Shown;  // the name as this system writes it
  int64_t Time = 0;  // last modification, seconds since 1970 (UTC)
  sys::TFoundEntry Found;  // the file the walk found, which packing must meet
};

class TCollector {
 public:
  TCollector(fs::path base, fs::path archive, std::vector<std::string> excludes, tools::TNameCodePage names)
      : base_(std::move(base)), archive_(std::move(archive)), excludes_(std::move(excludes)), names_(names) {
    // The archive being replaced, when there is one: only a file of its size
    // can be it, so that the others need no further look.
    int64_t time = 0;
    if (archive_.empty() || !sys::RegularFileSizeAndTime(PathText(archive_), archiveSize_, time)) archiveSize_ = -1;
  }

  // Adds PATH (relative to the base directory) and, for a directory,
  // everything below it in sorted order.
  void Add(const std::string& operand) {
    const fs::path relative = sys::SystemPath(operand).lexically_normal();
    if (relative.has_root_path() || (!relative.empty() && *relative.begin() == "..")) {
      throw tools::EToolFileError("lies outside the directory that paths are read from (give paths relative to -C DIR)",
                                  operand);
    }
    const fs::path member = relative == "." ? fs::path() : relative;
    const fs::path source = base_ / member;
    std::error_code ec;
    const fs::file_status status = fs::status(source, ec);
    if (!fs::exists(status)) throw tools::EToolFileError("No such file or directory", PathText(source));
    if (Excluded(member)) return;
    if (fs::is_directory(status)) {
      // A directory named is followed where it is a link; below it, none is.
      std::unique_ptr<sys::TOpenDirectory> directory;
      try {
        directory = std::make_unique<sys::TOpenDirectory>(PathText(source));
      } catch (const EStreamError& error) {
        throw tools::EToolFileError("cannot read directory: " + error.SystemReason(), PathText(source));
      }
      AddDirectory(*directory, source, member);
      return;
    }
    const fs::path parent = source.has_parent_path() ? source.parent_path() : fs::path(".");
    const sys::TFoundEntry found = sys::TOpenDirectory(PathText(parent)).Look(source.filename(), true);
    AddFile(source, member, found, true);
  }

  // Finds the members that extraction would put into one place: a file
  // whose name is also the folder of another member.
  void CheckFolders() {
    std::map<std::string, const TInput*> folders;
    for (const auto& in : inputs_) {
      for (size_t at = in.Key.find('\\'); at != std::string::npos; at = in.Key.find('\\', at + 1)) {
        folders.emplace(in.Key.substr(0, at), &in);
      }
    }
    for (const auto& in : inputs_) {
      const auto it = folders.find(in.Key);
      if (it == folders.end()) continue;
      problems_.push_back({in.Source, {},
                           "refused: the member \"" + in.Shown + "\" would also be the folder of \"" +
                               it->second->Shown + "\" (" + it->second->Source +
                               "); names are compared ignoring case"});
    }
  }

  std::vector<TInput>& Inputs() { return inputs_; }
  // Called for each non-empty file as the walk finds it, in walk order.
  std::function<void(const TInput&)> OnFound;
  // One line for each file that cannot become a member.
  const std::vector<TFailure>& Problems() const { return problems_; }

 private:
  bool Excluded(const fs::path& member) const {
    if (member.empty()) return false;
    return std::any_of(excludes_.begin(), excludes_.end(), [&](const std::string& pattern) {
      return tools::PathMatchesPattern(pattern, tools::GenericPathText(member));
    });
  }

  // Adds what DIRECTORY, open at SOURCE, holds. Each subdirectory is opened
  // through its parent and never through a link: a directory swapped for a
  // link while the walk goes on fails rather than lead out of the tree.
  void AddDirectory(const sys::TOpenDirectory& directory, const fs::path& source, const fs::path& member) {
    std::vector<fs::path> names;
    try {
      names = directory.Names();
    } catch (const EStreamError& error) {
      throw tools::EToolFileError("cannot read directory: " + error.SystemReason(), PathText(source));
    }
    // Sorted by name: the sort compares plain strings rather than paths.
    std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const fs::path& name : names) {
      const fs::path childMember = member / name;
      const fs::path childSource = source / name;
      if (Excluded(childMember)) continue;
      sys::TFoundEntry found = directory.Look(name, false);
      if (found.Type == sys::TFoundEntry::Kind::Link) {
        // A link to a directory could lead in a circle; links to files are
        // followed.
        found = directory.Look(name, true);
        if (found.Type == sys::TFoundEntry::Kind::Directory) {
          ReportFailure(PathText(childSource), "skipped: a symbolic link to a directory");
          continue;
        }
      } else if (found.Type == sys::TFoundEntry::Kind::Directory) {
        sys::PauseForTests("directory " + PathText(childSource));
        int error = 0;
        const std::unique_ptr<sys::TOpenDirectory> child = directory.OpenChild(name, error);
        if (!child) {
          problems_.push_back({PathText(childSource), {},
                               "changed while it was read: no longer a directory (" + sys::SystemErrorReason(error) +
                                   ")"});
          continue;
        }
        AddDirectory(*child, childSource, childMember);
        continue;
      }
      AddFile(childSource, childMember, found, false);
    }
  }

  // named: the path was given on the command line rather than found in a
  // directory. found: one look at it, through links.
  void AddFile(const fs::path& source, const fs::path& member, const sys::TFoundEntry& found, bool named) {
    const std::string sourceText = PathText(source);
    if (found.Type == sys::TFoundEntry::Kind::Missing && named) {
      throw tools::EToolFileError(sys::SystemErrorReason(found.Error), sourceText);
    }
    if (found.Type != sys::TFoundEntry::Kind::Regular) {
      ReportFailure(sourceText, "skipped: not a regular file");
      return;
    }
    // The one look at the file gives its size and time: the member's stamp,
    // and what packing it compares the bytes read with.
    const int64_t size = found.Size;
    const int64_t time = found.Time;
    // The archive being replaced is never packed into itself: found in a
    // directory it is left out, as tar does; named, the command is wrong.
    // Standard output redirected to a file counts as that file.
    if (archive_.empty() ? tools::StdoutIsFile(source) : size == archiveSize_ && tools::SameFile(source, archive_)) {
      if (named) {
        const std::string archive = archive_.empty() ? "standard output" : PathText(archive_);
        problems_.push_back({sourceText, {}, "refused: it is the archive being written (" + archive + ")"});
      } else {
        ReportFailure(sourceText, "skipped: the archive being written");
      }
      return;
    }
    const std::string name = MemberNameOf(member);
    tools::TNameCodePage::TName converted;
    try {
      converted = names_.Store(name);
    } catch (const tools::ENameNotConverted& error) {
      problems_.push_back({sourceText, {}, "refused: " + std::string(error.what())});
      return;
    }
    if (converted.Stored.size() > 0x7FFF) {
      const std::string in = names_.Converts() ? " in " + names_.Label() : std::string();
      throw tools::EToolFileError(
          "member name too long: " + std::to_string(converted.Stored.size()) + " bytes" + in + ", at most 32767",
          sourceText);
    }
    WarnOfUnconvertedName(source, name);
    // The rule extraction applies, so that no archive is made that
    // extraction would refuse.
    std::string key;
    try {
      key = FoldAsciiCase(MemberNameOf(MemberRelativePath(converted.Decoded)));
    } catch (const EUnsafeMemberName& error) {
      problems_.push_back(
          {sourceText, {}, "refused: the member name \"" + name + "\" could not be extracted: " + error.what()});
      return;
    }
    // A "\" inside a file name (possible on POSIX) would separate folders
    // in the archive: the file would come back as another path.
    for (const fs::path& part : member) {
      if (PathText(part).find('\\') == std::string::npos) continue;
      problems_.push_back({sourceText, {},
                           "refused: the file name \"" + PathText(part) +
                               "\" holds a \"\\\", which separates folders in an archive and which Windows "
                               "cannot hold in a name"});
      return;
    }
    const auto [first, added] = keys_.emplace(key, TNamed{name, sourceText});
    if (!added) {
      if (first->second.Member == name) return;  // named twice on the command line
      problems_.push_back({sourceText, {},
                           "refused: the member name \"" + name + "\" matches that of " + first->second.Source +
                               " (names are compared ignoring case); both would be extracted to one file"});
      return;
    }
    if (!RecordStoredName(converted.Stored, name, sourceText)) return;
    WarnOfCaseTwin(key, name, sourceText);
    if (size > kMaxSize) {
      throw tools::EToolFileError("file too large: a member holds at most 2147483647 bytes (2 GiB - 1)",
                                  sourceText);
    }
    inputs_.push_back({sourceText, std::move(converted.Stored), std::move(key), size, name, time, found});
    if (size > 0 && OnFound) OnFound(inputs_.back());
  }

  // The component finds members by comparing the stored bytes, folding
  // only a-z: in a double-byte code page a trail byte can be such a letter
  // (932: "ア" is 83 41, "ヂ" is 83 61), so two names that differ as text
  // can be twins to it. False, after noting the refusal, for such a twin.
  bool RecordStoredName(const std::string& stored, const std::string& name, const std::string& source) {
    if (!names_.Converts()) return true;  // the bytes are the names the checks saw
    const auto [first, added] = storedKeys_.emplace(FoldAsciiCase(stored), TNamed{name, source});
    if (added || first->second.Member == name) return true;
    problems_.push_back({source, {},
                         "refused: the member name \"" + name + "\" is stored in " + names_.Label() +
                             " as bytes that the installer cannot tell from those of " + first->second.Source +
                             " (it compares them ignoring the case of a-z)"});
    return false;
  }

  // The installer tells names apart folding only a-z, but a Windows file
  // system folds every letter of the code page: "Ä" and "ä" are two members
  // and one file there. A warning, not a refusal: the archive is what its
  // reader takes.
  void WarnOfCaseTwin(const std::string& key, const std::string& name, const std::string& source) {
    if (!names_.Converts()) return;  // no code page: no letters but a-z are known as such
    const auto [first, added] = caseKeys_.emplace(sys::UpperCaseUtf8(key), TNamed{name, source});
    if (added || first->second.Member == name) return;
    std::fflush(stdout);
    std::fprintf(stderr,
                 "qxarc: warning: %s: the member name \"%s\" differs from that of %s only in the case of letters "
                 "of %s; a Windows file system holds both as one file\n",
                 tools::DisplayName(source).c_str(), tools::DisplayName(name).c_str(),
                 tools::DisplayName(first->second.Source).c_str(), names_.Label().c_str());
  }

  // Names stored as their bytes: an installer reads them in its system's
  // code page, which may not be the encoding here. Said once, for the first
  // such name, even under -q.
  void WarnOfUnconvertedName(const fs::path& source, const std::string& name) {
    if (names_.Converts() || warned_) return;
    if (std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) return;
    warned_ = true;
    std::fflush(stdout);
    std::fprintf(stderr,
                 "qxarc: warning: %s: the name holds bytes above 0x7F, stored as they are (%s here); an installer "
                 "reads names in its Windows code page: give it with --codepage CP (e.g. 1252) to store names "
                 "that it reads as written here\n",
                 tools::DisplayName(PathText(source)).c_str(), sys::SystemEncodingLabel().c_str());
  }

  // A member name taken, as text: the walk makes one for every file.
  struct TNamed {
    std::string Member;  // the name as this system writes it
    std::string Source;
  };

  fs::path base_;
  fs::path archive_;
  int64_t archiveSize_ = -1;  // -1: no regular file there
  std::vector<std::string> excludes_;
  tools::TNameCodePage names_;
  std::unordered_map<std::string, TNamed> keys_;
  std::unordered_map<std::string, TNamed> storedKeys_;  // stored names with a-z folded
  std::unordered_map<std::string, TNamed> caseKeys_;    // names with every letter folded
  bool warned_ = false;
  std::vector<TInput> inputs_;
  std::vector<TFailure> problems_;
};

// The bytes a member packed into memory may take: a body longer than the
// file is stored instead.
size_t BufferedSize(const TInput& in) { return static_cast<size_t>(in.Size) + TMemberHeader::kSize + in.Name.size(); }

// A buffer for a member, reserved whole so that growing never holds more
// than its cost.
std::unique_ptr<TMemoryStream> MemberBuffer(size_t bytes) {
  auto memory = std::make_unique<TMemoryStream>();
  memory->Data().reserve(bytes);
  return memory;
}

// Packs the file of IN as a member into DESTINATION. The member holds
// exactly the bytes read, and they must be the size recorded when the walk
// found the file: a file that shrank (AppendMember raises), grew or reports
// a size other than its content (as files under /proc and /sys do) fails.
// A solid archive's members go through its one stream, in order.
struct TSolidTurn {
  TSolidHostStream* Stream = nullptr;
  bool Last = false;
};

TMemberHeader PackFile(const TOptions& options, const TInput& in, uint32_t stamp, uint8_t method, int32_t key,
                       TStream& destination, TShowProgressEvent onProgress = {}, TSolidTurn solid = {}) {
  const auto changed = [&] { return ESourceChanged("file changed while it was read", in.Source); };
  sys::PauseForTests("file " + in.Source);
  // Anything but the file the walk found there (a pipe, another file or
  // one reached through a directory swapped for a link) has changed.
  const std::unique_ptr<TFileStream> opened = sys::OpenFoundFileForReading(in.Source, in.Found);
  if (!opened) throw changed();
  TFileStream& file = *opened;
  // The archive bit, and the read-only bit for a file nobody may write,
  // which an installer gives the file it writes.
  const uint16_t attributes = in.Found.ReadOnly ? 0x21 : 0x20;
  TMemberSource member{in.Name, &file, static_cast<int32_t>(in.Size), stamp, attributes};
  // A small file is read whole with one read that asks for one byte more
  // than its size, which also tells whether it grew.
  std::unique_ptr<TMemoryStream> whole;
  if (in.Size < kReadWhole) {
    std::vector<uint8_t> bytes(static_cast<size_t>(in.Size) + 1);
    const auto asked = static_cast<int32_t>(bytes.size());
    int32_t n = file.ReadSome(bytes.data(), asked);
    // A short read is no end: Read asks until the end.
    if (n > 0 && n < in.Size) n += file.Read(bytes.data() + n, asked - n);
    if (n != in.Size) throw changed();
    bytes.pop_back();
    whole = std::make_unique<TMemoryStream>(std::move(bytes));
    member.Data = whole.get();
  }
  TCodecSettings settings;
  settings.Key = key;
  settings.OnShowProgress = std::move(onProgress);
  settings.YieldTimeSlice = nullptr;  // nothing else runs in this program
  // Each thread keeps its codec tables from one member to the next.
  thread_local TCodecWorkspace workspace;
  settings.Workspace = &workspace;
  const TMemberHeader header = solid.Stream != nullptr ? solid.Stream->Append(destination, member, solid.Last, settings)
                               : method == kMethodCustom ? AppendHostMethodMember(destination, member, options, settings)
                                                         : AppendMember(destination, member, method, settings);
  uint8_t more;
  if (!whole && file.Read(&more, 1) != 0) throw changed();
  return header;
}

// Packs members into memory while the walk is still finding files. The
// archive cannot be written before the walk ends (its header holds the total
// size, and the empty members go first), but its members can be packed
// meanwhile. The non-empty files are taken in walk order as long as they fit
// the budget together; the first that does not ends the packing ahead. When
// the walk ends, what has not started is left to the ordered run, which then
// writes as it packs; what was packed is the first non-empty members, which
// the ordered run takes as they are and counts in its budget as it comes to
// them.
class TPackAhead {
 public:
  struct TPacked {
    std::unique_ptr<TMemoryStream> Bytes;
    TMemberHeader Header;
    std::exception_ptr Error;  // raised at the member's turn in the ordered run
  };
  using TPack = std::function<TMemberHeader(const TInput&, TStream&)>;

  TPackAhead(unsigned threads, int64_t budget, TPack pack) : pack_(std::move(pack)), ahead_(threads, budget) {}
  TPackAhead(const TPackAhead&) = delete;
  TPackAhead& operator=(const TPackAhead&) = delete;

  // The walk found IN, a non-empty file.
  void Offer(const TInput& in) {
    // Elements of a deque stay where they are as it grows.
    TPacked* result = &packed_.emplace_back();
    const bool taken = ahead_.Offer(static_cast<int64_t>(BufferedSize(in)), in.Size, [this, in, result] {
      try {
        result->Bytes = MemberBuffer(BufferedSize(in));
        result->Header = pack_(in, *result->Bytes);
      } catch (...) {
        result->Error = std::current_exception();
      }
    });
    if (!taken) packed_.pop_back();
  }

  // Ends the packing ahead: drops the files not started and waits for those
  // under way. The k-th entry is then the k-th non-empty file's member, for
  // as many as were packed before the first that was not.
  std::deque<TPacked>& Finish() {
    packed_.resize(ahead_.Finish());
    return packed_;
  }

 private:
  std::deque<TPacked> packed_;
  const TPack pack_;
  tools::TWorkAhead ahead_;  // last: its workers end before what they fill goes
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
  // "-" writes the archive to standard output, once it is complete; the
  // member lines go to stderr then.
  const bool toStdout = options.Operands[0] == "-";
  const std::string archive = toStdout ? "standard output" : options.Operands[0];
  if (toStdout && tools::StdoutIsTerminal()) {
    ReportFailure(archive, "is a terminal; refusing to write an archive there (redirect it or name an ARCHIVE)");
    return 1;
  }
  const uint8_t method = options.Method.value_or(kMethodLh5);
  const int32_t key = options.Key.value_or(0);
  const bool host = !options.HostMethod.empty();
  if (options.Level && !host) throw EUsage("--level goes with -m lzma or -m zstd");
  if (options.Solid && !host) throw EUsage("--solid goes with -m lzma or -m zstd");
  if (host && key != 0) {
    throw EUsage("-k cannot lock members of -m " + options.HostMethod + " (their bodies are not scrambled)");
  }
  if (host && options.Level) {
    const int low = options.HostMethod == "lzma" ? 0 : 1;
    const int high = options.HostMethod == "lzma" ? 9 : 19;
    if (*options.Level < low || *options.Level > high) {
      throw EUsage("invalid level " + std::to_string(*options.Level) + " for -m " + options.HostMethod + " (" +
                   std::to_string(low) + " to " + std::to_string(high) + ")");
    }
  }

  TCollector collector(options.Directory.empty() ? fs::path(".") : sys::SystemPath(options.Directory),
                       toStdout ? fs::path() : sys::SystemPath(archive), options.Excludes, NameCodePage(options));
  if (!options.Directory.empty()) {
    std::error_code ec;
    const fs::file_status status = fs::status(sys::SystemPath(options.Directory), ec);
    if (!fs::exists(status)) throw tools::EToolFileError("No such file or directory", options.Directory);
    if (!fs::is_directory(status)) throw tools::EToolFileError("not a directory", options.Directory);
  }
  // Reproducible builds: SOURCE_DATE_EPOCH clamps the stamps, --mtime sets
  // them; either way they are taken in UTC, whatever the machine's zone.
  std::optional<int64_t> clamp;
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    clamp = tools::ParseUnixTime(std::string("@") + epoch);
    if (!clamp) throw EUsage(std::string("SOURCE_DATE_EPOCH is \"") + epoch + "\", not a number of seconds");
  }
  const auto stampOf = [&](const TInput& in) {
    if (options.Mtime) return tools::DosTimeUtc(*options.Mtime);
    if (!clamp) return LocalDosTime(in.Time);
    return tools::DosTimeUtc(std::min(in.Time, *clamp));
  };

  TOrderedJobs jobs;
  // A solid archive is one stream, packed in order by one thread: the same
  // bytes for any -j.
  jobs.Jobs = options.Solid ? 1 : options.Jobs.value_or(tools::DefaultJobCount());
  // One thread writes each member straight into the archive and shows the
  // progress inside it. Several pack members into buffers of their own,
  // which are appended in the archive's order: in memory while they fit the
  // budget, in a temporary file otherwise. They start while the walk goes on.
  const bool serial = jobs.Jobs <= 1;
  std::optional<TPackAhead> packAhead;
  if (!serial) {
    packAhead.emplace(jobs.Jobs, jobs.Budget, [&](const TInput& in, TStream& destination) {
      return PackFile(options, in, stampOf(in), method, key, destination);
    });
    collector.OnFound = [&](const TInput& in) { packAhead->Offer(in); };
  }
  for (size_t i = 1; i < options.Operands.size(); ++i) collector.Add(options.Operands[i]);
  collector.CheckFolders();
  if (!collector.Problems().empty()) {
    for (const auto& problem : collector.Problems()) Report(problem);
    ReportFailure(archive, "not written: " + std::to_string(collector.Problems().size()) +
                               (collector.Problems().size() == 1 ? " file" : " files") + " cannot be archived");
    return 1;
  }
  std::vector<TInput>& inputs = collector.Inputs();

  // The reader stops once the members passed add up to TotalSize, so empty
  // members must come before the last non-empty one: all of them go first.
  const size_t empties = static_cast<size_t>(
      std::stable_partition(inputs.begin(), inputs.end(), [](const TInput& in) { return in.Size == 0; }) -
      inputs.begin());
  int64_t total = 0;
  for (const auto& in : inputs) total += in.Size;
  if (inputs.empty()) throw tools::EToolFileError("nothing to archive (empty directories are not stored)", archive);
  if (total == 0) {
    throw tools::EToolFileError("only empty files: an archive whose members are all empty cannot be read back",
                                archive);
  }
  if (total > kMaxSize) {
    throw tools::EToolFileError("the files add up to " + std::to_string(total) +
                                    " bytes; an archive holds at most 2147483647 bytes (2 GiB - 1) in total",
                                archive);
  }
  // The members packed ahead: the first non-empty ones, in order.
  std::deque<TPackAhead::TPacked> none;
  std::deque<TPackAhead::TPacked>& ahead = packAhead ? packAhead->Finish() : none;

  // A file takes its name only when complete; standard output, a pipe, a
  // device or a link get the archive from a temporary file once it is
  // complete: one thread writing straight into the archive seeks back to
  // each member's header, which they cannot.
  tools::TNamedOutput named(archive, toStdout);
  TStdioStream& output = named.Stream();
  output.SetBufferSize(kOutputBuffer);
  std::FILE* lines = toStdout ? stderr : stdout;
  TQXInstCompress component;
  component.Key = key;
  TArchiveHeader header;
  component.MakeArchiveHeader(header, host ? HostArchiveID(options) : kMethodIds[method], caMulti,
                              static_cast<int32_t>(total));
  WriteArchiveHeader(output, header);

  const std::unique_ptr<TSolidHostStream> solid = options.Solid ? StartSolidHostStream(options, total) : nullptr;
  TProgress progress(!options.Quiet && tools::StderrIsTerminal(), total);
  const auto buffered = [&](size_t i) { return BufferedSize(inputs[i]); };
  const auto inMemory = [&](size_t i) { return static_cast<int64_t>(buffered(i)) <= jobs.Budget; };
  std::vector<std::unique_ptr<TStream>> packed(inputs.size());
  std::vector<TMemberHeader> written(inputs.size());
  jobs.Cost = [&](size_t i) { return inMemory(i) ? static_cast<int64_t>(buffered(i)) : 0; };
  jobs.Work = [&](size_t i) { return static_cast<int64_t>(inputs[i].Size); };
  jobs.Produce = [&](size_t i) {
    const TInput& in = inputs[i];
    if (i >= empties && i - empties < ahead.size()) {
      TPackAhead::TPacked& early = ahead[i - empties];
      if (early.Error) std::rethrow_exception(early.Error);
      packed[i] = std::move(early.Bytes);
      written[i] = early.Header;
      return;
    }
    if (serial) {
      progress.BeginMember(in.Shown, in.Size);
      written[i] = PackFile(options, in, stampOf(in), method, key, output, progress.Handler(),
                            TSolidTurn{solid.get(), i + 1 == inputs.size()});
      return;
    }
    if (inMemory(i)) {
      packed[i] = MemberBuffer(buffered(i));
    } else {
      packed[i] = tools::OpenTemporaryFile();
    }
    written[i] = PackFile(options, in, stampOf(in), method, key, *packed[i]);
  };
  jobs.Consume = [&](size_t i) {
    const TInput& in = inputs[i];
    if (!serial) {
      progress.BeginMember(in.Shown, in.Size);
      output.CopyFrom(*packed[i], 0);
      packed[i].reset();
    }
    progress.EndMember();
    if (!options.Quiet) {
      progress.Clear();
      const bool fellBack = written[i].Method != method && in.Size > 0;
      std::fprintf(lines, "  %s  ratio %s  %s%s\n", host ? options.HostMethod.c_str() : kMethodIds[written[i].Method],
                   Ratio(written[i].CompressedSize, in.Size).c_str(), tools::DisplayName(in.Shown).c_str(),
                   fellBack ? "  (stored: does not compress)" : "");
    }
  };
  jobs.Run(inputs.size());
  progress.Clear();
  named.Commit();
  return 0;
}

}  // namespace qx::qxarc
