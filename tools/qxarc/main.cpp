// qxarc: makes, inspects and unpacks archives, and turns them into setups.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "archive/archive_format.h"
#include "common/display_name.h"
#include "common/file_io.h"
#include "common/ordered_jobs.h"
#include "qxarc/pe_resources.h"
#include "qxarc/qxarc.h"

#ifndef QX_VERSION
#define QX_VERSION "unknown"
#endif

namespace qx::qxarc {

namespace {

constexpr const char* kHelp =
    "Usage:\n"
    "  qxarc create  [-m LH5|LZH|NON] [-k KEY] [-C DIR] [-j N] [-q] [--mtime TIME]\n"
    "                [--exclude PATTERN]... ARCHIVE|- PATH...\n"
    "  qxarc list    ARCHIVE|SETUP\n"
    "  qxarc test    [-k KEY] [-j N] [-q] ARCHIVE|SETUP\n"
    "  qxarc extract [-k KEY] [-C DIR] [-f|-n] [-j N] [-q] [--archive N] ARCHIVE|SETUP [MEMBER...]\n"
    "  qxarc setup   [--stub FILE] [--icon FILE.ico] [--version-info KEY=VALUE]...\n"
    "                [--version-lang HEX] [--execution-level LEVEL] -o OUTPUT ARCHIVE [ARCHIVE...]\n"
    "  qxarc encode  -m LH5|LZH [-k KEY] [INPUT [OUTPUT]]\n"
    "  qxarc decode  -m LH5|LZH|RLE -s SIZE [-k KEY] [INPUT [OUTPUT]]\n"
    "  qxarc --help | --version\n"
    "\n"
    "Commands:\n"
    "  create   Pack files and directories (walked recursively, in sorted order)\n"
    "           into ARCHIVE. Each PATH is taken relative to DIR and becomes a\n"
    "           member name with \"\\\" as separator. Members that do not compress\n"
    "           are stored (NON). Empty directories are not stored. \"-\" as\n"
    "           ARCHIVE writes it to standard output (never a terminal) once\n"
    "           it is complete; the member lines go to stderr then.\n"
    "  list     Show every member: method, sizes, ratio, checksum, lock, date.\n"
    "  test     Expand every member and verify its checksum (and key).\n"
    "  extract  Unpack all members, or the named ones, into DIR.\n"
    "  list, test and extract also read a setup program: every archive of its\n"
    "  payload is listed and tested under a line naming its number, offset\n"
    "  and size; extract takes the first unless --archive N names another.\n"
    "  \"-\" as their ARCHIVE reads it from standard input.\n"
    "  setup    Append ARCHIVEs to the Setup launcher and patch its payload\n"
    "           slot. The first ARCHIVE must hold \"Installer\\QXInstall.exe\".\n"
    "  encode   Compress raw bytes into a member body (no headers).\n"
    "  decode   Expand a raw member body of SIZE expanded bytes.\n"
    "\n"
    "Options:\n"
    "  -m, --method ID    compression method (default LH5)\n"
    "  -k, --key KEY      lock key: a non-zero signed 32-bit number, decimal or\n"
    "                     0x hexadecimal. The key is an obfuscation, not\n"
    "                     encryption: anyone can undo it, and stored (NON)\n"
    "                     members stay readable as they are.\n"
    "  -C, --directory DIR  read PATHs from / extract into DIR (default: .)\n"
    "  -f, --force        overwrite existing files when extracting\n"
    "  -n, --skip-existing  keep existing files (silently) and extract the rest\n"
    "      --archive N    the archive of a setup to extract (default: 1)\n"
    "  -q, --quiet        no progress bar and no per-member lines\n"
    "      --exclude PATTERN  leave out files whose path below DIR (or its part\n"
    "                     behind a \"/\") matches the shell pattern; repeatable\n"
    "      --mtime TIME   give every member this time stamp: @SECONDS or\n"
    "                     YYYY-MM-DD[THH:MM[:SS]], in UTC\n"
    "  -j, --jobs N       members handled at once by create, test and extract\n"
    "                     (default: one per core; the output is the same)\n"
    "  -o, --output FILE  the setup program to write\n"
    "      --stub FILE    launcher to use instead of the Setup built with qxarc\n"
    "  -s, --size SIZE    expanded size of the body to decode\n"
    "  The resources of a Windows setup (the launcher's other resources stay):\n"
    "      --icon FILE.ico  the setup's icon, with every image of the file\n"
    "      --version-info KEY=VALUE  a string of the version information, in\n"
    "                     UTF-8; repeatable. The usual keys: FileVersion,\n"
    "                     ProductVersion, ProductName, CompanyName,\n"
    "                     FileDescription, LegalCopyright, OriginalFilename,\n"
    "                     InternalName, Comments; others are allowed.\n"
    "                     FileVersion and ProductVersion are one to four\n"
    "                     numbers of at most 65535 (1.2 is 1.2.0.0).\n"
    "      --version-lang HEX  the version information's language (default\n"
    "                     0409); the code page is always 1200 (Unicode)\n"
    "      --execution-level asInvoker|highestAvailable|requireAdministrator\n"
    "                     the level the setup's manifest requests (default:\n"
    "                     the launcher's, asInvoker)\n"
    "  -h, --help         show this help\n"
    "      --version      show the version\n"
    "\n"
    "Short options combine as with getopt (-qf, -CDIR, -C DIR, -mLH5); long\n"
    "options take their value as the next word or after \"=\" (--directory=DIR).\n"
    "decode writes exactly SIZE bytes. create clamps time stamps to\n"
    "SOURCE_DATE_EPOCH when it is set; with it or --mtime, stamps are in UTC.\n"
    "INPUT and OUTPUT of encode and decode default to standard input and\n"
    "output; \"-\" names them too. Exit status: 0 success, 1 failure, 2 usage error.\n"
    "Failures are reported on stderr as \"qxarc: FILE: reason\", and a member's as\n"
    "\"qxarc: ARCHIVE: MEMBER: reason\".\n";

struct TOptionRule {
  char Short;  // '\0' for long options alone
  const char* Long;
  bool TakesValue;
  char Key = '\0';  // the name AllowedOptions uses for a long option alone
};

constexpr TOptionRule kOptionRules[] = {
    {'m', "method", true}, {'k', "key", true},    {'C', "directory", true}, {'q', "quiet", false},
    {'f', "force", false}, {'o', "output", true}, {'\0', "stub", true, 'S'}, {'s', "size", true},
    {'j', "jobs", true},   {'\0', "archive", true, 'A'}, {'n', "skip-existing", false},
    {'\0', "mtime", true, 'T'}, {'\0', "exclude", true, 'X'},
    // The setup's resources.
    {'\0', "icon", true, 'I'}, {'\0', "version-info", true, 'V'}, {'\0', "version-lang", true, 'L'},
    {'\0', "execution-level", true, 'E'},
};

// The options each command accepts.
const char* AllowedOptions(const std::string& command) {
  if (command == "create") return "mkCqjTX";
  if (command == "list") return "";
  if (command == "test") return "kqj";
  if (command == "extract") return "kCfnqjA";
  if (command == "setup") return "oSIVLE";
  if (command == "encode") return "mk";
  if (command == "decode") return "mks";
  return nullptr;
}

uint8_t ParseMethod(const std::string& command, const std::string& text) {
  std::string id;
  for (char c : text) id += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (id == "LH5") return kMethodLh5;
  if (id == "LZH") return kMethodLzh;
  if (id == "NON" && command == "create") return kMethodStored;
  if (id == "RLE" && command == "decode") return kMethodRle;
  const char* choices = command == "create" ? "LH5, LZH or NON" : command == "decode" ? "LH5, LZH or RLE" : "LH5 or LZH";
  throw EUsage("unknown method \"" + text + "\" for " + command + " (use " + choices + ")");
}

int32_t ParseKey(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  int64_t value;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const unsigned long long bits = std::strtoull(begin + 2, &end, 16);
    if (errno != 0 || *end != '\0' || begin[2] == '-' || begin[2] == '+' || bits > 0xFFFFFFFFull) {
      throw EUsage("invalid key \"" + text + "\" (0x followed by at most 8 hexadecimal digits)");
    }
    // Hexadecimal gives the key's 32 bits as they are.
    value = static_cast<int32_t>(static_cast<uint32_t>(bits));
  } else {
    const long long number = std::strtoll(begin, &end, 10);
    if (errno != 0 || end == begin || *end != '\0' || number < INT32_MIN || number > INT32_MAX) {
      throw EUsage("invalid key \"" + text + "\" (a signed 32-bit number, decimal or 0x hexadecimal)");
    }
    value = number;
  }
  if (value == 0) throw EUsage("the key must not be 0: a locked member needs a non-zero key");
  return static_cast<int32_t>(value);
}

// A whole decimal number from low to high, nothing else in the text.
std::optional<long long> ParseWholeNumber(const std::string& text, long long low, long long high) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long number = std::strtoll(begin, &end, 10);
  if (errno != 0 || end == begin || *end != '\0' || number < low || number > high) return std::nullopt;
  return number;
}

int32_t ParseSize(const std::string& text) {
  const auto number = ParseWholeNumber(text, 0, INT32_MAX);
  if (!number) throw EUsage("invalid size \"" + text + "\" (0 to 2147483647)");
  return static_cast<int32_t>(*number);
}

unsigned ParseJobs(const std::string& text) {
  const auto number = ParseWholeNumber(text, 1, tools::kMaxJobs);
  if (!number) {
    throw EUsage("invalid number of jobs \"" + text + "\" (1 to " + std::to_string(tools::kMaxJobs) + ")");
  }
  return static_cast<unsigned>(*number);
}

int ParseArchiveNumber(const std::string& text) {
  const auto number = ParseWholeNumber(text, 1, INT32_MAX);
  if (!number) throw EUsage("invalid archive number \"" + text + "\" (1 for the first archive of a setup)");
  return static_cast<int>(*number);
}

// --version-info KEY=VALUE; a key given again replaces its value.
void AddVersionString(TOptions& options, const std::string& text) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) {
    throw EUsage("invalid version information \"" + text + "\" (KEY=VALUE, as ProductName=Example)");
  }
  const std::string key = text.substr(0, eq);
  const std::string value = text.substr(eq + 1);
  if (key == "FileVersion" || key == "ProductVersion") {
    try {
      ParseVersionNumber(value);
    } catch (const Exception& error) {
      throw EUsage(key + ": " + error.what());
    }
  }
  for (auto& entry : options.VersionInfo) {
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  }
  options.VersionInfo.emplace_back(key, value);
}

uint16_t ParseLanguage(const std::string& text) {
  const bool hex = !text.empty() && text.size() <= 4 &&
                   text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!hex) throw EUsage("invalid language \"" + text + "\" (one to four hexadecimal digits, as 0409)");
  return static_cast<uint16_t>(std::strtoul(text.c_str(), nullptr, 16));
}

void SetOption(TOptions& options, char name, const std::string& value) {
  switch (name) {
    case 'm': options.Method = ParseMethod(options.Command, value); break;
    case 'k': options.Key = ParseKey(value); break;
    case 'C': options.Directory = value; break;
    case 'q': options.Quiet = true; break;
    case 'f': options.Force = true; break;
    case 'o': options.Output = value; break;
    case 'S': options.Stub = value; break;
    case 's': options.Size = ParseSize(value); break;
    case 'j': options.Jobs = ParseJobs(value); break;
    case 'A': options.Archive = ParseArchiveNumber(value); break;
    case 'n': options.SkipExisting = true; break;
    case 'X': options.Excludes.push_back(value); break;
    case 'I': options.Icon = value; break;
    case 'V': AddVersionString(options, value); break;
    case 'L': options.VersionLanguage = ParseLanguage(value); break;
    case 'E':
      if (!IsExecutionLevel(value)) {
        throw EUsage("invalid execution level \"" + value + "\" (asInvoker, highestAvailable or requireAdministrator)");
      }
      options.ExecutionLevel = value;
      break;
    case 'T':
      options.Mtime = tools::ParseUnixTime(value);
      if (!options.Mtime) throw EUsage("invalid time \"" + value + "\" (@SECONDS or YYYY-MM-DD[THH:MM[:SS]], in UTC)");
      break;
    default: break;
  }
}

void CheckAllowed(const std::string& command, const char* allowed, char key, const std::string& option) {
  if (std::strchr(allowed, key) == nullptr) throw EUsage("option \"" + option + "\" does not apply to " + command);
}

TOptions ParseArguments(int argc, char** argv) {
  TOptions options;
  options.Command = argv[1];
  const char* allowed = AllowedOptions(options.Command);
  if (allowed == nullptr) throw EUsage("unknown command \"" + options.Command + "\"");
  bool optionsEnded = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      options.Operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg[1] == '-') {
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const TOptionRule* rule = nullptr;
      for (const auto& s : kOptionRules) {
        if (name == s.Long) rule = &s;
      }
      if (rule == nullptr) throw EUsage("unknown option \"" + arg + "\"");
      const char key = rule->Short != '\0' ? rule->Short : rule->Key;
      CheckAllowed(options.Command, allowed, key, arg);
      std::string value;
      if (eq != std::string::npos) {
        if (!rule->TakesValue) throw EUsage("option \"" + arg + "\" takes no value");
        value = arg.substr(eq + 1);
      } else if (rule->TakesValue) {
        if (i + 1 >= argc) throw EUsage("option \"" + arg + "\" needs a value");
        value = argv[++i];
      }
      SetOption(options, key, value);
      continue;
    }
    // Short options combine as getopt has them: "-qf" is "-q -f", and an
    // option with a value takes the rest of the word ("-CDIR") or else the
    // next word ("-C DIR").
    for (size_t at = 1; at < arg.size(); ++at) {
      const std::string option = std::string("-") + arg[at];
      const TOptionRule* rule = nullptr;
      for (const auto& s : kOptionRules) {
        if (s.Short != '\0' && arg[at] == s.Short) rule = &s;
      }
      if (rule == nullptr) throw EUsage("unknown option \"" + option + "\"" + (at > 1 ? " in \"" + arg + "\"" : ""));
      CheckAllowed(options.Command, allowed, rule->Short, option);
      if (!rule->TakesValue) {
        SetOption(options, rule->Short, {});
        continue;
      }
      std::string value;
      if (at + 1 < arg.size()) {
        value = arg.substr(at + 1);
      } else {
        if (i + 1 >= argc) throw EUsage("option \"" + option + "\" needs a value");
        value = argv[++i];
      }
      SetOption(options, rule->Short, value);
      break;
    }
  }
  if (options.Force && options.SkipExisting) throw EUsage("-f and -n exclude each other");
  return options;
}

// A command line that cannot be run: the reason and where to read more.
void ReportUsageError(const std::string& reason) {
  std::fprintf(stderr, "qxarc: %s\nTry 'qxarc --help' for more information.\n", tools::DisplayName(reason).c_str());
}

// The file a failure concerns when nothing more precise names one: what the
// command writes or reads first.
std::string MainFile(const TOptions& options) {
  const std::string& c = options.Command;
  if (c == "setup") return options.Output;
  const std::string first = options.Operands.empty() ? "-" : options.Operands[0];
  if (first != "-") return first;
  return c == "create" ? "standard output" : "standard input";
}

int Dispatch(const TOptions& options) {
  const std::string& c = options.Command;
  if (c == "create") return RunCreate(options);
  if (c == "list") return RunList(options);
  if (c == "test") return RunTest(options);
  if (c == "extract") return RunExtract(options);
  if (c == "setup") return RunSetup(options);
  if (c == "encode") return RunEncode(options);
  return RunDecode(options);
}

}  // namespace

namespace {

// The message without the file name it holds, which the FILE slot shows:
// "Cannot open file "x". No such file or directory" gives "cannot open: No
// such file or directory", "x: reason" gives "reason".
std::string WithoutName(const std::string& message, const std::string& name) {
  if (name.empty()) return message;
  if (message.rfind(name + ": ", 0) == 0) return message.substr(name.size() + 2);
  const std::string quoted = "\"" + name + "\"";
  const size_t at = message.find(quoted);
  if (at == std::string::npos) return message;
  std::string before = message.substr(0, at);
  std::string after = message.substr(at + quoted.size());
  while (!before.empty() && before.back() == ' ') before.pop_back();
  for (const char* filler : {" file", " in"}) {
    const std::string word = filler;
    if (before.size() > word.size() && before.compare(before.size() - word.size(), word.size(), word) == 0) {
      before.resize(before.size() - word.size());
    }
  }
  while (!after.empty() && (after.front() == '.' || after.front() == ':' || after.front() == ' ')) after.erase(0, 1);
  // A sentence's capital goes where the reason continues a file name.
  if (before.size() > 1 && before[0] >= 'A' && before[0] <= 'Z' && before[1] >= 'a' && before[1] <= 'z') {
    before[0] = static_cast<char>(before[0] - 'A' + 'a');
  }
  if (before.empty()) return after;
  if (after.empty()) return before;
  return before + ": " + after;
}

}  // namespace

TFailure FailureOf(const std::string& file, const std::exception& error, const std::string& fileStream) {
  TFailure failure{file, {}, error.what()};
  if (const auto* stream = dynamic_cast<const EStreamError*>(&error); stream != nullptr && !stream->FileName().empty()) {
    const std::string& named = stream->FileName();
    const bool own = named == file || (!fileStream.empty() && named == fileStream);
    if (!own) failure.File = named;
    failure.Reason = WithoutName(failure.Reason, named);
  } else {
    failure.Reason = WithoutName(failure.Reason, file);
  }
  if (failure.Reason.empty()) failure.Reason = "failed";
  return failure;
}

TFailure MemberFailureOf(const std::string& archive, const std::string& member, const std::exception& error,
                         const std::string& archiveStream) {
  TFailure failure = FailureOf(archive, error, archiveStream);
  if (failure.File == archive) failure.Member = member;
  return failure;
}

void Report(const TFailure& failure) {
  std::string line = failure.File.empty() ? std::string() : failure.File + ": ";
  if (!failure.Member.empty()) line += failure.Member + ": ";
  line += failure.Reason;
  std::fflush(stdout);
  std::fprintf(stderr, "qxarc: %s\n", tools::DisplayName(line).c_str());
}

void ReportFailure(const std::string& file, const std::string& reason) { Report({file, {}, reason}); }

void ReportFailure(const std::string& file, const std::exception& error, const std::string& fileStream) {
  Report(FailureOf(file, error, fileStream));
}

}  // namespace qx::qxarc

int main(int argc, char** argv) {
  using namespace qx::qxarc;
  if (argc < 2) {
    ReportUsageError("no command given");
    return 2;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("qxarc %s\n", QX_VERSION);
    return 0;
  }
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  // An interrupted run leaves no temporary file behind.
  qx::tools::RemoveTemporaryFilesOnSignals();
  std::string file;
  try {
    const TOptions options = ParseArguments(argc, argv);
    file = MainFile(options);
    const int code = Dispatch(options);
    if (std::fflush(stdout) != 0) {
      ReportFailure("standard output", std::string("write failed: ") + std::strerror(errno));
      return 1;
    }
    return code;
  } catch (const EUsage& error) {
    ReportUsageError(error.what());
    return 2;
  } catch (const std::exception& error) {
    ReportFailure(file, error);
    return 1;
  }
}
