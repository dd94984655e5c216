// qxarc: makes, inspects and unpacks archives, and turns them into setups.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "common/display_name.h"
#include "common/tool_files.h"
#include "common/ordered_jobs.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "qxarc/pe_resources.h"
#include "qxarc/qxarc.h"

#ifndef QX_VERSION
// Builds that do not define QX_VERSION report "unknown" for --version.
#define QX_VERSION "unknown"
#endif

namespace qx::qxarc {

namespace {

// What the commands take, as tables the parser and the help both read:
// adding an option is one entry in kOptions (and a case in SetOption).

struct TCommandInfo {
  const char* Name;
  const char* Operands;  // the synopsis after the options
  const char* Summary;   // one line for the overview
  const char* Details;   // the help's text below the usage line
};

// The order of this table is the order of the overview's command list. Lookups go by Name, so each
// Name must be unique.
constexpr TCommandInfo kCommands[] = {
    {"create", "ARCHIVE|- PATH...", "pack files and directories into an archive",
     "Packs each PATH (directories walked recursively, in sorted order) into\n"
     "ARCHIVE. Each PATH is read inside DIR and becomes a member name with \"\\\"\n"
     "as separator. Members that do not compress are stored (NON). Empty\n"
     "directories are not stored. \"-\" as ARCHIVE writes it to standard output\n"
     "(never a terminal) once it is complete; the member lines go to stderr\n"
     "then. Time stamps are clamped to SOURCE_DATE_EPOCH when it is set; with\n"
     "it or --mtime they are taken in UTC.\n"},
    {"list", "ARCHIVE|SETUP", "show the members of an archive or a setup",
     "Shows every member: method, sizes, ratio, checksum, lock, date and name.\n"
     "Each archive of a setup's payload is listed under a line giving its\n"
     "number, where its bytes begin in the file and its size. \"-\" reads\n"
     "standard input.\n"},
    {"test", "ARCHIVE|SETUP", "expand every member and verify it",
     "Expands every member to nowhere and verifies its size, checksum and key.\n"
     "Each archive of a setup's payload is tested in turn. \"-\" reads standard\n"
     "input.\n"},
    {"extract", "ARCHIVE|SETUP [MEMBER...]", "unpack all members, or the named ones",
     "Unpacks all members, or those named (letters compared without case, \"/\"\n"
     "for \"\\\"), into DIR. Names that would leave DIR are refused. Of a setup\n"
     "the first archive is taken unless --archive names another. \"-\" reads\n"
     "standard input.\n"},
    {"setup", "ARCHIVE... | --from DIR --name NAME --version X.Y", "turn archives, or a folder, into a setup program",
     "Writes OUTPUT as the Setup launcher followed by one payload block per\n"
     "ARCHIVE, its slot patched with the first block's offset, and says what\n"
     "it made. The first ARCHIVE must hold \"Installer\\QXInstall.exe\" and must\n"
     "not be locked. Sign the setup afterwards, never the launcher before.\n"
     "\n"
     "With --from DIR it makes both archives itself: archive 1 holds the stock\n"
     "installer (QXInstall.exe beside the launcher, or --installer FILE), its\n"
     "settings and the licence; archive 2 holds the tree of DIR, made as create\n"
     "makes archives (member names in UTF-8 unless --codepage says otherwise),\n"
     "its empty folders listed in the settings. The version information is\n"
     "filled from --name, --version and --publisher, and the icon taken from\n"
     "the --shortcut or --run program, unless --version-info or --icon give\n"
     "them.\n"},
    {"encode", "[INPUT [OUTPUT]]", "compress raw bytes into a member body",
     "Compresses INPUT into a member body without any header. INPUT and\n"
     "OUTPUT default to standard input and output; \"-\" names them too.\n"},
    {"decode", "[INPUT [OUTPUT]]", "expand a raw member body",
     "Expands a member body without any header into exactly SIZE bytes. INPUT\n"
     "and OUTPUT default to standard input and output; \"-\" names them too.\n"},
    {"help", "[COMMAND]", "show the usage of a command", "Shows the usage and the options of COMMAND.\n"},
};

// Several entries may share a Short or Long name when they apply to different commands. LookUp
// then returns the first entry whose Commands list includes the current command.
struct TOptionInfo {
  char Short;            // '\0' for a long option alone
  const char* Long;
  const char* Value;     // the value's name, nullptr for a flag
  char Key;              // what SetOption is told; Short unless that is '\0'
  const char* Commands;  // the commands that take it, separated by spaces
  const char* Help;      // wrapped by the help
};

// An option may have an entry per group of commands where it means
// something else; the parser takes the entry of the command given.
constexpr TOptionInfo kOptions[] = {
    {'m', "method", "ID", 'm', "create",
     "LH5 (default), LZH, or NON to store every member; lzma (LZMA2, the smallest) or zstd (expands fastest) where this qxarc has the host codecs: every member of such an archive is of the custom method, which only readers with the same codecs expand"},
    {'\0', "level", "N", 'Y', "create", "the level of -m lzma (0 to 9, default 9) or -m zstd (1 to 19, default 19)"},
    {'\0', "solid", nullptr, 'D', "create",
     "with -m lzma or zstd: one stream through all members, each using the bytes of those before it (smaller, packed by one thread; readers expand the members in order)"},
    {'m', "method", "ID", 'm', "encode", "LH5 or LZH"},
    {'m', "method", "ID", 'm', "decode",
     "LH5, LZH or RLE; lzma or zstd (a member body of a non-solid archive of those methods) where this qxarc has the host codecs"},
    {'k', "key", "KEY", 'k', "create encode",
     "lock with KEY, a non-zero signed 32-bit number, decimal or 0x hexadecimal; an obfuscation, not encryption: anyone can undo it, and stored (NON) members stay readable as they are"},
    {'k', "key", "KEY", 'k', "test extract decode", "the key of locked members"},
    {'C', "directory", "DIR", 'C', "create", "read the PATHs inside DIR (default: .)"},
    {'C', "directory", "DIR", 'C', "extract", "extract into DIR, made when missing (default: .)"},
    {'f', "force", nullptr, 'f', "extract", "overwrite existing files (a link there is replaced, not followed)"},
    {'n', "skip-existing", nullptr, 'n', "extract", "keep existing files without a word, extract the rest"},
    {'\0', "archive", "N", 'A', "extract", "the archive of a setup to extract (default: 1)"},
    {'\0', "exclude", "PATTERN", 'X', "create setup",
     "leave out files whose path below DIR, or its part behind a \"/\", matches the shell pattern; repeatable"},
    {'\0', "mtime", "TIME", 'T', "create", "stamp every member with TIME: @SECONDS or YYYY-MM-DD[THH:MM[:SS]], UTC"},
    {'j', "jobs", "N", 'j', "create test extract setup",
     "members handled at once, 1 to 64 (default: one per core); the result does not depend on it"},
    {'q', "quiet", nullptr, 'q', "create test extract", "no progress bar and no per-member lines"},
    {'q', "quiet", nullptr, 'q', "setup", "say nothing about the setup made"},
    {'o', "output", "OUTPUT", 'o', "setup", "the setup program to write (required)"},
    {'\0', "stub", "FILE", 'S', "setup", "the launcher to use instead of the one installed with qxarc"},
    {'\0', "stub-for", "TARGET", 'W', "setup",
     "the installed launcher for TARGET: native (default), win32 or win64, from PREFIX/libexec/qxinst/ (win32/ and win64/ hold the stub component of a Windows build installed into the same prefix)"},
    {'\0', "codepage", "CP", 'P', "create list test extract setup",
     "the code page member names are stored in, that of the installer's Windows (e.g. 1252, 932; also utf-8): names are converted from and to this system's; without it they are stored and read as their bytes are (on Windows: in the ANSI code page)"},
    {'\0', "icon", "FILE.ico", 'I', "setup", "the setup's icon, with every image of the icon file (bitmaps or PNG)"},
    {'\0', "version-info", "KEY=VALUE", 'V', "setup",
     "a string of the setup's version information, in UTF-8; repeatable. The usual keys: FileVersion, ProductVersion, ProductName, CompanyName, FileDescription, LegalCopyright, OriginalFilename, InternalName, Comments; others are allowed. FileVersion and ProductVersion are one to four numbers of at most 65535 (1.2 is 1.2.0.0)"},
    {'\0', "version-lang", "HEX", 'L', "setup",
     "the version information's language (default 0409); the code page is always 1200 (Unicode)"},
    {'\0', "execution-level", "LEVEL", 'E', "setup",
     "the level the setup's manifest requests: asInvoker, highestAvailable or requireAdministrator (default: the launcher's, asInvoker)"},
    {'\0', "pass-through", nullptr, 'H', "setup",
     "the setup hands its command-line tail to the installer behind /SOURCE= and /DATA= (wide, as received) and exits with the installer's exit code; its own codes are 1619 (the installer could not be extracted), 1620 (it could not be started) and 259 (it was started without a handle to wait for)"},
    {'\0', "no-pass-through", nullptr, 'N', "setup",
     "the default: the setup passes only /SOURCE= and /DATA= and exits with 0 whatever the installer returns"},
    // BEGIN setup --from
    {'\0', "from", "DIR", 'F', "setup", "make a complete setup of the folder DIR with the stock installer (no ARCHIVE operands then; passes switches through unless --no-pass-through)"},
    {'\0', "name", "NAME", 'a', "setup", "--from: the product's name (required), shown by the installer and in the list of installed programs"},
    {'\0', "version", "X.Y[.Z[.W]]", 'v', "setup", "--from: the product's version (required), two to four numbers of at most 65535"},
    {'\0', "publisher", "TEXT", 'u', "setup", "--from: the publisher shown by the installer and in the list of installed programs"},
    {'\0', "id", "ID", 'i', "setup",
     "--from: the key of the uninstall entry, which a later version must share to upgrade (default: derived from NAME)"},
    {'\0', "license", "FILE", 'l', "setup", "--from: a plain-text licence the user must accept"},
    {'\0', "shortcut", "PATH", 'c', "setup", "--from: a file of DIR to give a Start-menu shortcut (as bin/app.exe)"},
    {'\0', "run", "PATH", 'r', "setup", "--from: a file of DIR the installer's last page offers to run"},
    {'\0', "per-machine", nullptr, 'M', "setup",
     "--from: install for all users into Program Files; sets the execution level requireAdministrator"},
    {'\0', "installer", "FILE", 'Z', "setup",
     "--from: the stock installer to use (a signed copy, say) instead of QXInstall.exe beside the launcher"},
    // END setup --from
    {'s', "size", "SIZE", 's', "decode", "the expanded size, 0 to 2147483647 (required for LH5, LZH, lzma and zstd)"},
};

// Returns the entry of the command spelled exactly as given, or nullptr.
const TCommandInfo* FindCommand(const std::string& name) {
  for (const auto& command : kCommands) {
    if (name == command.Name) return &command;
  }
  return nullptr;
}

bool TakesOption(const TOptionInfo& option, const std::string& command) {
  // Padding both sides with spaces makes only whole words match, so "set" is not found in "create
  // setup".
  const std::string list = std::string(" ") + option.Commands + " ";
  return list.find(" " + command + " ") != std::string::npos;
}

// How many single-character edits, or swaps of two neighbours, turn a
// into b.
size_t EditDistance(const std::string& a, const std::string& b) {
  // The d table holds, in d[i][j], the distance between the first i characters of a and the first
  // j of b. The first row and column count pure insertions and deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Counts a swap of two neighbours as one edit, so "lsit" is at distance 1 from "list" rather
      // than 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The one candidate nearest to what was typed, when it is near enough to
// be what was meant: the only one it begins, or the only one within a
// third of its length (at least two) edits.
std::string Nearest(const std::string& typed, const std::vector<std::string>& candidates) {
  std::vector<std::string> prefixed;
  for (const auto& c : candidates) {
    // A single candidate that starts with what was typed wins outright, as "ext" gives "extract".
    // An empty input matches no prefix.
    if (!typed.empty() && c.rfind(typed, 0) == 0) prefixed.push_back(c);
  }
  if (prefixed.size() == 1) return prefixed[0];
  // For "extrct" (6 characters) the limit is max(2, 2) = 2, and "extract" is at distance 1.
  // Candidates start one past the limit, so nothing farther can become best.
  const size_t limit = std::max<size_t>(2, typed.size() / 3);
  std::string best;
  size_t bestDistance = limit + 1;
  bool tie = false;
  for (const auto& c : candidates) {
    const size_t distance = EditDistance(typed, c);
    if (distance < bestDistance) {
      best = c, bestDistance = distance, tie = false;
    } else if (distance == bestDistance) {
      // An equal distance only marks a tie; a later strictly nearer candidate clears it again.
      tie = true;
    }
  }
  // Gives no suggestion when two candidates are equally near, so the hint never names one of
  // several plausible choices.
  return bestDistance <= limit && !tie ? best : std::string();
}

std::string DidYouMean(const std::string& nearest) {
  return nearest.empty() ? std::string() : " (did you mean '" + nearest + "'?)";
}

std::string UnknownCommand(const std::string& name) {
  std::vector<std::string> names;
  for (const auto& command : kCommands) names.push_back(command.Name);
  // The candidates include "help", so a misspelt help command still gets a suggestion.
  return "unknown command \"" + name + "\"" + DidYouMean(Nearest(name, names));
}

// An unknown long option of a command, or before any command (where only
// --help and --version stand).
std::string UnknownLongOption(const std::string& arg, const std::string& command) {
  std::vector<std::string> names = {"--help"};
  for (const auto& option : kOptions) {
    const std::string name = std::string("--") + option.Long;
    // Options with several entries, such as --method, would otherwise appear several times. The
    // names are added only for a given command, so before one only --help and --version count.
    if (!command.empty() && TakesOption(option, command) && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  }
  if (command.empty()) names.push_back("--version");
  // Only the part before "=" is compared, so "--levle=3" is measured as "--levle" against
  // "--level".
  return "unknown option \"" + arg + "\"" + DidYouMean(Nearest(arg.substr(0, arg.find('=')), names));
}

// "-m, --method ID" or "    --stub FILE".
std::string OptionLabel(const TOptionInfo& option) {
  // Options without a short name get four spaces, so their long names line up under those that
  // have one.
  std::string label = option.Short != '\0' ? std::string("-") + option.Short + ", " : "    ";
  label += std::string("--") + option.Long;
  if (option.Value != nullptr) label += std::string(" ") + option.Value;
  return label;
}

// An option's label and its help, the help wrapped into a column of its own.
std::string OptionLine(const std::string& label, const std::string& help) {
  constexpr size_t kColumn = 26;
  constexpr size_t kWidth = 79;
  std::string text = "  " + label;
  // With two leading spaces, a label of 23 characters or fewer is padded to column 26. A longer
  // one puts the help on the next line, already indented to column 26. For example, "  -m,
  // --method ID" is 17 characters and gets 9 spaces.
  text += text.size() + 1 < kColumn ? std::string(kColumn - text.size(), ' ') : "\n" + std::string(kColumn, ' ');
  size_t column = kColumn;
  size_t from = 0;
  while (from < help.size()) {
    size_t to = help.find(' ', from);
    if (to == std::string::npos) to = help.size();
    const std::string word = help.substr(from, to - from);
    // A break happens only after the first word of a line, so a word longer than the column still
    // goes on a line of its own instead of looping.
    if (column > kColumn && column + 1 + word.size() > kWidth) {
      text += "\n" + std::string(kColumn, ' ');
      column = kColumn;
    } else if (column > kColumn) {
      text += ' ';
      ++column;
    }
    text += word;
    column += word.size();
    // Moving past the space means help text must separate words with single spaces. Two spaces in
    // a row would give an empty word and an extra space in the output.
    from = to + 1;
  }
  return text + "\n";
}

std::string CommandHelp(const TCommandInfo& command) {
  std::string usage = std::string("Usage: qxarc ") + command.Name;
  // Continuation lines start under the first operand, one column past "Usage: qxarc NAME".
  const std::string indent(usage.size() + 1, ' ');
  size_t lineStart = 0;
  auto add = [&](const std::string& word) {
    if (usage.size() - lineStart + 1 + word.size() > 79) {
      usage += '\n';
      // Appends one space fewer than the indent, because add puts a space before each word.
      // lineStart is then set to the start of the new line, so the width test measures only that
      // line.
      usage.append(indent, 1);
      lineStart = usage.size() - indent.size() + 1;
    }
    usage += ' ';
    usage += word;
  };
  std::vector<const TOptionInfo*> options;  // in the order of kOptions
  for (const auto& option : kOptions) {
    if (!TakesOption(option, command.Name)) continue;
    options.push_back(&option);
    std::string word = "[";
    // The synopsis prefers the short form, as "[-m ID]". Only an option without a short name shows
    // its long one.
    word += option.Short != '\0' ? std::string("-") + option.Short : std::string("--") + option.Long;
    if (option.Value != nullptr) word += std::string(" ") + option.Value;
    word += "]";
    // The "..." marks --exclude as repeatable.
    if (std::string(option.Long) == "exclude") word += "...";
    add(word);
  }
  add(command.Operands);
  std::string text = usage + "\n\n" + command.Details;
  text += "\nOptions:\n";
  for (const TOptionInfo* option : options) text += OptionLine(OptionLabel(*option), option->Help);
  text += OptionLine("-h, --help", "show this help");
  return text;
}

std::string Overview() {
  std::string text =
      "Usage: qxarc COMMAND [OPTION]... [OPERAND]...\n"
      "Makes, inspects and unpacks archives, and turns them into setup programs.\n\nCommands:\n";
  for (const auto& command : kCommands) {
    std::string name = command.Name;
    // Command names are padded to ten columns, so every name must stay shorter than ten
    // characters.
    text += "  " + name + std::string(10 - name.size(), ' ') + command.Summary + "\n";
  }
  text +=
      "\n'qxarc help COMMAND' or 'qxarc COMMAND --help' shows a command's options;\n"
      "'qxarc --version' the version; 'man qxarc' tells more.\n"
      "Exit status: 0 success, 1 failure, 2 usage error. Failures are reported on\n"
      "stderr as \"qxarc: FILE: reason\", and a member's as \"qxarc: ARCHIVE: MEMBER: reason\".\n";
  return text;
}

uint8_t ParseMethod(const std::string& command, const std::string& text) {
  std::string id;
  // Only ASCII letters are uppercased, so "lh5" is accepted as LH5. lzma and zstd never get this
  // far, because SetOption handles them first.
  for (char c : text) id += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (id == "LH5") return kMethodLh5;
  if (id == "LZH") return kMethodLzh;
  // NON is accepted only for create and RLE only for decode. Each command's error names the
  // choices it allows.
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
    // strtoull accepts a sign and wraps negative values, so a sign after "0x" is rejected
    // explicitly. More than 32 bits is rejected too, as is a trailing non-digit.
    if (errno != 0 || *end != '\0' || begin[2] == '-' || begin[2] == '+' || bits > 0xFFFFFFFFull) {
      throw EUsage("invalid key \"" + text + "\" (0x followed by at most 8 hexadecimal digits)");
    }
    // Hexadecimal gives the key's 32 bits as they are.
    value = static_cast<int32_t>(static_cast<uint32_t>(bits));
  } else {
    const long long number = std::strtoll(begin, &end, 10);
    // A decimal key must lie in int32 range on its own, so "-5" is accepted and "4294967295" is
    // not.
    if (errno != 0 || end == begin || *end != '\0' || number < INT32_MIN || number > INT32_MAX) {
      throw EUsage("invalid key \"" + text + "\" (a signed 32-bit number, decimal or 0x hexadecimal)");
    }
    value = number;
  }
  // A zero key is refused in both notations, so "0x0" fails just as "0" does.
  if (value == 0) throw EUsage("the key must not be 0: a locked member needs a non-zero key");
  return static_cast<int32_t>(value);
}

// A whole decimal number from low to high, nothing else in the text.
std::optional<long long> ParseWholeNumber(const std::string& text, long long low, long long high) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long number = std::strtoll(begin, &end, 10);
  // The number must have digits, nothing may follow them, and it must lie between low and high.
  // errno catches values that overflow long long.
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

std::string ParseStubTarget(const std::string& text) {
  // Returns the text itself, which is one of the three accepted targets.
  if (text != "native" && text != "win32" && text != "win64") {
    throw EUsage("invalid target \"" + text + "\" for --stub-for (native, win32 or win64)");
  }
  return text;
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
      // The version-number keys are validated at once, so a bad FileVersion is reported as a usage
      // error naming its key.
      ParseVersionNumber(value);
    } catch (const Exception& error) {
      throw EUsage(key + ": " + error.what());
    }
  }
  // A repeated key takes the new value but keeps its first position in the list.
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
  // Four or fewer hex digits always fit in 16 bits, so the cast cannot lose any; "0409" gives
  // 0x0409.
  return static_cast<uint16_t>(std::strtoul(text.c_str(), nullptr, 16));
}

void SetOption(TOptions& options, char name, const std::string& value) {
  switch (name) {
    case 'm':
      // lzma and zstd are accepted only for create and decode. For encode they fall through to
      // ParseMethod, which rejects them.
      if ((options.Command == "create" || options.Command == "decode") && (value == "lzma" || value == "zstd")) {
        if (!HostCodecsBuiltIn()) throw EUsage("this qxarc is built without the " + value + " method");
        options.HostMethod = value;
        options.Method = kMethodCustom;
        break;
      }
      options.Method = ParseMethod(options.Command, value);
      // Clearing HostMethod makes the last -m given win, so "-m zstd -m LH5" packs with LH5.
      options.HostMethod.clear();
      break;
    case 'D': options.Solid = true; break;
    case 'Y': {
      // Accepts 0 to 22 for either codec.
      const auto level = ParseWholeNumber(value, 0, 22);
      if (!level) throw EUsage("invalid level \"" + value + "\" (a number: 0 to 9 for lzma, 1 to 19 for zstd)");
      options.Level = static_cast<int>(*level);
      break;
    }
    case 'k': options.Key = ParseKey(value); break;
    case 'C': options.Directory = value; break;
    case 'q': options.Quiet = true; break;
    case 'f': options.Force = true; break;
    case 'o': options.Output = value; break;
    case 'S': options.Stub = value; break;
    case 'W': options.StubFor = ParseStubTarget(value); break;
    case 's': options.Size = ParseSize(value); break;
    case 'j': options.Jobs = ParseJobs(value); break;
    case 'A': options.Archive = ParseArchiveNumber(value); break;
    case 'n': options.SkipExisting = true; break;
    case 'X': options.Excludes.push_back(value); break;
    case 'P':
      options.CodePage = sys::ParseCodePage(value);
      if (!options.CodePage) {
        throw EUsage("unknown code page \"" + value + "\" (use " + sys::SupportedCodePages() + ")");
      }
      break;
    case 'I': options.Icon = value; break;
    case 'V': AddVersionString(options, value); break;
    case 'L': options.VersionLanguage = ParseLanguage(value); break;
    case 'H': options.PassThrough = true; break;
    // --pass-through and --no-pass-through both set the same flag, so whichever comes last wins.
    case 'N': options.PassThrough = false; break;
    case 'E':
      if (!IsExecutionLevel(value)) {
        throw EUsage("invalid execution level \"" + value + "\" (asInvoker, highestAvailable or requireAdministrator)");
      }
      options.ExecutionLevel = value;
      break;
    // BEGIN setup --from
    case 'F': options.From = value; break;
    case 'a': options.ProductName = value; break;
    case 'v': options.ProductVersion = value; break;
    case 'u': options.Publisher = value; break;
    case 'i': options.SetupId = value; break;
    case 'l': options.License = value; break;
    case 'c': options.Shortcut = value; break;
    case 'r': options.RunAfter = value; break;
    case 'M': options.PerMachine = true; break;
    case 'Z': options.Installer = value; break;
    // END setup --from
    case 'T':
      options.Mtime = tools::ParseUnixTime(value);
      if (!options.Mtime) throw EUsage("invalid time \"" + value + "\" (@SECONDS or YYYY-MM-DD[THH:MM[:SS]], in UTC)");
      break;
    // Every Key in kOptions has a case above; an unknown key does nothing.
    default: break;
  }
}

// The entry of the option typed as `option` (by its short or its long
// name) for the command: nothing when no command knows it; raises when the
// command does not take it.
const TOptionInfo* LookUp(const std::string& command, const std::string& option, char shortName,
                          const std::string& longName) {
  bool known = false;
  for (const auto& entry : kOptions) {
    // A short option is matched by its letter and a long one by its full name. Long options have
    // no abbreviations, so "--meth" is reported as unknown, with a suggestion.
    if (shortName != '\0' ? entry.Short != shortName : longName != entry.Long) continue;
    if (TakesOption(entry, command)) return &entry;
    known = true;
  }
  // The option exists, but only for other commands, so the error says it does not apply instead of
  // calling it unknown.
  if (known) throw EUsage("option \"" + option + "\" does not apply to " + command);
  return nullptr;
}

TOptions ParseArguments(int argc, char** argv) {
  TOptions options;
  options.Command = argv[1];
  // "help" is refused here because AnswerHelp already answers it before parsing.
  if (FindCommand(options.Command) == nullptr || options.Command == "help") {
    throw EUsage(UnknownCommand(options.Command));
  }
  bool optionsEnded = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-", any one-character word and any word not starting with "-" are operands. After
    // "--", every word is an operand.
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
      // For "--key=5", name is "key" and the value is "5". Without "=", a value-taking option
      // reads the next word, even one that starts with "-".
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const TOptionInfo* rule = LookUp(options.Command, arg, '\0', name);
      if (rule == nullptr) throw EUsage(UnknownLongOption(arg, options.Command));
      std::string value;
      if (eq != std::string::npos) {
        // A flag given as "--force=yes" is a usage error rather than silently ignoring the value.
        if (rule->Value == nullptr) throw EUsage("option \"" + arg + "\" takes no value");
        value = arg.substr(eq + 1);
      } else if (rule->Value != nullptr) {
        if (i + 1 >= argc) throw EUsage("option \"" + arg + "\" needs a value");
        value = argv[++i];
      }
      SetOption(options, rule->Key, value);
      continue;
    }
    // Short options combine as getopt has them: "-qf" is "-q -f", and an
    // option with a value takes the rest of the word ("-CDIR") or else the
    // next word ("-C DIR").
    for (size_t at = 1; at < arg.size(); ++at) {
      const std::string option = std::string("-") + arg[at];
      const TOptionInfo* rule = LookUp(options.Command, option, arg[at], {});
      if (rule == nullptr) throw EUsage("unknown option \"" + option + "\"" + (at > 1 ? " in \"" + arg + "\"" : ""));
      if (rule->Value == nullptr) {
        SetOption(options, rule->Key, {});
        continue;
      }
      std::string value;
      if (at + 1 < arg.size()) {
        value = arg.substr(at + 1);
      } else {
        if (i + 1 >= argc) throw EUsage("option \"" + option + "\" needs a value");
        value = argv[++i];
      }
      SetOption(options, rule->Key, value);
      // The value used up the rest of the word or the next one, so nothing more of this word is
      // read as options.
      break;
    }
  }
  // These pairwise checks run after every option is set, so the order on the command line does not
  // matter.
  if (options.Force && options.SkipExisting) throw EUsage("-f and -n exclude each other");
  if (!options.Stub.empty() && !options.StubFor.empty()) throw EUsage("--stub and --stub-for exclude each other");
  // BEGIN setup --from
  if (options.From.empty()) {
    // These options matter only to a setup made --from DIR. --exclude and --jobs are checked only
    // for setup, because create takes them too.
    const std::pair<bool, const char*> fromOnly[] = {
        {!options.ProductName.empty(), "--name"}, {!options.ProductVersion.empty(), "--version"},
        {!options.Publisher.empty(), "--publisher"}, {!options.SetupId.empty(), "--id"},
        {!options.License.empty(), "--license"}, {!options.Shortcut.empty(), "--shortcut"},
        {!options.RunAfter.empty(), "--run"}, {options.PerMachine, "--per-machine"},
        {!options.Installer.empty(), "--installer"},
        {options.Command == "setup" && !options.Excludes.empty(), "--exclude"},
        {options.Command == "setup" && options.Jobs.has_value(), "--jobs"}};
    for (const auto& [given, name] : fromOnly) {
      if (given) throw EUsage(std::string(name) + " belongs to a setup made --from DIR");
    }
  }
  // END setup --from
  return options;
}

// A command line that cannot be run: the reason and where to read more.
void ReportUsageError(const std::string& reason, const std::string& command = {}) {
  // Points to "qxarc help COMMAND" when the first word was a real command, otherwise to "qxarc
  // --help".
  const std::string more = FindCommand(command) != nullptr ? "help " + command : "--help";
  std::fprintf(stderr, "qxarc: %s\nTry 'qxarc %s' for more information.\n", tools::DisplayName(reason).c_str(),
               more.c_str());
}

// Answers the help, the version and a first word that is no command;
// nothing when the command line is for a command to run.
std::optional<int> AnswerHelp(int argc, char** argv) {
  const std::string first = argv[1];
  // "qxarc help" alone shows the overview; "help COMMAND" shows that command's help below.
  if (first == "--help" || first == "-h" || (first == "help" && argc == 2)) {
    std::fputs(Overview().c_str(), stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("qxarc %s\n", QX_VERSION);
    return 0;
  }
  if (first == "help") {
    const std::string word = argv[2];
    // "help --help" and "help -h" show the help command's own usage.
    const TCommandInfo* command = FindCommand(word == "--help" || word == "-h" ? "help" : word);
    if (command == nullptr || argc > 3) {
      ReportUsageError(command == nullptr ? UnknownCommand(argv[2]) : "help takes one COMMAND");
      return 2;
    }
    std::fputs(CommandHelp(*command).c_str(), stdout);
    return 0;
  }
  // An option before any command is an error. Long ones get a suggestion from --help and --version
  // only.
  if (first.size() > 1 && first[0] == '-') {
    ReportUsageError(first[1] == '-' ? UnknownLongOption(first, {})
                                     : "unknown option \"" + first + "\" (a COMMAND comes first)");
    return 2;
  }
  const TCommandInfo* command = FindCommand(first);
  if (command == nullptr) {
    ReportUsageError(UnknownCommand(first));
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    // The scan stops at "--", so "--help" after it stays an operand and does not trigger help.
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(CommandHelp(*command).c_str(), stdout);
      return 0;
    }
  }
  return std::nullopt;
}

// The file a failure concerns when nothing more precise names one: what the
// command writes or reads first.
std::string MainFile(const TOptions& options) {
  const std::string& c = options.Command;
  if (c == "setup") return options.Output;
  // Without an operand, or with "-", create writes to standard output and every other command
  // reads standard input.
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
  // ParseArguments admits only the commands of kCommands other than help, so every command not
  // tested above is decode.
  return RunDecode(options);
}

}  // namespace

namespace {

// The message without the file name it holds, which the FILE slot shows:
// "Cannot open file "x". No such file or directory" gives "cannot open: No
// such file or directory", "x: reason" gives "reason".
std::string WithoutName(const std::string& message, const std::string& name) {
  if (name.empty()) return message;
  // Message "x: bad header" with name "x" gives "bad header".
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
  // When a stream error names a file that is neither the main file nor the stream name given for
  // it, the failure is credited to that file. In every case the name is removed from the reason.
  if (const auto* stream = dynamic_cast<const EStreamError*>(&error); stream != nullptr && !stream->FileName().empty()) {
    const std::string& named = stream->FileName();
    const bool own = named == file || (!fileStream.empty() && named == fileStream);
    if (!own) failure.File = named;
    failure.Reason = WithoutName(failure.Reason, named);
  } else {
    failure.Reason = WithoutName(failure.Reason, file);
  }
  // A reason that is empty once the name is removed still reads "failed".
  if (failure.Reason.empty()) failure.Reason = "failed";
  return failure;
}

TFailure MemberFailureOf(const std::string& archive, const std::string& member, const std::exception& error,
                         const std::string& archiveStream) {
  TFailure failure = FailureOf(archive, error, archiveStream);
  // The member is attached only while the failure still concerns the archive. A failure in another
  // file, such as the output, is reported under that file without the member.
  if (failure.File == archive) failure.Member = member;
  return failure;
}

void Report(const TFailure& failure) {
  std::string line = failure.File.empty() ? std::string() : failure.File + ": ";
  if (!failure.Member.empty()) line += failure.Member + ": ";
  line += failure.Reason;
  // Flushing stdout first keeps the lines already printed ahead of this stderr message when both
  // go to the same place.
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
  // On Windows the arguments come as Unicode, in UTF-8, rather than in the
  // ANSI code page.
  std::vector<std::string> arguments = qx::sys::CommandLineArguments(argc, argv);
  // The pointers refer into arguments, which must stay alive, and unchanged in size, for as long
  // as argv is used. The closing nullptr keeps the argv[argc] convention.
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  argc = static_cast<int>(arguments.size());
  argv = pointers.data();
  if (argc < 2) {
    ReportUsageError("no command given");
    return 2;
  }
  // Help and version are answered before the signal handlers are installed, since they create no
  // files.
  if (const auto code = AnswerHelp(argc, argv)) return *code;
  // An interrupted run leaves no temporary file behind.
  qx::RemoveTemporaryFilesOnSignals();
  std::string file;
  try {
    const TOptions options = ParseArguments(argc, argv);
    // The main file is set only after parsing, so a usage error has no file, and a later failure
    // without a more precise name is credited to the main file.
    file = MainFile(options);
    const int code = Dispatch(options);
    // Output still buffered is written out here. A write that fails at this point, such as on a
    // full disk, turns a successful run into exit 1.
    if (std::fflush(stdout) != 0) {
      ReportFailure("standard output", std::string("write failed: ") + std::strerror(errno));
      return 1;
    }
    return code;
  } catch (const EUsage& error) {
    ReportUsageError(error.what(), argv[1]);
    return 2;
  } catch (const std::exception& error) {
    ReportFailure(file, error);
    return 1;
  }
}
