/*
 * Splits a whole installer command line into TInstallerArguments. ParseInstallerCommandLine walks
 * the line once and skips the first token as the program name. At each later token it checks for a
 * /D= switch before tokenising, and once /D= is found it takes the rest of the line and ends the
 * loop. Other tokens are matched first against valued switches through TakeValue, then against
 * flag switches through SameSwitch, and any token left over goes to Unknown. IsAbsoluteFolder and
 * QuoteArgument are separate helpers for checking and writing paths.
 */
#include "command_line.h"

#include <cwchar>
#include <cwctype>

namespace qx::stock {

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// True when text starts with prefix, ASCII letters compared without case.
bool StartsWithSwitch(const std::wstring& text, size_t at, const wchar_t* prefix) {
  // Compares one character at a time with towupper. Running past the end of text returns false, so
  // a prefix longer than the rest of the text never matches. Because at is an offset, the test can
  // start mid-line, as the /D= check in the parser does.
  for (size_t i = 0; prefix[i] != L'\0'; ++i) {
    if (at + i >= text.size() || std::towupper(text[at + i]) != std::towupper(prefix[i])) return false;
  }
  return true;
}

// Matches prefix at the start of an argument whose quotes are already removed and stores
// everything after it. "/LOG=" alone gives an empty value but still counts as a match, so the
// caller stops testing other switches. A repeated switch overwrites the earlier value.
bool TakeValue(const std::wstring& argument, const wchar_t* prefix, std::wstring& value) {
  if (!StartsWithSwitch(argument, 0, prefix)) return false;
  value = argument.substr(std::wcslen(prefix));
  return true;
}

// Equal length is required as well, so "/S" matches neither "/SILENT" nor "/SOURCE=x". Case is
// still ignored.
bool SameSwitch(const std::wstring& argument, const wchar_t* name) {
  return argument.size() == std::wcslen(name) && StartsWithSwitch(argument, 0, name);
}

// The /D= value from position at (just behind "/D=", or behind a quote
// that opened before "/D="): quoted up to its closing quote, else the rest
// of the line without its trailing blanks.
std::wstring FolderValue(const std::wstring& line, size_t at, bool quoted) {
  // Handles /D="C:\A B": a quote right after "/D=" starts a quoted value, the same as the "/D=
  // form with the quote in front.
  if (!quoted && at < line.size() && line[at] == L'"') {
    ++at;
    quoted = true;
  }
  if (quoted) {
    // Without a closing quote the value runs to the end of the line. Anything after the closing
    // quote is dropped.
    const size_t end = line.find(L'"', at);
    return line.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
  }
  size_t end = line.size();
  while (end > at && IsBlank(line[end - 1])) --end;
  return line.substr(at, end - at);
}

}  // namespace

TInstallerArguments ParseInstallerCommandLine(const std::wstring& line) {
  TInstallerArguments arguments;
  size_t at = 0;
  bool first = true;  // the program's own name
  while (true) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (at >= line.size()) break;
    if (!first) {
      // Checked before tokenising because an unquoted /D= value may hold blanks that the tokeniser
      // would split. The first token is exempt, so a program name that starts with /D= is still
      // skipped.
      if (StartsWithSwitch(line, at, L"/D=")) {
        arguments.Folder = FolderValue(line, at + 3, false);
        break;
      }
      // The offset of 4 skips the quote and "/D="; passing true makes FolderValue read up to the
      // next quote.
      if (StartsWithSwitch(line, at, L"\"/D=")) {
        arguments.Folder = FolderValue(line, at + 4, true);
        break;
      }
    }
    std::wstring argument;
    bool quoted = false;
    // A quote toggles grouping and is itself dropped, so a"b c"d gives the single argument ab cd.
    // A blank ends the argument only outside quotes.
    for (; at < line.size() && (quoted || !IsBlank(line[at])); ++at) {
      if (line[at] == L'"') {
        quoted = !quoted;
      } else {
        argument += line[at];
      }
    }
    if (first) {
      first = false;
      continue;
    }
    if (TakeValue(argument, L"/SOURCE=", arguments.Source) || TakeValue(argument, L"/DATA=", arguments.Data) ||
        TakeValue(argument, L"/LOG=", arguments.Log) || TakeValue(argument, L"/ID=", arguments.Id) ||
        TakeValue(argument, L"/FOLDER=", arguments.UninstallFolder)) {
      continue;
    }
    if (SameSwitch(argument, L"/S")) {
      arguments.Silent = true;
    } else if (SameSwitch(argument, L"/UNINSTALL")) {
      arguments.Uninstall = true;
    } else if (SameSwitch(argument, L"/MACHINE")) {
      arguments.PerMachine = true;
    } else {
      arguments.Unknown.push_back(argument);
    }
  }
  return arguments;
}

// The drive test requires an ASCII letter, a colon and a separator, so "C:folder", "C:" and
// "\folder" all fail.
bool IsAbsoluteFolder(const std::wstring& folder) {
  auto isSeparator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  auto isDrive = [&](size_t at) {
    return folder.size() >= at + 3 && std::iswalpha(folder[at]) && folder[at] < 0x80 && folder[at + 1] == L':' &&
           isSeparator(folder[at + 2]);
  };
  // "\\?\UNC\" is eight characters long; anything after it is accepted, and server and share are
  // not checked.
  if (StartsWithSwitch(folder, 0, L"\\\\?\\UNC\\")) return folder.size() > 8;
  // The long form of a drive path: the drive test starts after the four-character prefix, so
  // "\\?\C:\x" passes and "\\?\C:" fails.
  if (StartsWithSwitch(folder, 0, L"\\\\?\\")) return isDrive(4);
  if (folder.size() > 2 && isSeparator(folder[0]) && isSeparator(folder[1])) {
    // \\server\share: a server name, then a share.
    const size_t server = folder.find_first_of(L"\\/", 2);
    // The server name must be at least one character and be followed by a share. "\\srv\share"
    // passes; "\\srv\", "\\srv\\x" and "\\\x" fail.
    return server != std::wstring::npos && server > 2 && server + 1 < folder.size() && !isSeparator(folder[server + 1]);
  }
  return isDrive(0);
}

// Wraps the text in quotes without escaping. A trailing backslash stays as it is, and
// ParseInstallerCommandLine reads it back unchanged because it takes backslashes literally.
std::wstring QuoteArgument(const std::wstring& argument) { return L"\"" + argument + L"\""; }

}  // namespace qx::stock
