/*
 * Installs and uninstalls a product packed as archives inside a setup program. TInstallEngine's
 * constructor reads the settings and licence from archive 1 in the data file, then lists the
 * members of archives 2 onward to size the install and to find an earlier installation of the same
 * id. Install extracts every member into the chosen folder and writes the uninstaller copy, an
 * install record, an optional Start-menu shortcut and the Apps & features entry. Each of those
 * changes is recorded in TJournal, and the entry's values in TEntrySnapshot, so that an exception
 * or a cancel from the progress handler undoes them in reverse. Uninstall reads the record back
 * and removes what it lists. Install may run only once per engine.
 */
#include "install_engine.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include <qxinst/qxinst.h>

#include "command_line.h"
#include "win_text.h"

namespace fs = std::filesystem;

namespace qx::stock {

namespace {

// The trailing backslash lets EntryKey append the id directly. The constructor rejects ids that
// hold a separator, so the id stays a single key name.
constexpr const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// Our own value in the entry: the shortcut made, so that the uninstaller
// removes that file and no other of the same name.
constexpr const wchar_t* kShortcutValue = L"QXShortcut";

// A cancel asked for through the progress handler.
struct ECancelled : std::exception {};

// Per-machine entries live under HKEY_LOCAL_MACHINE and per-user entries under HKEY_CURRENT_USER.
// The same choice is made when the entry is read, written and deleted.
HKEY EntryRoot(bool perMachine) { return perMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
std::wstring EntryKey(const std::wstring& id) { return kUninstallKey + id; }

DWORD Attributes(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }
// Any failure of GetFileAttributesW counts as absent, not only a missing file, so a path that
// cannot be queried is treated as free.
bool Exists(const std::wstring& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }
bool IsFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
bool IsReparsePoint(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A read-only file cannot be replaced or removed until the flag is gone.
void ClearReadOnly(const std::wstring& path) {
  const DWORD attributes = Attributes(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
}

// These three errors are read as "the file is open elsewhere": MoveAside returns false for them
// instead of throwing, and the caller then replaces the file at restart.
bool InUse(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
}

// Returns an empty string when the shell cannot resolve the folder. The buffer is freed whether or
// not the call succeeded.
std::wstring KnownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) folder = path;
  CoTaskMemFree(path);
  return folder;
}

// A product name as one part of a path: characters Windows refuses in
// names become "_".
std::wstring NamePart(const std::wstring& name) {
  std::wstring part = name;
  for (wchar_t& c : part) {
    // Control characters below 0x20 and the nine reserved characters are replaced one for one, so
    // the length is unchanged: "A/B: C" gives "A_B_ C".
    if (c < 0x20 || std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos) c = L'_';
  }
  while (!part.empty() && (part.back() == L' ' || part.back() == L'.')) part.pop_back();
  // After trailing blanks and dots are dropped, a name made only of them would be empty, so it
  // becomes "_".
  return part.empty() ? L"_" : part;
}

std::wstring Join(const std::wstring& folder, const std::wstring& relative) {
  // Avoids a doubled separator when folder already ends in one. An empty folder gives "\" followed
  // by relative.
  if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder + relative;
  return folder + L"\\" + relative;
}

// Removes trailing separators, except from a drive's root ("C:\").
std::wstring WithoutTrailingSeparator(std::wstring folder) {
  while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  // Keeps at least three characters, so "C:\\" becomes "C:\" and "C:\A\\" becomes "C:\A". Install
  // and Uninstall both use this form, so the InstallLocation each of them sees compares equal.
  return folder;
}

// An ordinal comparison that ignores case and does not depend on the locale. It is used to match
// paths read back from the registry.
bool SameText(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::optional<std::wstring> ReadString(HKEY root, const std::wstring& key, const wchar_t* name) {
  wchar_t buffer[4096];
  // Only REG_SZ values are accepted. A missing key or value, another value type, or a value longer
  // than the buffer all give nullopt.
  DWORD size = sizeof(buffer) - sizeof(wchar_t);
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

// A member name as UTF-8, decoded from the code page the setup's settings
// name (the archive does not say which it was written in).
std::string DecodeMemberName(const std::string& name, uint32_t codePage) {
  // An undecodable name becomes an Exception. In Install the exception leads to a rollback; in the
  // constructor it propagates to the caller.
  if (auto text = MemberNameToUtf8(name, codePage)) return *text;
  throw Exception("the member name \"" + name + "\" is no text of code page " + std::to_string(codePage) +
                  ", which the setup's settings name");
}

std::string ReadFileText(const std::wstring& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a reparse point itself instead of following it. Reading
  // stops when ReadFile fails or reports zero bytes.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw Exception(Utf8Of(LastErrorText(L"cannot read " + path)));
  std::string text;
  char buffer[16384];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  return text;
}

void WriteNewFile(const std::wstring& path, const std::string& text) {
  // CREATE_NEW fails when the file already exists, so the caller must move an old record aside
  // first, as Install does.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw Exception(Utf8Of(LastErrorText(L"cannot create " + path)));
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  // The error is saved before CloseHandle and DeleteFileW can overwrite it, then put back so that
  // LastErrorText reports the write's own error. A failed or short write leaves no partial file
  // behind.
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok || written != text.size()) {
    DeleteFileW(path.c_str());
    SetLastError(error);
    throw Exception(Utf8Of(LastErrorText(L"cannot write " + path)));
  }
}

// The written bytes counted for the progress handler; a handler that asks
// to stop ends the member's expansion.
class TProgressStream : public TStream {
 public:
  // onWritten_ is held by reference, so the function must outlive the stream; in Install it is a
  // local declared before the extraction loop.
  TProgressStream(TStream& inner, const std::function<void(int32_t)>& onWritten)
      : inner_(inner), onWritten_(onWritten) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    const int32_t written = inner_.Write(buffer, count);
    // The handler receives each count the inner stream actually wrote. It may throw ECancelled,
    // which unwinds out of reader.Expand.
    onWritten_(written);
    return written;
  }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return inner_.Seek(offset, origin); }
  std::string StreamName() const override { return inner_.StreamName(); }

 private:
  TStream& inner_;
  const std::function<void(int32_t)>& onWritten_;
};

// What an install did, in order, so that a failure undoes it backwards and
// success drops the copies kept for that.
class TJournal {
 public:
  // log_ is a reference, so the journal must not outlive the log it writes to.
  explicit TJournal(const TLog& log) : log_(log) {}

  // Entries are kept in the order the actions happened. RollBack walks them backwards, so a file
  // is removed before the folder it was made in.
  void CreatedFile(const std::wstring& path) { entries_.push_back({Kind::CreatedFile, path, {}}); }
  void CreatedFolder(const std::wstring& path) { entries_.push_back({Kind::CreatedFolder, path, {}}); }
  // A file to be replaced at restart: its new content waits in pending.
  void Deferred(const std::wstring& path, const std::wstring& pending) {
    entries_.push_back({Kind::Deferred, path, pending});
  }

  // Moves an existing file aside, in its own folder, so that a failure can
  // put it back; false when it is in use and cannot be moved.
  bool MoveAside(const std::wstring& path) {
    std::wstring aside;
    // Picks the first free name among path.~qx1, path.~qx2 and so on. The copy stays in the same
    // folder, so the move is a rename on one volume.
    for (int number = 1;; ++number) {
      aside = path + L".~qx" + DecimalText(static_cast<unsigned>(number));
      if (!Exists(aside)) break;
    }
    // With flags 0 the move neither replaces a file nor copies across volumes. An in-use error
    // returns false so the caller can defer the file; any other error throws.
    if (!MoveFileExW(path.c_str(), aside.c_str(), 0)) {
      const DWORD error = GetLastError();
      if (InUse(error)) return false;
      throw Exception(Utf8Of(LastErrorText(L"cannot move aside " + path)));
    }
    entries_.push_back({Kind::MovedAside, path, aside});
    return true;
  }

  // Puts everything back, newest first.
  void RollBack() {
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
      switch (entry->kind) {
        case Kind::CreatedFile:
          ClearReadOnly(entry->path);
          // A file that cannot be deleted is logged, and rollback carries on so that one stuck
          // file does not stop the rest.
          if (!DeleteFileW(entry->path.c_str())) log_.Line(LastErrorText(L"rollback: cannot remove " + entry->path));
          break;
        case Kind::CreatedFolder:
          // RemoveDirectoryW removes only empty folders, so a folder that still holds something
          // stays, without a log line.
          RemoveDirectoryW(entry->path.c_str());
          break;
        case Kind::MovedAside:
          // Replacing is allowed because, if deleting the new file failed just before, the new
          // file is still at path. For example, a target with entries MovedAside then CreatedFile
          // has the new file deleted first and the old one restored second.
          if (!MoveFileExW(entry->other.c_str(), entry->path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            log_.Line(LastErrorText(L"rollback: cannot restore " + entry->path + L" from " + entry->other));
          }
          break;
        case Kind::Deferred:
          // The in-use original was never moved, so only the pending content is deleted.
          DeleteFileW(entry->other.c_str());
          break;
      }
    }
    // Cleared so that a second RollBack or DropCopies finds nothing more to do.
    entries_.clear();
  }

  // Registers the restart-time replacements; raises when the system refuses
  // (they need administrator rights), which the caller rolls back.
  bool RegisterDeferred() {
    bool any = false;
    for (const TEntry& entry : entries_) {
      if (entry.kind != Kind::Deferred) continue;
      // Each pending file is queued to replace its in-use original at the next restart. A refusal
      // throws, and the caller rolls the install back.
      if (!MoveFileExW(entry.other.c_str(), entry.path.c_str(),
                       MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING)) {
        throw Exception(Utf8Of(LastErrorText(entry.path + L" is in use and cannot be replaced at restart either")));
      }
      log_.Line(L"in use, replaced at restart: " + entry.path);
      any = true;
    }
    return any;
  }

  // Drops the copies moved aside; one in use goes at restart. True when a
  // restart is needed for that.
  bool DropCopies() {
    bool restart = false;
    for (const TEntry& entry : entries_) {
      if (entry.kind != Kind::MovedAside) continue;
      ClearReadOnly(entry.other);
      // A copy that was deleted needs nothing more. Otherwise it is queued for deletion at
      // restart, and if even that fails it is only logged, since the install is already complete
      // at this point.
      if (DeleteFileW(entry.other.c_str())) continue;
      if (MoveFileExW(entry.other.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        log_.Line(L"in use, removed at restart: " + entry.other);
        restart = true;
      } else {
        log_.Line(LastErrorText(L"left behind: " + entry.other));
      }
    }
    // Clearing here means a later RollBack cannot undo the finished install.
    entries_.clear();
    return restart;
  }

 private:
  enum class Kind { CreatedFile, CreatedFolder, MovedAside, Deferred };
  struct TEntry {
    Kind kind;
    std::wstring path;
    std::wstring other;  // the copy moved aside, or the pending content
  };
  const TLog& log_;
  std::vector<TEntry> entries_;
};

// The values of the entry before the install wrote it, to be put back on
// failure.
class TEntrySnapshot {
 public:
  // Reads the type and bytes of each named value before the install overwrites them. A value that
  // is missing or cannot be read is recorded as absent and is deleted again by Restore.
  TEntrySnapshot(HKEY root, std::wstring key, std::vector<std::wstring> names) : root_(root), key_(std::move(key)) {
    HKEY handle = nullptr;
    existed_ = RegOpenKeyExW(root_, key_.c_str(), 0, KEY_READ, &handle) == ERROR_SUCCESS;
    for (std::wstring& name : names) {
      TValue value{std::move(name), false, 0, {}};
      DWORD size = 0;
      // A two-call pattern: the first query gets the size and the second the bytes. The last
      // resize trims to the size the second call returned.
      if (existed_ &&
          RegQueryValueExW(handle, value.name.c_str(), nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
        value.data.resize(size);
        value.present = RegQueryValueExW(handle, value.name.c_str(), nullptr, &value.type, value.data.data(), &size) ==
                        ERROR_SUCCESS;
        value.data.resize(size);
      }
      values_.push_back(std::move(value));
    }
    if (handle != nullptr) RegCloseKey(handle);
  }

  void Restore() const {
    // When the key did not exist before, the whole key is deleted again. RegDeleteKeyW does not
    // delete a key that has subkeys.
    if (!existed_) {
      RegDeleteKeyW(root_, key_.c_str());
      return;
    }
    HKEY handle = nullptr;
    // If the key cannot be opened, Restore does nothing. Only the listed names are restored, so
    // any other value written in the meantime stays.
    if (RegOpenKeyExW(root_, key_.c_str(), 0, KEY_SET_VALUE, &handle) != ERROR_SUCCESS) return;
    for (const TValue& value : values_) {
      if (value.present) {
        RegSetValueExW(handle, value.name.c_str(), 0, value.type, value.data.data(),
                       static_cast<DWORD>(value.data.size()));
      } else {
        RegDeleteValueW(handle, value.name.c_str());
      }
    }
    RegCloseKey(handle);
  }

 private:
  struct TValue {
    std::wstring name;
    bool present;
    DWORD type;
    std::vector<BYTE> data;
  };
  HKEY root_;
  std::wstring key_;
  bool existed_ = false;
  std::vector<TValue> values_;
};

class TRegistryKey {
 public:
  TRegistryKey(HKEY root, const std::wstring& key) {
    // Creates the key, or opens it when it exists, with set-value access only; any failure throws.
    const LONG status = RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle_, nullptr);
    if (status != ERROR_SUCCESS) {
      throw Exception(
          Utf8Of(L"cannot write the uninstall entry " + key + L": " + SystemReason(static_cast<DWORD>(status))));
    }
  }
  ~TRegistryKey() { RegCloseKey(handle_); }
  TRegistryKey(const TRegistryKey&) = delete;
  TRegistryKey& operator=(const TRegistryKey&) = delete;

  void Set(const wchar_t* name, const std::wstring& text) {
    // The REG_SZ size counts the terminating null: "Ab" writes (2 + 1) * 2 = 6 bytes.
    Check(RegSetValueExW(handle_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
          name);
  }
  void Set(const wchar_t* name, DWORD number) {
    Check(RegSetValueExW(handle_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number)), name);
  }

 private:
  // A failing Set throws. Inside Install that leads to the entry snapshot being restored and the
  // journal rolled back.
  static void Check(LONG status, const wchar_t* name) {
    if (status != ERROR_SUCCESS) {
      throw Exception(Utf8Of(std::wstring(L"cannot write ") + name + L" of the uninstall entry: " +
                             SystemReason(static_cast<DWORD>(status))));
    }
  }
  HKEY handle_ = nullptr;
};

// COM for the shell link on the calling thread, whatever its model.
class TComScope {
 public:
  // CoInitializeEx also succeeds when COM is already set up in the same model, and each success is
  // balanced by CoUninitialize. When the thread already uses another model the call fails, COM is
  // still usable, and no CoUninitialize is owed.
  TComScope() : initialized_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~TComScope() {
    if (initialized_) CoUninitialize();
  }
  TComScope(const TComScope&) = delete;
  TComScope& operator=(const TComScope&) = delete;

 private:
  bool initialized_;
};

void CreateShortcut(const std::wstring& linkPath, const std::wstring& target, const std::wstring& description) {
  TComScope com;
  IShellLinkW* link = nullptr;
  // result holds the first failure. The results of SetPath, SetWorkingDirectory and SetDescription
  // are not checked; only creation, QueryInterface and Save decide whether the function throws.
  HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                    reinterpret_cast<void**>(&link));
  if (SUCCEEDED(result)) {
    link->SetPath(target.c_str());
    link->SetWorkingDirectory(FolderOf(target).c_str());
    link->SetDescription(description.c_str());
    IPersistFile* file = nullptr;
    result = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    if (SUCCEEDED(result)) {
      result = file->Save(linkPath.c_str(), TRUE);
      file->Release();
    }
    link->Release();
  }
  if (FAILED(result)) {
    throw Exception(
        Utf8Of(L"cannot create the shortcut " + linkPath + L": " + SystemReason(static_cast<DWORD>(result))));
  }
}

// The account this process runs as, and why a per-user install may not
// happen under it: SYSTEM has no user profile that anybody logs into, and
// an install elevated with another account's credentials would land in
// that account's profile rather than in the signed-in user's.
std::wstring PerUserRefusal() {
  HANDLE token = nullptr;
  // If the process token cannot be opened, the empty result means no refusal.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::wstring refusal;
  // The buffer holds the largest possible SID after the TOKEN_USER header and is aligned so it can
  // be read as TOKEN_USER.
  alignas(TOKEN_USER) BYTE own[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
  DWORD size = 0;
  if (GetTokenInformation(token, TokenUser, own, sizeof(own), &size)) {
    const PSID sid = reinterpret_cast<TOKEN_USER*>(own)->User.Sid;
    TOKEN_ELEVATION elevation{};
    if (IsWellKnownSid(sid, WinLocalSystemSid)) {
      refusal =
          L"a per-user setup cannot install as SYSTEM (as deployment tools run it): there is no user to "
          L"install for; build the setup with --per-machine";
    } else if (GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) &&
               elevation.TokenIsElevated) {
      // The signed-in user is the owner of the shell's process.
      DWORD shellProcess = 0;
      // When there is no shell window, or its process or token cannot be opened, no refusal is
      // made.
      const HWND shell = GetShellWindow();
      if (shell != nullptr) GetWindowThreadProcessId(shell, &shellProcess);
      const HANDLE process =
          shellProcess != 0 ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shellProcess) : nullptr;
      HANDLE shellToken = nullptr;
      if (process != nullptr && OpenProcessToken(process, TOKEN_QUERY, &shellToken)) {
        alignas(TOKEN_USER) BYTE other[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
        if (GetTokenInformation(shellToken, TokenUser, other, sizeof(other), &size) &&
            !EqualSid(sid, reinterpret_cast<TOKEN_USER*>(other)->User.Sid)) {
          refusal =
              L"a per-user setup runs elevated as another account than the signed-in user's and would install "
              L"for that account; run it without elevation";
        }
        CloseHandle(shellToken);
      }
      if (process != nullptr) CloseHandle(process);
    }
  }
  CloseHandle(token);
  return refusal;
}

// The folders of relative names ("a\b\c.txt" gives "a", "a\b"), each once.
void AddParentFolders(const std::string& name, std::vector<std::string>& folders, std::set<std::string>& seen) {
  // Each backslash gives one prefix, so "a\b\c.txt" adds "a" and then "a\b".
  for (size_t at = name.find('\\'); at != std::string::npos; at = name.find('\\', at + 1)) {
    std::string folder = name.substr(0, at);
    std::string key = folder;
    // The key is upper-cased in ASCII only, so "A\b" and "a\B" count once, and the spelling seen
    // first is the one kept.
    std::transform(key.begin(), key.end(), key.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    if (seen.insert(key).second) folders.push_back(std::move(folder));
  }
}

// Counts separators; Install uses it to sort parent folders before their children.
size_t Depth(const std::string& name) { return static_cast<size_t>(std::count(name.begin(), name.end(), '\\')); }

struct TNewFile {
  int Archive;
  std::string Name;  // normalised, UTF-8, "\" between parts
};

}  // namespace

struct TInstallEngine::TState {
  std::wstring Source;
  // The archive library takes UTF-8 paths, so the setup path is converted once here.
  std::string SourceUtf8;
  TLog Log;
  TSetupSettings Settings;
  std::wstring License;
  int Archives = 0;
  std::vector<TNewFile> Files;
  // The sum of the expanded sizes of all members, duplicates included, which is the total
  // onWritten reaches once every member is written.
  uint64_t Space = 0;
  std::wstring InstalledFolder;  // of the entry with this id, when there is one
  // Set at the start of Install so that the engine runs at most one install.
  bool Installed = false;

  explicit TState(std::wstring log) : Log(std::move(log)) {}
};

TInstallEngine::TInstallEngine(const std::wstring& sourcePath, const std::wstring& dataPath,
                               const std::wstring& logPath)
    : state_(std::make_unique<TState>(logPath)) {
  TState& state = *state_;
  state.Source = sourcePath;
  state.SourceUtf8 = Utf8Of(sourcePath);
  // Checked after the source path is stored but before anything is read.
  if (dataPath.empty() || sourcePath.empty()) {
    throw Exception("no /SOURCE= or /DATA= argument: start the installer through its setup program");
  }
  // Archive 1: the settings and the licence beside the installer.
  std::string settingsText;
  std::string licenseText;
  bool installer = false;
  {
    TQXInstCompress component;
    TArchiveReader reader(Utf8Of(dataPath), component, kStrictReading);
    while (reader.Next()) {
      const std::string& name = reader.Member().Name;
      // Names are matched ignoring ASCII case. If a name appears twice, the later content replaces
      // the earlier.
      std::string* text = SameNameIgnoringAsciiCase(name, kSetupSettingsMemberName)  ? &settingsText
                          : SameNameIgnoringAsciiCase(name, kSetupLicenseMemberName) ? &licenseText
                                                                                     : nullptr;
      if (text != nullptr) {
        TMemoryStream data;
        reader.Expand(data);
        text->assign(data.Data().begin(), data.Data().end());
      } else if (SameNameIgnoringAsciiCase(name, kInstallerMemberName)) {
        installer = true;
      }
    }
  }
  // Read whole as the launcher's archive (one holding the installer): only
  // then is the file ours to remove.
  if (installer && !DeleteFileW(dataPath.c_str())) state.Log.Line(LastErrorText(L"cannot remove " + dataPath));
  if (settingsText.empty()) {
    throw Exception(std::string("the setup carries no ") + kSetupSettingsMemberName +
                    " in its first archive: make it with qxarc setup --from");
  }
  state.Settings = TSetupSettings::Parse(settingsText);
  // The id becomes part of a registry key path, where a separator would reach a different key.
  if (state.Settings.Id.find_first_of("\\/") != std::string::npos) {
    throw Exception("the product id \"" + state.Settings.Id + "\" holds a path separator");
  }
  // The UTF-8 byte order mark is dropped before conversion.
  if (licenseText.size() >= 3 && licenseText.compare(0, 3, "\xEF\xBB\xBF") == 0) licenseText.erase(0, 3);
  // A bare LF becomes CRLF and an existing CRLF is left alone, so "a\nb\r\nc" gives "a\r\nb\r\nc".
  for (wchar_t c : WideOf(licenseText)) {
    if (c == L'\n' && (state.License.empty() || state.License.back() != L'\r')) state.License += L'\r';
    state.License += c;
  }

  // Archives 2, 3, ...: their members, for the space and the plan.
  {
    TFileStream setup(state.SourceUtf8, FileMode::OpenReadShared);
    // If no payload archives are found, Archives stays 0 and the loop below reads nothing.
    if (const auto archives = PayloadArchives(setup)) state.Archives = static_cast<int>(archives->size());
  }
  std::set<std::string> seen;
  for (int number = 2; number <= state.Archives; ++number) {
    const std::unique_ptr<TStream> archive = OpenPayloadArchive(state.SourceUtf8, number);
    TQXInstCompress component;
    TArchiveReader reader(*archive, component, kStrictReading);
    while (reader.Next()) {
      const std::string name =
          MemberNameOf(MemberRelativePath(DecodeMemberName(reader.Member().Name, state.Settings.CodePage)));
      state.Space += static_cast<uint32_t>(reader.Member().Header.ExpandedSize);
      // seen holds exact normalised names, so the plan lists each name once, in the order first
      // seen, while Space still counts every member.
      if (seen.insert(name).second) state.Files.push_back({number, name});
    }
  }

  // An installation of this id: the entry names its folder.
  const std::wstring id = WideOf(state.Settings.Id);
  // An entry counts as an installation only when its folder still holds the install record;
  // otherwise IsUpgrade stays false.
  if (auto folder = ReadString(EntryRoot(state.Settings.PerMachine), EntryKey(id), L"InstallLocation")) {
    if (!folder->empty() && Exists(Join(*folder, WideOf(kInstallRecordFileName)))) state.InstalledFolder = *folder;
  }
}

TInstallEngine::~TInstallEngine() = default;

const TSetupSettings& TInstallEngine::Settings() const { return state_->Settings; }
const std::wstring& TInstallEngine::License() const { return state_->License; }
bool TInstallEngine::IsUpgrade() const { return !state_->InstalledFolder.empty(); }
uint64_t TInstallEngine::SpaceNeeded() const { return state_->Space; }

std::wstring TInstallEngine::ProposedFolder() const {
  if (IsUpgrade()) return state_->InstalledFolder;
  // A 32-bit installer gets the 32-bit Program Files from the system.
  const std::wstring base = state_->Settings.PerMachine ? KnownFolder(FOLDERID_ProgramFiles)
                                                        : Join(KnownFolder(FOLDERID_LocalAppData), L"Programs");
  // NamePart keeps the product name a single path element: "A/B" becomes "A_B".
  return Join(base, NamePart(WideOf(state_->Settings.Name)));
}

TOutcome TInstallEngine::Install(const std::wstring& requested, const TProgress& progress) {
  TState& state = *state_;
  const TSetupSettings& settings = state.Settings;
  TOutcome outcome;
  // Sets the code and the reason, logs the reason and returns a copy of outcome.
  auto fail = [&](int code, const std::wstring& reason) {
    outcome.ExitCode = code;
    outcome.Reason = reason;
    state.Log.Line(reason);
    return outcome;
  };
  // Installed is set before any other check, so even a refused call uses up the engine's one run.
  if (state.Installed) return fail(kExitFailed, L"the installer has run already");
  state.Installed = true;
  if (!IsAbsoluteFolder(requested)) {
    return fail(kExitFailed, L"the install folder \"" + requested +
                                 L"\" is not an absolute path (C:\\... or \\\\server\\share\\...)");
  }
  // Per-machine installs skip the account check.
  if (!settings.PerMachine) {
    const std::wstring refusal = PerUserRefusal();
    if (!refusal.empty()) return fail(kExitFailed, refusal);
  }
  // Trailing separators are dropped so that Join and InstallLocation use one form, which Uninstall
  // compares with SameText.
  const std::wstring folder = WithoutTrailingSeparator(requested);
  const std::wstring id = WideOf(settings.Id);
  const std::wstring name = WideOf(settings.Name);
  const HKEY root = EntryRoot(settings.PerMachine);
  state.Log.Line(L"installing " + name + L" " + WideOf(settings.Version) + L" into " + folder);

  TJournal journal(state.Log);
  std::optional<TEntrySnapshot> entry;
  uint64_t done = 0;
  std::wstring current;
  // Adds the bytes written and asks the handler whether to go on. A false answer throws
  // ECancelled, which is caught below and undoes the install.
  const std::function<void(int32_t)> onWritten = [&](int32_t count) {
    done += static_cast<uint64_t>(count);
    if (progress.OnProgress && !progress.OnProgress(current, done, state.Space)) throw ECancelled();
  };
  try {
    // The folder itself and those above it that are missing.
    std::vector<std::wstring> missing;
    for (std::wstring at = folder; !at.empty() && !Exists(at); at = FolderOf(at)) missing.push_back(at);
    for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
      // A folder that appeared in the meantime is accepted and still journaled; rollback removes
      // it only if it is empty.
      if (!CreateDirectoryW(made->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        throw Exception(Utf8Of(LastErrorText(L"cannot create the folder " + *made)));
      }
      journal.CreatedFolder(*made);
    }
    if (!IsFolder(Attributes(folder))) throw Exception(Utf8Of(folder + L" is not a folder"));

    // What an earlier installation here recorded: the plan replaces its
    // files and removes those the new version lacks.
    const std::wstring recordPath = Join(folder, WideOf(kInstallRecordFileName));
    TInstallRecord old;
    // With no record, old stays empty, and the plan has nothing of an earlier version to remove.
    if (Exists(recordPath)) old = TInstallRecord::Parse(ReadFileText(recordPath));
    std::vector<std::string> newFiles;
    for (const TNewFile& file : state.Files) newFiles.push_back(file.Name);
    const TUpgradePlan plan = TUpgradePlan::Make(old, newFiles, settings.Folders);

    TMemberDirectories directories{fs::path(folder)};
    // Makes the folders of a relative path (below the install folder) that
    // are missing, noting each for the rollback.
    auto prepareFolders = [&](const fs::path& relative) {
      // Folders that do not exist yet are journaled before directories.Open is called, so rollback
      // can remove them afterwards if they are empty.
      fs::path at;
      for (const fs::path& part : relative.parent_path()) {
        at /= part;
        const std::wstring full = Join(folder, at.wstring());
        if (!Exists(full)) journal.CreatedFolder(full);
      }
      return directories.Open(relative);
    };

    for (int number = 2; number <= state.Archives; ++number) {
      const std::unique_ptr<TStream> archive = OpenPayloadArchive(state.SourceUtf8, number);
      TQXInstCompress component;
      TArchiveReader reader(*archive, component, kStrictReading);
      while (reader.Next()) {
        const TArchiveMember& member = reader.Member();
        const fs::path relative = MemberRelativePath(DecodeMemberName(member.Name, settings.CodePage));
        const std::wstring target = Join(folder, relative.wstring());
        // current names the file being written, both for the progress handler and as the prefix of
        // a failure reason.
        current = target;
        const TMemberDirectory directory = prepareFolders(relative);
        fs::path leaf = relative.filename();
        bool deferred = false;
        const DWORD existing = Attributes(target);
        // An existing non-folder target is moved aside. If it is in use, the new content is
        // written as name.~qxnew beside it and replaces the original at restart.
        if (existing != INVALID_FILE_ATTRIBUTES && !IsFolder(existing) && !journal.MoveAside(target)) {
          // In use: the new content waits beside it for the restart.
          deferred = true;
          leaf += L".~qxnew";
          // A leftover .~qxnew from an earlier run is cleared first; errors are ignored because
          // the file may not exist.
          ClearReadOnly(Join(folder, (relative.parent_path() / leaf).wstring()));
          DeleteFileW(Join(folder, (relative.parent_path() / leaf).wstring()).c_str());
        }
        TAtomicOutput output(directory, leaf);
        TProgressStream counted(output.Stream(), onWritten);
        reader.Expand(counted);
        output.Commit(false, member.Header.FileDate);
        const std::wstring written = Join(folder, (relative.parent_path() / leaf).wstring());
        if (deferred) {
          journal.Deferred(target, written);
        } else {
          journal.CreatedFile(written);
        }
        // The read-only flag is set after the commit so that the write is not blocked. RollBack
        // and DropCopies clear it again before deleting.
        if ((member.Header.Attributes & FILE_ATTRIBUTE_READONLY) != 0) {
          SetFileAttributesW(written.c_str(), Attributes(written) | FILE_ATTRIBUTE_READONLY);
        }
        // A zero count lets the handler see each finished member, even an empty one, and cancel
        // between members.
        onWritten(0);
      }
    }
    current.clear();

    // The empty folders of the tree.
    for (const std::string& empty : settings.Folders) {
      const fs::path relative = MemberRelativePath(empty);
      // The dummy leaf "-" makes prepareFolders journal the folder itself along with its parents:
      // "docs\empty" journals "docs" and "docs\empty".
      prepareFolders(relative / L"-");
      const std::wstring full = Join(folder, relative.wstring());
      if (!Exists(full)) {
        if (!CreateDirectoryW(full.c_str(), nullptr)) throw Exception(Utf8Of(LastErrorText(L"cannot create " + full)));
        journal.CreatedFolder(full);
      }
    }

    // The files of the old version that the new one lacks: moved aside
    // now, dropped with the other copies at the end.
    std::vector<std::wstring> removeAtRestart;
    // Files in plan.Remove that are missing or have become folders are skipped. Files in use are
    // kept for restart deletion, which is queued only after the entry is written.
    for (const std::string& gone : plan.Remove) {
      const std::wstring full = Join(folder, MemberRelativePath(gone).wstring());
      const DWORD attributes = Attributes(full);
      if (attributes == INVALID_FILE_ATTRIBUTES || IsFolder(attributes)) continue;
      if (!journal.MoveAside(full)) removeAtRestart.push_back(full);
    }

    // The uninstaller and the record of this installation.
    const std::wstring uninstaller = Join(folder, WideOf(kUninstallerFileName));
    // An uninstaller in use stops the install, because it cannot be replaced at restart here.
    if (Exists(uninstaller) && !journal.MoveAside(uninstaller)) {
      throw Exception(Utf8Of(uninstaller + L" is in use"));
    }
    // The copy refuses to overwrite; any old uninstaller was moved aside just before.
    if (!CopyFileW(OwnPath().c_str(), uninstaller.c_str(), TRUE)) {
      throw Exception(Utf8Of(LastErrorText(L"cannot write the uninstaller " + uninstaller)));
    }
    journal.CreatedFile(uninstaller);
    TInstallRecord record;
    record.Files = plan.Write;
    record.Id = settings.Id;
    record.PerMachine = settings.PerMachine;
    std::set<std::string> seenFolders;
    // The recorded folders are the parents of the written files plus the empty folders, each
    // passed with a dummy leaf "\-" so that the folder itself is included.
    for (const std::string& file : plan.Write) AddParentFolders(file, record.Folders, seenFolders);
    for (const std::string& empty : settings.Folders)
      AddParentFolders(MemberNameOf(MemberRelativePath(empty)) + "\\-", record.Folders, seenFolders);
    // A stable sort by depth puts parents before children and keeps the first-seen order among
    // equals. Uninstall walks the list backwards, so children are removed first.
    std::stable_sort(record.Folders.begin(), record.Folders.end(),
                     [](const std::string& a, const std::string& b) { return Depth(a) < Depth(b); });
    if (Exists(recordPath) && !journal.MoveAside(recordPath)) throw Exception(Utf8Of(recordPath + L" is in use"));
    WriteNewFile(recordPath, record.Format());
    journal.CreatedFile(recordPath);

    // The Start-menu shortcut.
    std::wstring shortcut;
    if (!settings.Shortcut.empty()) {
      // The shortcut goes to the all-users or the current user's Programs folder, following the
      // install's scope.
      const std::wstring programs = KnownFolder(settings.PerMachine ? FOLDERID_CommonPrograms : FOLDERID_Programs);
      if (programs.empty()) throw Exception("the Start menu's Programs folder is unknown");
      // The shortcut is named after the product. A file of that name is moved aside, and
      // kShortcutValue records exactly this path for the uninstaller.
      shortcut = Join(programs, NamePart(name) + L".lnk");
      if (Exists(shortcut) && !journal.MoveAside(shortcut)) throw Exception(Utf8Of(shortcut + L" is in use"));
      CreateShortcut(shortcut, Join(folder, MemberRelativePath(settings.Shortcut).wstring()), name);
      journal.CreatedFile(shortcut);
    }

    // The entry in Apps & features, after the files: a failure puts back
    // the values of the installation before.
    const std::wstring key = EntryKey(id);
    // The snapshot is taken after all file steps and just before the entry is written. The list
    // must name every value written below, so a new value needs adding here as well.
    entry.emplace(root, key,
                  std::vector<std::wstring>{L"DisplayName", L"DisplayVersion", L"Publisher", L"InstallLocation",
                                            L"UninstallString", L"QuietUninstallString", L"DisplayIcon",
                                            L"EstimatedSize", L"NoModify", L"NoRepair", kShortcutValue});
    {
      TRegistryKey values(root, key);
      // With id x and a per-machine install this gives the quoted uninstaller path, then
      // /UNINSTALL "/ID=x" /MACHINE, which ParseInstallerCommandLine reads back.
      const std::wstring command = QuoteArgument(uninstaller) + L" /UNINSTALL " + QuoteArgument(L"/ID=" + id) +
                                   (settings.PerMachine ? L" /MACHINE" : L"");
      std::wstring icon = uninstaller;
      // The icon is the shortcut's target, else the Run file, else the uninstaller itself.
      const std::string& iconFile = !settings.Shortcut.empty() ? settings.Shortcut : settings.Run;
      if (!iconFile.empty()) icon = Join(folder, MemberRelativePath(iconFile).wstring());
      values.Set(L"DisplayName", name);
      values.Set(L"DisplayVersion", WideOf(settings.Version));
      values.Set(L"Publisher", WideOf(settings.Publisher));
      values.Set(L"InstallLocation", folder);
      values.Set(L"UninstallString", command);
      values.Set(L"QuietUninstallString", command + L" /S");
      values.Set(L"DisplayIcon", icon);
      // In KiB, rounded up: 1025 bytes gives 2.
      values.Set(L"EstimatedSize", static_cast<DWORD>((state.Space + 1023) / 1024));
      values.Set(L"NoModify", DWORD{1});
      values.Set(L"NoRepair", DWORD{1});
      if (!shortcut.empty()) values.Set(kShortcutValue, shortcut);
    }
    // Deferred replacements are registered only after the entry is written. A refusal here still
    // rolls back everything, entry included.
    bool restart = journal.RegisterDeferred();
    for (const std::wstring& gone : removeAtRestart) {
      if (!MoveFileExW(gone.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        throw Exception(Utf8Of(LastErrorText(gone + L" is in use and cannot be removed at restart either")));
      }
      state.Log.Line(L"in use, removed at restart: " + gone);
      restart = true;
    }
    // From here on nothing fails: the old version's copies go, and the
    // folders it alone used, where empty.
    restart = journal.DropCopies() || restart;
    for (const std::string& unused : plan.RemoveFolders) {
      const std::wstring full = Join(folder, MemberRelativePath(unused).wstring());
      // Reparse points are not removed. RemoveDirectoryW removes only folders that are empty.
      if (!IsReparsePoint(Attributes(full))) RemoveDirectoryW(full.c_str());
    }
    state.Log.Line(L"installed " + DecimalText(plan.Write.size()) + L" files into " + folder +
                   (restart ? L"; a restart completes the installation" : L""));
    outcome.ExitCode = restart ? kExitRestartNeeded : kExitInstalled;
    if (restart) outcome.Reason = L"a restart is needed to replace files in use";
    return outcome;
  } catch (const ECancelled&) {
    // The entry is restored only when its snapshot was taken, which happens after all file steps.
    if (entry) entry->Restore();
    journal.RollBack();
    return fail(kExitCancelled, L"cancelled; the installation was undone");
  } catch (const std::exception& error) {
    if (entry) entry->Restore();
    journal.RollBack();
    std::wstring reason = WideOf(error.what());
    // When the error came from extracting a file, the reason is prefixed with that file's path.
    if (!current.empty()) reason = current + L": " + reason;
    return fail(kExitFailed, reason + L"; nothing was changed");
  }
}

// Without a record, the returned product has an empty Id.
TInstalledProduct InstalledProductIn(const std::wstring& folder) {
  TInstalledProduct product;
  const std::wstring recordPath = Join(WithoutTrailingSeparator(folder), WideOf(kInstallRecordFileName));
  if (!Exists(recordPath)) return product;
  const TInstallRecord record = TInstallRecord::Parse(ReadFileText(recordPath));
  product.Id = WideOf(record.Id);
  product.PerMachine = record.PerMachine;
  return product;
}

TOutcome Uninstall(const TUninstallRequest& request, const TProgress& progress) {
  const TLog log(request.LogPath);
  TOutcome outcome;
  const std::wstring folder = WithoutTrailingSeparator(request.Folder);
  const std::wstring recordPath = Join(folder, WideOf(kInstallRecordFileName));
  bool restart = false;
  // Removes one file of ours; one in use goes at restart.
  auto remove = [&](const std::wstring& path) {
    ClearReadOnly(path);
    if (DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)
      return;
    if (MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
      log.Line(L"in use, removed at restart: " + path);
      restart = true;
    } else {
      log.Line(LastErrorText(L"cannot remove " + path));
    }
  };
  // True when every folder from the install folder down to relative's is a
  // plain folder: a reparse point on the way could lead outside.
  auto plainWay = [&](const fs::path& relative) {
    fs::path at;
    for (const fs::path& part : relative.parent_path()) {
      at /= part;
      if (IsReparsePoint(Attributes(Join(folder, at.wstring())))) return false;
    }
    return true;
  };
  try {
    // The install folder must be absolute and must not itself be a reparse point.
    if (!IsAbsoluteFolder(folder) || IsReparsePoint(Attributes(folder))) {
      throw Exception(Utf8Of(L"the install folder " + folder + L" is not a plain absolute folder"));
    }
    if (!Exists(recordPath)) throw Exception(Utf8Of(L"no installation record in " + folder));
    const TInstallRecord record = TInstallRecord::Parse(ReadFileText(recordPath));
    log.Line(L"uninstalling from " + folder);
    const uint64_t total = record.Files.size();
    uint64_t done = 0;
    for (const std::string& name : record.Files) {
      const fs::path relative = MemberRelativePath(name);
      const std::wstring full = Join(folder, relative.wstring());
      // Progress counts files, not bytes. The handler's answer is ignored, so an uninstall cannot
      // be cancelled.
      if (progress.OnProgress) progress.OnProgress(full, ++done, total);
      if (!plainWay(relative)) {
        log.Line(L"not followed (a reparse point on the way): " + full);
        continue;
      }
      // An entry that has become a folder is left alone.
      if (!IsFolder(Attributes(full))) remove(full);
    }
    remove(recordPath);
    // The uninstaller that started this copy runs from the folder: it is
    // moved out of the way (into the temporary folder) so that the folder
    // can go; whatever cannot be removed goes at restart.
    const std::wstring uninstaller = Join(folder, WideOf(kUninstallerFileName));
    ClearReadOnly(uninstaller);
    // The running uninstaller cannot be deleted but can be renamed. GetTempFileNameW creates an
    // empty file under the new name, which is why the move must be allowed to replace it.
    if (Exists(uninstaller) && !DeleteFileW(uninstaller.c_str())) {
      wchar_t temp[MAX_PATH + 1];
      wchar_t moved[MAX_PATH + 1];
      if (GetTempPathW(MAX_PATH + 1, temp) > 0 && GetTempFileNameW(temp, L"qxu", 0, moved) != 0 &&
          MoveFileExW(uninstaller.c_str(), moved, MOVEFILE_REPLACE_EXISTING)) {
        // Gone when the system next starts, where it lets us ask for that.
        MoveFileExW(moved, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
      } else {
        remove(uninstaller);
      }
    }
    // Walked backwards because Install sorted the list parents first, so children are removed
    // before their parents.
    for (auto name = record.Folders.rbegin(); name != record.Folders.rend(); ++name) {
      const fs::path relative = MemberRelativePath(*name);
      const std::wstring full = Join(folder, relative.wstring());
      if (plainWay(relative) && !IsReparsePoint(Attributes(full))) RemoveDirectoryW(full.c_str());
    }
    RemoveDirectoryW(folder.c_str());  // only when empty: a file the user added keeps it

    // The shortcut the entry names, and the entry.
    if (!request.Id.empty() && request.Id.find_first_of(L"\\/") == std::wstring::npos) {
      const HKEY root = EntryRoot(request.PerMachine);
      const std::wstring key = EntryKey(request.Id);
      const auto location = ReadString(root, key, L"InstallLocation");
      // The entry and the shortcut are touched only when the entry names this folder, so removing
      // a copy elsewhere leaves another installation's entry alone.
      if (location && SameText(WithoutTrailingSeparator(*location), folder)) {
        if (const auto shortcut = ReadString(root, key, kShortcutValue)) {
          // Only a path ending in .lnk is removed.
          if (shortcut->size() > 4 && SameText(shortcut->substr(shortcut->size() - 4), L".lnk")) remove(*shortcut);
        }
        // Failing to delete the key is reported as a failure of the whole uninstall.
        const LONG status = RegDeleteKeyW(root, key.c_str());
        if (status != ERROR_SUCCESS) {
          throw Exception(
              Utf8Of(L"cannot remove the uninstall entry " + key + L": " + SystemReason(static_cast<DWORD>(status))));
        }
      } else {
        log.Line(L"the uninstall entry " + key + L" names another folder; left as it is");
      }
    }
  } catch (const std::exception& error) {
    // Files removed before the error stay removed.
    outcome.ExitCode = kExitFailed;
    outcome.Reason = WideOf(error.what());
    log.Line(outcome.Reason);
    return outcome;
  }
  if (restart) {
    outcome.ExitCode = kExitRestartNeeded;
    outcome.Reason = L"a restart is needed to remove files in use";
  }
  log.Line(restart ? L"uninstalled; a restart completes the removal" : L"uninstalled");
  return outcome;
}

}  // namespace qx::stock
