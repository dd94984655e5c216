#include "installer/setup_package.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

namespace qx {

namespace {

constexpr int kSettingsFormat = 1;
constexpr int kRecordFormat = 1;

// The upper-case form of a code point, for the letters whose case Windows'
// file systems fold and that names commonly hold; others stay as they are.
char32_t UpperCodePoint(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c < 0xE0) return c;
  if (c <= 0xFE) return c == 0xF7 ? c : c - 0x20;  // Latin-1, but for the division sign
  if (c == 0xFF) return 0x178;
  // Latin Extended-A pairs capital/small, on even/odd code points in two
  // runs and odd/even in the others; U+0130, U+0131 and U+0138 have no pair.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return c & 1 ? c - 1 : c;
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c & 1 ? c : c - 1;
  // Greek, the accented small letters before the plain ones.
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x3B1 && c <= 0x3CB) return c - 0x20;
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return c - 0x3F;
  // Cyrillic.
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

// Folds one component: ASCII and the two-byte UTF-8 sequences (every letter
// UpperCodePoint changes lies below U+0800); other bytes are kept.
void AppendFolded(std::string& out, std::string_view part) {
  for (size_t i = 0; i < part.size(); ++i) {
    const auto byte = static_cast<unsigned char>(part[i]);
    if (byte < 0x80) {
      out += static_cast<char>(UpperCodePoint(byte));
    } else if ((byte & 0xE0) == 0xC0 && i + 1 < part.size() && (static_cast<unsigned char>(part[i + 1]) & 0xC0) == 0x80) {
      const char32_t c = UpperCodePoint(((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(part[i + 1]) & 0x3Fu));
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
}

// Calls visit for each component of name, "\" and "/" separating them,
// empty and "." components skipped.
template <typename Visit>
void ForEachComponent(std::string_view name, Visit visit) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") visit(part);
    start = end + 1;
  }
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// One "key=value" line of a settings text or a record.
struct TLine {
  size_t Number;
  std::string_view Key;
  std::string_view Value;
};

// The lines that carry a key, blank lines and comments skipped.
std::vector<TLine> SplitLines(std::string_view text, const char* what) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // an editor's byte order mark
  std::vector<TLine> lines;
  size_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#' || line[first] == ';') continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      throw ESetupSettingsError(std::string(what) + ", line " + std::to_string(number) + ": no \"=\" in \"" +
                                std::string(line) + "\"");
    }
    std::string_view key = line.substr(0, equals);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    lines.push_back({number, key, line.substr(equals + 1)});
  }
  return lines;
}

std::string LineError(const char* what, const TLine& line, const std::string& reason) {
  return std::string(what) + ", line " + std::to_string(line.Number) + ": " + reason;
}

int ParseFormat(const char* what, const TLine& line, int known) {
  int format = 0;
  const auto [end, error] = std::from_chars(line.Value.data(), line.Value.data() + line.Value.size(), format);
  if (error != std::errc() || end != line.Value.data() + line.Value.size() || format < 1) {
    throw ESetupSettingsError(LineError(what, line, "format \"" + std::string(line.Value) + "\" is not a number"));
  }
  if (format > known) {
    throw ESetupSettingsError(LineError(what, line, "format " + std::to_string(format) +
                                                        " is newer than this installer reads (" +
                                                        std::to_string(known) + ")"));
  }
  return format;
}

void AppendLine(std::string& out, const char* key, const std::string& value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw ESetupSettingsError(std::string("the value of \"") + key + "\" holds a line break or a NUL byte");
  }
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

// Components counted as the record and the plan name them.
size_t Depth(std::string_view key) { return static_cast<size_t>(std::count(key.begin(), key.end(), '\\')); }

}  // namespace

std::optional<std::string> SafeInstalledName(std::string_view name) {
  if (name.empty() || name.front() == '\\' || name.front() == '/') return std::nullopt;
  if (name.find(':') != std::string_view::npos || HasControl(name)) return std::nullopt;
  std::string safe;
  bool refused = false;
  ForEachComponent(name, [&](std::string_view part) {
    if (part == "..") refused = true;
    if (!safe.empty()) safe += '\\';
    safe += part;
  });
  if (refused || safe.empty()) return std::nullopt;
  return safe;
}

std::string InstalledNameKey(std::string_view name) {
  std::string key;
  ForEachComponent(name, [&](std::string_view part) {
    if (!key.empty()) key += '\\';
    AppendFolded(key, part);
  });
  return key;
}

bool IsSetupVersion(std::string_view text) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    unsigned value = 0;
    const auto [stop, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars takes no sign, but would take a part of 00000000000001.
    if (part.empty() || part.size() > 5 || error != std::errc() || stop != part.data() + part.size() || value > 65535) {
      return false;
    }
    ++parts;
    if (end == text.size()) break;
    start = end + 1;
  }
  return parts >= 2 && parts <= 4;
}

std::string DefaultSetupId(std::string_view name) {
  // A readable part for whoever looks in the registry, and a hash of the
  // whole name, since the readable part drops what a key name should not
  // hold (and so all of a name in another script).
  std::string readable;
  for (const char c : name) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-';
    if (kept) {
      readable += c;
    } else if (!readable.empty() && readable.back() != '_') {
      readable += '_';
    }
    if (readable.size() >= 64) break;
  }
  while (!readable.empty() && readable.back() == '_') readable.pop_back();
  if (readable.empty()) readable = "QXSetup";
  uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : name) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  readable += '_';
  for (int shift = 28; shift >= 0; shift -= 4) readable += kHex[(hash >> shift) & 0xF];
  return readable;
}

namespace {

// An id names the uninstall entry's key below the Uninstall key: one key,
// so no "\\", and within the registry's limit.
bool CanNameRegistryKey(const std::string& id) {
  return !id.empty() && id.size() <= 255 && id.find('\\') == std::string::npos && !HasControl(id);
}

}  // namespace

TSetupSettings TSetupSettings::Parse(std::string_view text) {
  static constexpr const char* kWhat = "setup settings";
  TSetupSettings settings;
  bool hasId = false, hasName = false, hasVersion = false;
  const auto path = [](const TLine& line) {
    std::optional<std::string> safe = SafeInstalledName(line.Value);
    if (!safe) {
      throw ESetupSettingsError(LineError(kWhat, line, std::string(line.Key) + " \"" + std::string(line.Value) +
                                                           "\" is not a path inside the install folder"));
    }
    return std::move(*safe);
  };
  for (const TLine& line : SplitLines(text, kWhat)) {
    const std::string_view key = line.Key;
    const std::string value(line.Value);
    if (key == "format") {
      settings.FormatVersion = ParseFormat(kWhat, line, kSettingsFormat);
    } else if (key == "id") {
      if (!CanNameRegistryKey(value)) {
        throw ESetupSettingsError(LineError(kWhat, line, "id \"" + value +
                                                             "\" cannot name a registry key (empty, too long, or "
                                                             "holding \"\\\" or a control character)"));
      }
      settings.Id = value;
      hasId = true;
    } else if (key == "name") {
      settings.Name = value;
      hasName = !value.empty();
    } else if (key == "version") {
      if (!IsSetupVersion(value)) {
        throw ESetupSettingsError(LineError(kWhat, line, "version \"" + value + "\" is not X.Y[.Z[.W]]"));
      }
      settings.Version = value;
      hasVersion = true;
    } else if (key == "publisher") {
      settings.Publisher = value;
    } else if (key == "scope") {
      if (value != "user" && value != "machine") {
        throw ESetupSettingsError(LineError(kWhat, line, "scope \"" + value + "\" is neither user nor machine"));
      }
      settings.PerMachine = value == "machine";
    } else if (key == "license") {
      if (value != "0" && value != "1") {
        throw ESetupSettingsError(LineError(kWhat, line, "license \"" + value + "\" is neither 0 nor 1"));
      }
      settings.HasLicense = value == "1";
    } else if (key == "shortcut") {
      settings.Shortcut = value.empty() ? value : path(line);
    } else if (key == "run") {
      settings.Run = value.empty() ? value : path(line);
    } else if (key == "codepage") {
      unsigned codePage = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), codePage);
      if (error != std::errc() || end != value.data() + value.size() || codePage == 0 || codePage > 65535) {
        throw ESetupSettingsError(LineError(kWhat, line, "code page \"" + value + "\" is not a number from 1 to 65535"));
      }
      settings.CodePage = codePage;
    } else if (key == "folder") {
      settings.Folders.push_back(path(line));
    }
    // Any other key belongs to a newer setup and is left to the installer that knows it.
  }
  if (!hasId) throw ESetupSettingsError("setup settings name no id");
  if (!hasName) throw ESetupSettingsError("setup settings name no product name");
  if (!hasVersion) throw ESetupSettingsError("setup settings name no version");
  return settings;
}

std::string TSetupSettings::Format() const {
  std::string text = "# The settings of a stock setup: one key=value a line, UTF-8.\n";
  AppendLine(text, "format", std::to_string(FormatVersion));
  AppendLine(text, "id", Id);
  AppendLine(text, "name", Name);
  AppendLine(text, "version", Version);
  AppendLine(text, "publisher", Publisher);
  AppendLine(text, "scope", PerMachine ? "machine" : "user");
  AppendLine(text, "license", HasLicense ? "1" : "0");
  if (!Shortcut.empty()) AppendLine(text, "shortcut", Shortcut);
  if (!Run.empty()) AppendLine(text, "run", Run);
  AppendLine(text, "codepage", std::to_string(CodePage));
  for (const std::string& folder : Folders) AppendLine(text, "folder", folder);
  return text;
}

TInstallRecord TInstallRecord::Parse(std::string_view text) {
  static constexpr const char* kWhat = "installation record";
  TInstallRecord record;
  std::unordered_set<std::string> seenFiles, seenFolders;
  for (const TLine& line : SplitLines(text, kWhat)) {
    if (line.Key == "format") {
      ParseFormat(kWhat, line, kRecordFormat);
      continue;
    }
    // The product's id and scope let an uninstaller started without
    // arguments find its entry; an id that could name another key is dropped.
    if (line.Key == "id") {
      const std::string id(line.Value);
      record.Id = CanNameRegistryKey(id) ? id : std::string();
      continue;
    }
    if (line.Key == "scope") {
      record.PerMachine = line.Value == "machine";
      continue;
    }
    const bool file = line.Key == "file";
    if (!file && line.Key != "folder") continue;
    std::optional<std::string> name = SafeInstalledName(line.Value);
    if (!name) continue;
    if ((file ? seenFiles : seenFolders).insert(InstalledNameKey(*name)).second) {
      (file ? record.Files : record.Folders).push_back(std::move(*name));
    }
  }
  return record;
}

std::string TInstallRecord::Format() const {
  std::string text = "# What this installation created; its uninstaller removes these.\n";
  AppendLine(text, "format", std::to_string(kRecordFormat));
  if (!Id.empty()) {
    AppendLine(text, "id", Id);
    AppendLine(text, "scope", PerMachine ? "machine" : "user");
  }
  for (const std::string& folder : Folders) AppendLine(text, "folder", folder);
  for (const std::string& file : Files) AppendLine(text, "file", file);
  return text;
}

TUpgradePlan TUpgradePlan::Make(const TInstallRecord& old, const std::vector<std::string>& newFiles,
                                const std::vector<std::string>& newFolders) {
  TUpgradePlan plan;
  std::unordered_set<std::string> oldFiles;
  for (const std::string& file : old.Files) oldFiles.insert(InstalledNameKey(file));

  // The folders the new tree needs: its own empty ones and every folder
  // above one of its files or folders.
  std::unordered_set<std::string> newFileKeys, usedFolders;
  const auto useAncestors = [&](const std::string& key) {
    for (size_t slash = key.find('\\'); slash != std::string::npos; slash = key.find('\\', slash + 1)) {
      usedFolders.insert(key.substr(0, slash));
    }
  };
  for (const std::string& file : newFiles) {
    std::string key = InstalledNameKey(file);
    useAncestors(key);
    if (oldFiles.count(key)) plan.Replace.push_back(file);
    newFileKeys.insert(std::move(key));
    plan.Write.push_back(file);
  }
  for (const std::string& folder : newFolders) {
    std::string key = InstalledNameKey(folder);
    useAncestors(key);
    usedFolders.insert(std::move(key));
  }

  for (const std::string& file : old.Files) {
    if (!newFileKeys.count(InstalledNameKey(file))) plan.Remove.push_back(file);
  }
  std::vector<std::pair<size_t, std::string>> folders;  // depth, name
  std::unordered_set<std::string> planned;
  for (const std::string& folder : old.Folders) {
    std::string key = InstalledNameKey(folder);
    if (!usedFolders.count(key) && planned.insert(key).second) folders.emplace_back(Depth(key), folder);
  }
  // Deepest first, so that a folder is emptied of its folders before its
  // own turn; the record's order among those of one depth.
  std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& folder : folders) plan.RemoveFolders.push_back(std::move(folder.second));
  return plan;
}

}  // namespace qx
