// The wizard: one modal frame dialog (header band, Back/Next/Cancel) that
// shows one page at a time as a child dialog. Being modal, the dialog
// manager gives the keyboard handling: Tab through the page and the
// buttons, Enter for the default button, Esc for Cancel, Alt+letter for the
// labels' mnemonics. The install runs on a worker thread that posts its
// progress to the frame.
#include "wizard.h"

#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <atomic>
#include <exception>
#include <string_view>
#include <vector>

#include "win_text.h"
#include "wizard_resources.h"

namespace qx::stock {
namespace {

constexpr UINT kMessageProgress = WM_APP + 1;  // the worker has news; read it under the lock
constexpr UINT kMessageDone = WM_APP + 2;      // the worker has ended; its outcome is set
constexpr UINT kMessageRescale = WM_APP + 3;   // the DPI changed: remake the header's font and icon
constexpr int kBarRange = 10000;               // the bar's range: bytes are scaled to it
// The free space is looked up once typing pauses: on a share each look-up
// can take a while, and the field must not stall on every key.
constexpr UINT_PTR kFreeSpaceTimer = 1;
constexpr UINT kFreeSpaceDelayMs = 300;

enum class TPage { Welcome, License, Folder, Progress, Finish };

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// A label text shows '&' as a mnemonic prefix; a name must show it as is.
std::wstring EscapeMnemonics(const std::wstring& text) {
  std::wstring escaped;
  for (const wchar_t c : text) {
    if (c == L'&') escaped += L'&';
    escaped += c;
  }
  return escaped;
}

std::wstring FormatSize(uint64_t bytes) {
  // Whole numbers only, to one decimal as printf's "%.1f" would round it
  // (to nearest, an exact half to even): printf would link the C runtime's
  // floating-point formatting, about 40 KB.
  static const wchar_t* const kUnits[] = {L"KB", L"MB", L"GB", L"TB"};
  if (bytes < 1024) return DecimalText(bytes) + L" bytes";
  size_t unit = 0;
  while (unit + 1 < std::size(kUnits) && bytes >> (10 * (unit + 2)) != 0) ++unit;
  const int shift = 10 * static_cast<int>(unit + 1);
  const uint64_t divisor = uint64_t{1} << shift;
  const uint64_t rest = (bytes & (divisor - 1)) * 10;  // below 10 * 2^40: no overflow
  uint64_t tenths = (bytes >> shift) * 10 + (rest >> shift);
  const uint64_t left = rest & (divisor - 1);
  if (left * 2 > divisor || (left * 2 == divisor && tenths % 2 == 1)) ++tenths;
  return DecimalText(tenths / 10) + L"." + DecimalText(tenths % 10) + L" " + kUnits[unit];
}

std::wstring WindowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<size_t>(length));
  return text;
}

// The folder as typed, tidied: forward slashes as backslashes, surrounding
// blanks and quotes and trailing separators dropped (but "C:\" kept).
std::wstring TidyFolder(std::wstring folder) {
  for (wchar_t& c : folder) {
    if (c == L'/') c = L'\\';
  }
  const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'"'; };
  while (!folder.empty() && blank(folder.back())) folder.pop_back();
  size_t start = 0;
  while (start < folder.size() && blank(folder[start])) ++start;
  folder.erase(0, start);
  while (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
  return folder;
}

// A full path: a drive ("C:\...") or a share ("\\server\share...");
// anything else would depend on the current directory.
bool IsFullPath(const std::wstring& folder) {
  if (folder.size() >= 3 && ((folder[0] >= L'A' && folder[0] <= L'Z') || (folder[0] >= L'a' && folder[0] <= L'z')) &&
      folder[1] == L':' && folder[2] == L'\\') {
    return true;
  }
  if (folder.size() >= 5 && folder.compare(0, 2, L"\\\\") == 0) {
    const size_t serverEnd = folder.find(L'\\', 2);
    return serverEnd != std::wstring::npos && serverEnd > 2 && serverEnd + 1 < folder.size();
  }
  return false;
}

// The folder itself when it exists, else its nearest existing parent: the
// free space and the folder picker's start are taken there.
std::wstring ExistingAncestor(std::wstring folder) {
  while (!folder.empty()) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return folder;
    const size_t slash = folder.find_last_of(L'\\');
    if (slash == std::wstring::npos) break;
    // "C:\x" -> "C:\", never "C:".
    folder.resize(slash == 2 && folder[1] == L':' ? 3 : slash);
  }
  return {};
}

// GetDpiForWindow exists from Windows 10 (1607); before it the system DPI
// is all there is.
UINT WindowDpi(HWND window) {
  using TGetDpiForWindow = UINT(WINAPI*)(HWND);
  static const auto getDpiForWindow = reinterpret_cast<TGetDpiForWindow>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (getDpiForWindow) {
    const UINT dpi = getDpiForWindow(window);
    if (dpi) return dpi;
  }
  const HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

class TWizard {
 public:
  TWizard(TInstallEngine& engine, const TWizardOptions& options) : engine_(engine), options_(options) {
    const TSetupSettings& settings = engine_.Settings();
    product_ = Widen(settings.Name);
    version_ = Widen(settings.Version);
    publisher_ = Widen(settings.Publisher);
    caption_ = product_ + L" " + version_ + L" Setup";
    folder_ = TidyFolder(options_.Folder.empty() ? engine_.ProposedFolder() : options_.Folder);
    pages_.push_back(TPage::Welcome);
    if (!engine_.License().empty()) pages_.push_back(TPage::License);
    pages_.push_back(TPage::Folder);
    pages_.push_back(TPage::Progress);
    pages_.push_back(TPage::Finish);
    InitializeSRWLock(&lock_);
    writing_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  }

  ~TWizard() {
    if (writing_) CloseHandle(writing_);
    if (headerFont_) DeleteObject(headerFont_);
    if (icon_) DestroyIcon(icon_);
    if (smallIcon_) DestroyIcon(smallIcon_);
  }

  int Run() {
    const INT_PTR result = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_QXWIZ_FRAME), nullptr,
                                           &TWizard::FrameProc, reinterpret_cast<LPARAM>(this));
    if (result == -1 || (result == 0 && !ended_)) {
      // No window could be made (a broken resource, no desktop): the
      // caller's log gets the code; there is nothing to show it in.
      return kExitFailed;
    }
    return static_cast<int>(result);
  }

 private:
  static INT_PTR CALLBACK FrameProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtrW(window, DWLP_USER, lParam);
      reinterpret_cast<TWizard*>(lParam)->OnInit(window);
      return FALSE;  // the focus is set by ShowPage
    }
    auto* wizard = reinterpret_cast<TWizard*>(GetWindowLongPtrW(window, DWLP_USER));
    return wizard ? wizard->OnFrameMessage(message, wParam, lParam) : FALSE;
  }

  static INT_PTR CALLBACK PageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtrW(page, DWLP_USER, lParam);
      return FALSE;
    }
    auto* wizard = reinterpret_cast<TWizard*>(GetWindowLongPtrW(page, DWLP_USER));
    if (!wizard) return FALSE;
    switch (message) {
      case WM_COMMAND:
        wizard->OnPageCommand(LOWORD(wParam), HIWORD(wParam));
        return TRUE;
      case WM_CTLCOLORSTATIC:
        // The licence is read-only but is a text to read: shown on the
        // window colour, not greyed.
        if (GetDlgCtrlID(reinterpret_cast<HWND>(lParam)) == IDC_QXWIZ_LICENSE_TEXT) {
          SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOW));
          SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOWTEXT));
          return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_WINDOW));
        }
        return FALSE;
      default:
        return FALSE;
    }
  }

  void OnInit(HWND frame) {
    frame_ = frame;
    SetWindowTextW(frame_, caption_.c_str());
    LoadIcons();
    MakeHeaderFont();
    // The pages go where the placeholder is, first in the tab order so that
    // Tab runs through the page before the buttons.
    RECT area;
    GetWindowRect(GetDlgItem(frame_, IDC_QXWIZ_PAGE_AREA), &area);
    MapWindowPoints(nullptr, frame_, reinterpret_cast<POINT*>(&area), 2);
    for (const TPage page : pages_) {
      const HWND window = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(TemplateOf(page)), frame_,
                                             &TWizard::PageProc, reinterpret_cast<LPARAM>(this));
      SetWindowPos(window, HWND_TOP, area.left, area.top, area.right - area.left, area.bottom - area.top,
                   SWP_NOACTIVATE);
      pageWindows_.push_back(window);
    }
    FillPages();
    ShowPage(0);
  }

  static int TemplateOf(TPage page) {
    switch (page) {
      case TPage::Welcome: return IDD_QXWIZ_WELCOME;
      case TPage::License: return IDD_QXWIZ_LICENSE;
      case TPage::Folder: return IDD_QXWIZ_FOLDER;
      case TPage::Progress: return IDD_QXWIZ_PROGRESS;
      case TPage::Finish: return IDD_QXWIZ_FINISH;
    }
    return IDD_QXWIZ_WELCOME;
  }

  HWND PageWindow(TPage page) const {
    for (size_t i = 0; i < pages_.size(); ++i) {
      if (pages_[i] == page) return pageWindows_[i];
    }
    return nullptr;
  }

  HWND Control(TPage page, int id) const { return GetDlgItem(PageWindow(page), id); }

  // The icon at the size the header and the title bar want at this DPI.
  void LoadIcons() {
    const UINT dpi = WindowDpi(frame_);
    const int large = MulDiv(32, static_cast<int>(dpi), 96);
    const int small = MulDiv(16, static_cast<int>(dpi), 96);
    if (icon_) DestroyIcon(icon_);
    if (smallIcon_) DestroyIcon(smallIcon_);
    icon_ = smallIcon_ = nullptr;
    std::vector<std::wstring> sources;
    if (!options_.IconFile.empty()) sources.push_back(options_.IconFile);
    wchar_t self[MAX_PATH + 1] = {};
    if (GetModuleFileNameW(nullptr, self, MAX_PATH)) sources.emplace_back(self);
    for (const std::wstring& source : sources) {
      if (SHDefExtractIconW(source.c_str(), 0, 0, &icon_, &smallIcon_, MAKELONG(large, small)) == S_OK && icon_) break;
      icon_ = smallIcon_ = nullptr;
    }
    const HICON fallback = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    SendMessageW(frame_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_ ? icon_ : fallback));
    SendMessageW(frame_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_ ? smallIcon_ : fallback));
    iconSize_ = large;
  }

  // The header's title: the dialog's font in bold (the dialog's font
  // already follows the DPI).
  void MakeHeaderFont() {
    LOGFONTW font = {};
    const auto dialogFont = reinterpret_cast<HFONT>(SendMessageW(frame_, WM_GETFONT, 0, 0));
    if (!dialogFont || !GetObjectW(dialogFont, sizeof font, &font)) return;
    font.lfWeight = FW_BOLD;
    const HFONT bold = CreateFontIndirectW(&font);
    if (!bold) return;
    SendDlgItemMessageW(frame_, IDC_QXWIZ_HEADER_TITLE, WM_SETFONT, reinterpret_cast<WPARAM>(bold), TRUE);
    if (headerFont_) DeleteObject(headerFont_);
    headerFont_ = bold;
  }

  void FillPages() {
    std::wstring welcome = L"This will install " + product_ + L" " + version_;
    if (!publisher_.empty()) welcome += L" from " + publisher_;
    welcome += L" on your computer.\r\n\r\n";
    if (engine_.IsUpgrade()) {
      welcome += product_ + L" is installed already in " + engine_.ProposedFolder() +
                 L"; this setup upgrades it to version " + version_ + L".\r\n\r\n";
    }
    welcome += L"Click Next to continue, or Cancel to leave without installing.";
    SetWindowTextW(Control(TPage::Welcome, IDC_QXWIZ_WELCOME_TEXT), welcome.c_str());

    if (HWND license = Control(TPage::License, IDC_QXWIZ_LICENSE_TEXT)) {
      // A multi-line edit breaks lines at CR LF only.
      std::wstring text;
      for (const wchar_t c : engine_.License()) {
        if (c == L'\n' && (text.empty() || text.back() != L'\r')) text += L'\r';
        text += c;
      }
      SetWindowTextW(license, text.c_str());
    }

    const std::wstring intro = L"Setup will install " + product_ +
                               L" into this folder. To install it elsewhere, type a full path or click Browse.";
    SetWindowTextW(Control(TPage::Folder, IDC_QXWIZ_FOLDER_INTRO), intro.c_str());
    SetWindowTextW(Control(TPage::Folder, IDC_QXWIZ_FOLDER_EDIT), folder_.c_str());
    const std::wstring needed = L"Space needed: " + FormatSize(engine_.SpaceNeeded());
    SetWindowTextW(Control(TPage::Folder, IDC_QXWIZ_SPACE_NEEDED), needed.c_str());
    UpdateFreeSpace();

    SendMessageW(Control(TPage::Progress, IDC_QXWIZ_PROGRESS_BAR), PBM_SETRANGE32, 0, kBarRange);
  }

  // The free space of the drive the folder would be on; shown as unknown
  // while the path names no existing drive or share.
  void UpdateFreeSpace() {
    const std::wstring folder = TidyFolder(WindowText(Control(TPage::Folder, IDC_QXWIZ_FOLDER_EDIT)));
    std::wstring text = L"Space available: ";
    ULARGE_INTEGER available = {};
    const std::wstring existing = IsFullPath(folder) ? ExistingAncestor(folder) : std::wstring();
    if (!existing.empty() && GetDiskFreeSpaceExW(existing.c_str(), &available, nullptr, nullptr)) {
      text += FormatSize(available.QuadPart);
    } else {
      text += L"unknown";
    }
    SetWindowTextW(Control(TPage::Folder, IDC_QXWIZ_SPACE_FREE), text.c_str());
  }

  void SetHeader(const std::wstring& title, const std::wstring& subtitle) {
    SetDlgItemTextW(frame_, IDC_QXWIZ_HEADER_TITLE, title.c_str());
    SetDlgItemTextW(frame_, IDC_QXWIZ_HEADER_SUBTITLE, subtitle.c_str());
  }

  void SetButtons(bool back, bool next, const wchar_t* nextLabel, bool cancel) {
    EnableWindow(GetDlgItem(frame_, IDC_QXWIZ_BACK), back);
    EnableWindow(GetDlgItem(frame_, IDC_QXWIZ_NEXT), next);
    SetDlgItemTextW(frame_, IDC_QXWIZ_NEXT, nextLabel);
    EnableWindow(GetDlgItem(frame_, IDCANCEL), cancel);
  }

  void Focus(HWND control) { SendMessageW(frame_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE); }

  void ShowPage(size_t index) {
    current_ = index;
    for (size_t i = 0; i < pageWindows_.size(); ++i) ShowWindow(pageWindows_[i], i == index ? SW_SHOW : SW_HIDE);
    const HWND next = GetDlgItem(frame_, IDC_QXWIZ_NEXT);
    switch (pages_[index]) {
      case TPage::Welcome:
        SetHeader(product_ + L" " + version_, publisher_.empty() ? L"Welcome" : L"Published by " + publisher_);
        SetButtons(false, true, L"&Next >", true);
        Focus(next);
        break;
      case TPage::License: {
        SetHeader(L"Licence agreement", L"Please read the terms under which " + product_ + L" is licensed.");
        const bool accepted = IsDlgButtonChecked(PageWindow(TPage::License), IDC_QXWIZ_LICENSE_ACCEPT) == BST_CHECKED;
        SetButtons(true, accepted, L"&Next >", true);
        Focus(Control(TPage::License, IDC_QXWIZ_LICENSE_ACCEPT));
        break;
      }
      case TPage::Folder: {
        SetHeader(L"Destination folder", L"Choose where to install " + product_ + L".");
        SetButtons(true, true, L"&Install", true);
        const HWND edit = Control(TPage::Folder, IDC_QXWIZ_FOLDER_EDIT);
        Focus(edit);
        SendMessageW(edit, EM_SETSEL, 0, -1);
        break;
      }
      case TPage::Progress:
        SetHeader(L"Installing", L"Please wait while " + product_ + L" is installed.");
        SetButtons(false, false, L"&Next >", true);
        Focus(GetDlgItem(frame_, IDCANCEL));
        break;
      case TPage::Finish:
        SetButtons(false, true, L"&Finish", false);
        Focus(next);
        break;
    }
    // The default button stays Next (or Finish) on every page.
    SendMessageW(frame_, DM_SETDEFID, IDC_QXWIZ_NEXT, 0);
  }

  INT_PTR OnFrameMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case WM_COMMAND:
        OnFrameCommand(LOWORD(wParam));
        return TRUE;
      case WM_CLOSE:
        // The title bar's close box is Cancel, with the same question.
        OnFrameCommand(IDCANCEL);
        return TRUE;
      case WM_PAINT: {
        PAINTSTRUCT paint;
        const HDC dc = BeginPaint(frame_, &paint);
        RECT line;
        GetWindowRect(GetDlgItem(frame_, IDC_QXWIZ_HEADER_LINE), &line);
        MapWindowPoints(nullptr, frame_, reinterpret_cast<POINT*>(&line), 2);
        RECT band;
        GetClientRect(frame_, &band);
        band.bottom = line.top;
        FillRect(dc, &band, GetSysColorBrush(COLOR_WINDOW));
        RECT margin = {7, 7, 0, 0};
        MapDialogRect(frame_, &margin);
        const HICON icon = icon_ ? icon_ : LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
        DrawIconEx(dc, margin.left, (band.bottom - iconSize_) / 2, icon, iconSize_, iconSize_, 0, nullptr, DI_NORMAL);
        EndPaint(frame_, &paint);
        return TRUE;
      }
      case WM_CTLCOLORSTATIC: {
        const int id = GetDlgCtrlID(reinterpret_cast<HWND>(lParam));
        if (id != IDC_QXWIZ_HEADER_TITLE && id != IDC_QXWIZ_HEADER_SUBTITLE) return FALSE;
        SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOW));
        SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOWTEXT));
        return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_WINDOW));
      }
      case 0x02E0:  // WM_DPICHANGED: the dialog manager rescales the controls; the header is ours
        PostMessageW(frame_, kMessageRescale, 0, 0);
        return FALSE;
      case kMessageRescale:
        LoadIcons();
        MakeHeaderFont();
        InvalidateRect(frame_, nullptr, TRUE);
        return TRUE;
      case WM_TIMER:
        if (wParam != kFreeSpaceTimer) return FALSE;
        KillTimer(frame_, kFreeSpaceTimer);
        UpdateFreeSpace();
        return TRUE;
      case kMessageProgress:
        OnProgress();
        return TRUE;
      case kMessageDone:
        OnInstallDone();
        return TRUE;
      default:
        return FALSE;
    }
  }

  void OnFrameCommand(int id) {
    const HWND button = GetDlgItem(frame_, id);
    const bool closingLastPage = id == IDCANCEL && pages_[current_] == TPage::Finish;
    if ((id == IDC_QXWIZ_NEXT || id == IDC_QXWIZ_BACK || id == IDCANCEL) && !IsWindowEnabled(button) &&
        !closingLastPage) {
      // Enter, Esc or the close box while the button is off (Cancel while
      // the rollback runs): nothing to do.
      return;
    }
    switch (id) {
      case IDC_QXWIZ_BACK:
        if (current_ > 0 && pages_[current_] != TPage::Progress && pages_[current_] != TPage::Finish) {
          ShowPage(current_ - 1);
        }
        break;
      case IDC_QXWIZ_NEXT:
        OnNext();
        break;
      case IDCANCEL:
        OnCancel();
        break;
      default:
        break;
    }
  }

  void OnPageCommand(int id, int code) {
    switch (id) {
      case IDC_QXWIZ_LICENSE_ACCEPT:
        if (code == BN_CLICKED) {
          const bool accepted =
              IsDlgButtonChecked(PageWindow(TPage::License), IDC_QXWIZ_LICENSE_ACCEPT) == BST_CHECKED;
          EnableWindow(GetDlgItem(frame_, IDC_QXWIZ_NEXT), accepted);
        }
        break;
      case IDC_QXWIZ_FOLDER_EDIT:
        if (code == EN_CHANGE) SetTimer(frame_, kFreeSpaceTimer, kFreeSpaceDelayMs, nullptr);
        break;
      case IDC_QXWIZ_FOLDER_BROWSE:
        if (code == BN_CLICKED) Browse();
        break;
      case IDOK:
      case IDCANCEL:
        // Enter or Esc that reached a page (a multi-line edit passes them
        // to its own parent) mean what they mean to the frame.
        OnFrameCommand(id == IDOK ? IDC_QXWIZ_NEXT : IDCANCEL);
        break;
      default:
        break;
    }
  }

  void OnNext() {
    switch (pages_[current_]) {
      case TPage::Welcome:
      case TPage::License:
        ShowPage(current_ + 1);
        break;
      case TPage::Folder:
        if (AcceptFolder()) StartInstall();
        break;
      case TPage::Progress:
        break;
      case TPage::Finish:
        Finish();
        break;
    }
  }

  int Ask(const std::wstring& question, UINT icon) {
    return MessageBoxW(frame_, question.c_str(), caption_.c_str(), MB_YESNO | MB_DEFBUTTON2 | icon);
  }

  void Tell(const std::wstring& message) { MessageBoxW(frame_, message.c_str(), caption_.c_str(), MB_OK | MB_ICONWARNING); }

  void OnCancel() {
    switch (pages_[current_]) {
      case TPage::Progress: {
        if (cancelRequested_.load()) return;
        // The engine waits at its next step while the question is open:
        // nothing more is written while the user decides.
        if (writing_) ResetEvent(writing_);
        const bool cancel =
            Ask(L"Cancel the installation? What has been installed so far will be removed.", MB_ICONQUESTION) == IDYES;
        // The worker may have ended before it reached a step.
        if (cancel && pages_[current_] == TPage::Progress) {
          cancelRequested_.store(true);
          SetDlgItemTextW(PageWindow(TPage::Progress), IDC_QXWIZ_PROGRESS_STATUS,
                          L"Cancelling: undoing the changes made so far...");
          EnableWindow(GetDlgItem(frame_, IDCANCEL), FALSE);
        }
        if (writing_) SetEvent(writing_);
        break;
      }
      case TPage::Finish:
        // Esc on the last page ends the wizard as Finish does, without
        // starting the program.
        End(outcome_.ExitCode);
        break;
      default:
        if (Ask(L"Leave setup? " + product_ + L" will not be installed.", MB_ICONQUESTION) == IDYES) {
          End(kExitCancelled);
        }
        break;
    }
  }

  // Checks the folder typed; says what is wrong with it otherwise.
  bool AcceptFolder() {
    const HWND edit = Control(TPage::Folder, IDC_QXWIZ_FOLDER_EDIT);
    const std::wstring folder = TidyFolder(WindowText(edit));
    if (!IsFullPath(folder)) {
      Tell(L"Please enter a full path, with its drive (such as C:\\Programs\\" + product_ +
           L") or a network share (\\\\server\\share\\...).");
      Focus(edit);
      return false;
    }
    const std::wstring existing = ExistingAncestor(folder);
    if (existing.empty()) {
      Tell(L"The drive or share of " + folder + L" cannot be reached. Please choose another folder.");
      Focus(edit);
      return false;
    }
    ULARGE_INTEGER available = {};
    if (GetDiskFreeSpaceExW(existing.c_str(), &available, nullptr, nullptr) &&
        available.QuadPart < engine_.SpaceNeeded()) {
      Tell(L"There is not enough space on the drive of " + folder + L": " + product_ + L" needs " +
           FormatSize(engine_.SpaceNeeded()) + L", and " + FormatSize(available.QuadPart) +
           L" are available. Please free some space or choose another drive.");
      Focus(edit);
      return false;
    }
    folder_ = folder;
    return true;
  }

  void Browse() {
    const HWND edit = Control(TPage::Folder, IDC_QXWIZ_FOLDER_EDIT);
    const std::wstring start = ExistingAncestor(TidyFolder(WindowText(edit)));
    std::wstring chosen;
    IFileOpenDialog* dialog = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                   reinterpret_cast<void**>(&dialog)))) {
      FILEOPENDIALOGOPTIONS flags = 0;
      dialog->GetOptions(&flags);
      dialog->SetOptions(flags | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
      dialog->SetTitle(L"Choose the destination folder");
      IShellItem* startItem = nullptr;
      if (!start.empty() && SUCCEEDED(SHCreateItemFromParsingName(start.c_str(), nullptr, IID_IShellItem,
                                                                  reinterpret_cast<void**>(&startItem)))) {
        dialog->SetFolder(startItem);
        startItem->Release();
      }
      IShellItem* result = nullptr;
      if (SUCCEEDED(dialog->Show(frame_)) && SUCCEEDED(dialog->GetResult(&result))) {
        wchar_t* path = nullptr;
        if (SUCCEEDED(result->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
          chosen = path;
          CoTaskMemFree(path);
        }
        result->Release();
      }
      dialog->Release();
    } else {
      // Systems without the item dialog: the older folder browser.
      BROWSEINFOW info = {};
      info.hwndOwner = frame_;
      info.lpszTitle = L"Choose the destination folder";
      info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
      if (PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info)) {
        wchar_t path[MAX_PATH + 1] = {};
        if (SHGetPathFromIDListW(list, path)) chosen = path;
        CoTaskMemFree(list);
      }
    }
    if (chosen.empty()) return;
    // A folder picked is where the product's own folder goes, unless it is
    // that folder already.
    std::wstring folder = TidyFolder(chosen);
    const size_t slash = folder.find_last_of(L'\\');
    const std::wstring leaf = slash == std::wstring::npos ? folder : folder.substr(slash + 1);
    if (CompareStringOrdinal(leaf.c_str(), -1, product_.c_str(), -1, TRUE) != CSTR_EQUAL) {
      if (folder.back() != L'\\') folder += L'\\';
      folder += product_;
    }
    SetWindowTextW(edit, folder.c_str());
    Focus(edit);
  }

  void StartInstall() {
    ShowPage(current_ + 1);
    SetDlgItemTextW(PageWindow(TPage::Progress), IDC_QXWIZ_PROGRESS_STATUS,
                    (L"Installing " + product_ + L" into " + folder_ + L"...").c_str());
    worker_ = CreateThread(nullptr, 0, &TWizard::InstallThread, this, 0, nullptr);
    if (!worker_) {
      outcome_ = {kExitFailed, L"the installation could not be started (no thread)"};
      OnInstallDone();
    }
  }

  static DWORD WINAPI InstallThread(void* context) {
    auto* wizard = static_cast<TWizard*>(context);
    TProgress progress;
    progress.OnProgress = [wizard](const std::wstring& file, uint64_t done, uint64_t total) {
      AcquireSRWLockExclusive(&wizard->lock_);
      wizard->file_ = file;
      wizard->bytesDone_ = done;
      wizard->bytesTotal_ = total;
      ReleaseSRWLockExclusive(&wizard->lock_);
      // One message in the queue at a time: a fast engine does not flood
      // the window, which reads the latest state when it gets to it.
      if (!wizard->progressPosted_.exchange(true)) PostMessageW(wizard->frame_, kMessageProgress, 0, 0);
      if (wizard->writing_) WaitForSingleObject(wizard->writing_, INFINITE);
      return !wizard->cancelRequested_.load();
    };
    TOutcome outcome;
    try {
      outcome = wizard->engine_.Install(wizard->folder_, progress);
    } catch (const std::exception& error) {
      outcome = {kExitFailed, Widen(error.what())};
    } catch (...) {
      outcome = {kExitFailed, L"an unexpected error ended the installation"};
    }
    wizard->outcome_ = outcome;
    PostMessageW(wizard->frame_, kMessageDone, 0, 0);
    return 0;
  }

  void OnProgress() {
    progressPosted_.store(false);
    AcquireSRWLockShared(&lock_);
    const std::wstring file = file_;
    const uint64_t done = bytesDone_;
    const uint64_t total = bytesTotal_;
    ReleaseSRWLockShared(&lock_);
    const HWND page = PageWindow(TPage::Progress);
    const int position = total ? static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * kBarRange) : 0;
    SendDlgItemMessageW(page, IDC_QXWIZ_PROGRESS_BAR, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    SetDlgItemTextW(page, IDC_QXWIZ_PROGRESS_FILE, file.c_str());
    const std::wstring bytes = FormatSize(done) + L" of " + FormatSize(total);
    SetDlgItemTextW(page, IDC_QXWIZ_PROGRESS_BYTES, bytes.c_str());
  }

  void OnInstallDone() {
    if (worker_) {
      WaitForSingleObject(worker_, INFINITE);
      CloseHandle(worker_);
      worker_ = nullptr;
    }
    const std::wstring name = product_ + L" " + version_;
    std::wstring text;
    bool offerRun = false;
    switch (outcome_.ExitCode) {
      case kExitInstalled:
        SetHeader(L"Installation complete", name + L" is installed.");
        text = name + L" has been installed in " + folder_ + L".";
        offerRun = !engine_.Settings().Run.empty();
        break;
      case kExitRestartNeeded:
        SetHeader(L"Installation complete", name + L" is installed; Windows must restart to finish.");
        text = name + L" has been installed in " + folder_ +
               L".\r\n\r\nSome files were in use; they will be replaced when Windows restarts. Please restart "
               L"Windows before using " + product_ + L".";
        break;
      case kExitCancelled:
        SetHeader(L"Installation cancelled", name + L" was not installed.");
        text = L"The installation was cancelled. Nothing was changed on this computer.";
        break;
      default:
        SetHeader(L"Installation failed", name + L" could not be installed.");
        text = L"The installation failed, and nothing was changed on this computer.\r\n\r\nReason: " +
               (outcome_.Reason.empty() ? std::wstring(L"unknown") : outcome_.Reason);
        break;
    }
    const HWND page = PageWindow(TPage::Finish);
    SetDlgItemTextW(page, IDC_QXWIZ_FINISH_TEXT, text.c_str());
    const HWND run = GetDlgItem(page, IDC_QXWIZ_FINISH_RUN);
    if (offerRun) {
      SetWindowTextW(run, (L"&Run " + EscapeMnemonics(product_)).c_str());
      CheckDlgButton(page, IDC_QXWIZ_FINISH_RUN, BST_CHECKED);
    }
    ShowWindow(run, offerRun ? SW_SHOW : SW_HIDE);
    EnableWindow(run, offerRun);
    ShowPage(pages_.size() - 1);
  }

  void Finish() {
    const HWND page = PageWindow(TPage::Finish);
    if (IsWindowEnabled(GetDlgItem(page, IDC_QXWIZ_FINISH_RUN)) &&
        IsDlgButtonChecked(page, IDC_QXWIZ_FINISH_RUN) == BST_CHECKED) {
      StartProgram();
    }
    End(outcome_.ExitCode);
  }

  // The installed program, started in its own folder. A program that will
  // not start leaves the installation as it is, and says so.
  void StartProgram() {
    std::wstring relative = Widen(engine_.Settings().Run);
    for (wchar_t& c : relative) {
      if (c == L'/') c = L'\\';
    }
    const std::wstring program = folder_ + (folder_.back() == L'\\' ? L"" : L"\\") + relative;
    std::wstring directory = program.substr(0, program.find_last_of(L'\\'));
    std::wstring commandLine = L"\"" + program + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, directory.c_str(),
                       &startup, &process)) {
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    } else {
      Tell(product_ + L" is installed, but " + program + L" could not be started (error " +
           DecimalText(GetLastError()) + L").");
    }
  }

  void End(int exitCode) {
    ended_ = true;
    EndDialog(frame_, exitCode);
  }

  TInstallEngine& engine_;
  const TWizardOptions& options_;
  std::wstring product_, version_, publisher_, caption_;
  std::wstring folder_;
  std::vector<TPage> pages_;
  std::vector<HWND> pageWindows_;
  size_t current_ = 0;
  HWND frame_ = nullptr;
  HFONT headerFont_ = nullptr;
  HICON icon_ = nullptr;
  HICON smallIcon_ = nullptr;
  int iconSize_ = 32;
  bool ended_ = false;

  // Shared with the worker thread.
  HANDLE worker_ = nullptr;
  SRWLOCK lock_;
  std::wstring file_;
  uint64_t bytesDone_ = 0;
  uint64_t bytesTotal_ = 0;
  std::atomic<bool> progressPosted_{false};
  std::atomic<bool> cancelRequested_{false};
  HANDLE writing_ = nullptr;  // reset while the cancel question is open
  TOutcome outcome_;  // written by the worker before it posts kMessageDone
};

}  // namespace

int RunWizard(TInstallEngine& engine, const TWizardOptions& options) {
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  // The folder picker is a COM object wanting a single-threaded apartment.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  TWizard wizard(engine, options);
  const int exitCode = wizard.Run();
  if (SUCCEEDED(com)) CoUninitialize();
  return exitCode;
}

}  // namespace qx::stock
