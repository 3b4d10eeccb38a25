// The end-to-end tests' stand-in for the user: one command per run, results as
// UTF-8 on standard output, exit code 0 on success and 1 on failure or timeout.
//
//   driver box [--timeout-ms N]     read and close the next "Velmo Books" message box:
//                                   prints "icon=error|warning|information|question|none",
//                                   then the box's text and a line break
//                                   (with --press yes|no: answer a Yes/No box so)
//   driver nobox [--ms N]           succeed when no such box appears within N ms (1000)
//                                   (both with --caption TEXT: a box of that caption instead)
//   driver box-rect [--timeout-ms N]  where the next such box lies, left open:
//                                   "box=L T R B", "ok=L T R B" (its OK button) and
//                                   "screen=W H", in screen pixels, then
//                                   "default=yes|no|ok|cancel|none": the button that
//                                   Enter would press
//   driver menu <position>          open the tray menu and choose the item at that
//                                   1-based position (separators do not count); a
//                                   negative one counts from the bottom (-1: the last)
//   driver screenshot-menu <out.bmp>  once the launcher's menu is open (a person opened
//                                   it), save it to out.bmp and the whole screen to
//                                   out-screen.bmp; prints both paths, then
//                                   "menu=left,top,right,bottom" in screen pixels
//   driver screenshot <out.bmp>     save the whole screen to out.bmp
//   driver tray-icon-size [--timeout-ms N]  the size of the tray icon's image as the
//                                   launcher loaded it last: "size=N"
//   driver menu-shown [--timeout-ms N]    the launcher's menu is open (within N ms)
//   driver menu-gone [--timeout-ms N]     no menu of the launcher is open (within N ms)
//   driver tooltip                  the tray icon's tooltip (mirrored in the window caption)
//   driver tray-exists [--timeout-ms N]   the launcher's tray window exists (within N ms)
//   driver wait-no-tray [--timeout-ms N]  the tray window is gone (within N ms)
//   driver broadcast-taskbarcreated       what Explorer sends after it restarted
//   driver endsession               WM_QUERYENDSESSION, then WM_ENDSESSION(TRUE), to the
//                                   tray window; waits for both to return
//   driver [--env NAME=VALUE] [--unset NAME] [--cwd DIR] run <exe> [args...]
//                                   start a program with that environment, wait, and
//                                   exit with its exit code
//   driver [--cwd DIR] run-line <command line>   run the command line as it stands, as typed
//                                   at a prompt (no quotes added), wait, exit with its exit code
//   driver [same options] spawn <exe> [args...]   the same without waiting; prints the pid.
//                                   Under Wine the child keeps the driver's standard
//                                   error open: read the pid, do not wait for EOF there
//   driver kill <pid> / driver alive <pid>
//   driver hold <file>              open the file with no sharing at all, print "held" and
//                                   keep it so until killed, as another program may
//                                   (with --share: sharing reading and writing, not deleting)
//   driver squat event|mutex <name>  make that named object first, as another account
//                                   would (owned by it, open to everyone), print "held"
//                                   and keep it until killed
//   driver processes                "pid threads name" for every running process
//   driver shortcut <file.lnk>      what the shell reads from a shortcut, one "key=value" a
//                                   line: target, arguments, folder (working), icon, index
//   driver desktop                  a top-level window can be made (the desktop is up)
//
// Every wait ends after --timeout-ms (default 10000).

#include <windows.h>

#include "quote_arg.h"

#include <sddl.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/tray_internal.h"

namespace {

using velmo::trayinternal::kIconCallback;
using velmo::trayinternal::kIconSizeProp;
using velmo::trayinternal::kWindowClass;

constexpr wchar_t kCaption[] = L"Velmo Books";

// --- output -----------------------------------------------------------------

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Raw bytes, so a pipe gets UTF-8 and no code-page conversion.
bool writeBytes(DWORD stream, const std::string& bytes) {
  DWORD written = 0;
  return WriteFile(GetStdHandle(stream), bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

bool out(const std::wstring& line) {
  return writeBytes(STD_OUTPUT_HANDLE, utf8(line) + "\n");
}

int fail(const std::wstring& message) {
  writeBytes(STD_ERROR_HANDLE, "driver: " + utf8(message) + "\n");
  return 1;
}

std::wstring lastError() {
  return L" (error " + std::to_wstring(GetLastError()) + L")";
}

// --- waiting ------------------------------------------------------------------

// Polls until `found` is true or `ms` have passed; true when found.
template <typename F>
bool waitFor(int ms, F found) {
  const ULONGLONG end = GetTickCount64() + ULONGLONG(ms < 0 ? 0 : ms);
  for (;;) {
    if (found()) return true;
    if (GetTickCount64() >= end) return false;
    Sleep(20);
  }
}

HWND trayWindow() {
  return FindWindowW(kWindowClass, nullptr);
}

HWND messageBox(const std::wstring& caption = kCaption) {
  for (HWND box = FindWindowExW(nullptr, nullptr, L"#32770", caption.c_str()); box != nullptr;
       box = FindWindowExW(nullptr, box, L"#32770", caption.c_str())) {
    // Visible only once WM_INITDIALOG has filled in the text and the icon. A setup's
    // own window has the same class and caption, but holds its pages as dialogs.
    if (IsWindowVisible(box) && FindWindowExW(box, nullptr, L"#32770", nullptr) == nullptr) {
      return box;
    }
  }
  return nullptr;
}

// The visible pop-up menu of the process that owns `owner`.
HWND menuOf(HWND owner) {
  DWORD ownerPid = 0;
  GetWindowThreadProcessId(owner, &ownerPid);
  for (HWND h = FindWindowExW(nullptr, nullptr, L"#32768", nullptr); h != nullptr;
       h = FindWindowExW(nullptr, h, L"#32768", nullptr)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (pid == ownerPid && IsWindowVisible(h)) return h;
  }
  return nullptr;
}

// The launcher's open pop-up menu, if it has one open.
HWND launcherMenu() {
  HWND tray = trayWindow();
  return tray != nullptr ? menuOf(tray) : nullptr;
}

// --- screen captures ------------------------------------------------------------

// A 32-bit top-down bitmap holding a copy of a screen rectangle.
class Shot {
 public:
  explicit Shot(const RECT& r) : w_(r.right - r.left), h_(r.bottom - r.top) {
    if (w_ <= 0 || h_ <= 0) return;
    HDC screen = GetDC(nullptr);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w_;
    bi.bmiHeader.biHeight = -h_;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    dc_ = CreateCompatibleDC(screen);
    bitmap_ = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (dc_ != nullptr && bitmap_ != nullptr) {
      SelectObject(dc_, bitmap_);
      if (BitBlt(dc_, 0, 0, w_, h_, screen, r.left, r.top, SRCCOPY)) {
        GdiFlush();
        bits_ = static_cast<DWORD*>(bits);
      }
    }
    ReleaseDC(nullptr, screen);
  }
  ~Shot() {
    if (dc_ != nullptr) DeleteDC(dc_);
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
  }
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;

  bool ok() const { return bits_ != nullptr; }
  std::vector<DWORD> pixels() const { return {bits_, bits_ + std::size_t(w_) * h_}; }
  void restore(const std::vector<DWORD>& pixels) { std::copy(pixels.begin(), pixels.end(), bits_); }
  void drawIcon(HICON icon) {
    DrawIconEx(dc_, 0, 0, icon, 0, 0, 0, nullptr, DI_NORMAL);
    GdiFlush();
  }

  bool saveBmp(const std::wstring& path) const {
    BITMAPINFOHEADER info{};
    info.biSize = sizeof(info);
    info.biWidth = w_;
    info.biHeight = h_;  // bottom-up: what every reader takes
    info.biPlanes = 1;
    info.biBitCount = 32;
    info.biCompression = BI_RGB;
    const DWORD imageBytes = DWORD(w_) * DWORD(h_) * 4;
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;  // "BM"
    file.bfOffBits = sizeof(file) + sizeof(info);
    file.bfSize = file.bfOffBits + imageBytes;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    bool ok = WriteFile(f, &file, sizeof(file), &n, nullptr) &&
              WriteFile(f, &info, sizeof(info), &n, nullptr);
    for (int y = h_ - 1; ok && y >= 0; --y) {
      ok = WriteFile(f, bits_ + std::size_t(y) * w_, DWORD(w_) * 4, &n, nullptr);
    }
    return CloseHandle(f) && ok;
  }

 private:
  int w_, h_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  DWORD* bits_ = nullptr;
};

// --- message boxes ------------------------------------------------------------

struct BoxParts {
  HWND icon = nullptr;  // the Static with SS_ICON
  HWND text = nullptr;  // the Static without it
};

BOOL CALLBACK collectStatic(HWND child, LPARAM param) {
  auto* parts = reinterpret_cast<BoxParts*>(param);
  wchar_t name[32] = L"";
  GetClassNameW(child, name, 32);
  if (lstrcmpiW(name, L"Static") != 0) return TRUE;
  if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
    parts->icon = child;
  } else if (parts->text == nullptr) {
    parts->text = child;
  }
  return TRUE;
}

std::wstring windowText(HWND h) {
  std::wstring text(std::size_t(GetWindowTextLengthW(h)) + 1, L'\0');
  text.resize(std::size_t(GetWindowTextW(h, text.data(), int(text.size()))));
  return text;
}

struct Candidate {
  const wchar_t* name;
  LPCWSTR id;
};
const Candidate kIcons[] = {{L"error", IDI_ERROR},
                            {L"warning", IDI_WARNING},
                            {L"information", IDI_INFORMATION},
                            {L"question", IDI_QUESTION}};

// Drawing the shown icon again over a capture of itself changes almost
// nothing; any other icon changes a lot. Used where the handles differ per
// process (Wine), so that comparing them tells nothing.
std::optional<std::wstring> iconByPixels(HWND iconControl) {
  RECT r{};
  GetWindowRect(iconControl, &r);
  // The box may not have painted yet: look again until one candidate stands out.
  for (int attempt = 0; attempt < 40; ++attempt, Sleep(50)) {
    Shot shot(r);
    if (!shot.ok()) return std::nullopt;
    const std::vector<DWORD> before = shot.pixels();
    long long best = -1, second = -1;
    const wchar_t* bestName = nullptr;
    for (const Candidate& c : kIcons) {
      shot.restore(before);
      shot.drawIcon(LoadIconW(nullptr, c.id));
      const std::vector<DWORD> after = shot.pixels();
      long long diff = 0;
      for (std::size_t i = 0; i < before.size(); ++i) {
        for (int shift = 0; shift < 24; shift += 8) {
          int a = int((before[i] >> shift) & 0xFF), b = int((after[i] >> shift) & 0xFF);
          diff += a > b ? a - b : b - a;
        }
      }
      if (best < 0 || diff < best) {
        second = best;
        best = diff;
        bestName = c.name;
      } else if (second < 0 || diff < second) {
        second = diff;
      }
    }
    if (best * 2 < second) return std::wstring(bestName);
  }
  return std::nullopt;
}

std::optional<std::wstring> boxIcon(HWND iconControl) {
  if (iconControl == nullptr || !IsWindowVisible(iconControl)) return L"none";
  auto shown = reinterpret_cast<HICON>(SendMessageW(iconControl, STM_GETICON, 0, 0));
  if (shown == nullptr) return L"none";
  // On Windows the system icons are shared, so the handles match.
  for (const Candidate& c : kIcons) {
    if (shown == LoadIconW(nullptr, c.id)) return std::wstring(c.name);
  }
  return iconByPixels(iconControl);
}

int box(int timeoutMs, const std::wstring& caption, WPARAM press) {
  HWND found = nullptr;
  if (!waitFor(timeoutMs, [&] { return (found = messageBox(caption)) != nullptr; })) {
    return fail(L"no message box captioned \"" + caption + L"\" appeared");
  }
  BoxParts parts;
  EnumChildWindows(found, collectStatic, reinterpret_cast<LPARAM>(&parts));
  if (parts.text == nullptr) return fail(L"the box has no text control");
  std::optional<std::wstring> icon = boxIcon(parts.icon);
  out(L"icon=" + icon.value_or(L"unknown"));
  out(windowText(parts.text));
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(found, WM_COMMAND, press, 0, SMTO_NORMAL, DWORD(timeoutMs), &ignored);
  if (!waitFor(timeoutMs, [&] { return !IsWindow(found); })) {
    return fail(L"the box did not close on OK");
  }
  return icon ? 0 : fail(L"could not tell the box's icon");
}

int nobox(int ms, const std::wstring& caption) {
  HWND found = nullptr;
  if (waitFor(ms, [&] { return (found = messageBox(caption)) != nullptr; })) {
    BoxParts parts;
    EnumChildWindows(found, collectStatic, reinterpret_cast<LPARAM>(&parts));
    return fail(L"a box appeared: " + (parts.text ? windowText(parts.text) : L""));
  }
  return 0;
}

std::wstring buttonName(int id) {
  switch (id) {
    case IDYES:
      return L"yes";
    case IDNO:
      return L"no";
    case IDOK:
      return L"ok";
    case IDCANCEL:
      return L"cancel";
    default:
      return std::to_wstring(id);
  }
}

BOOL CALLBACK findDefault(HWND child, LPARAM param) {
  wchar_t name[32] = L"";
  GetClassNameW(child, name, 32);
  if (lstrcmpiW(name, L"Button") == 0 &&
      (GetWindowLongW(child, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
    *reinterpret_cast<HWND*>(param) = child;
    return FALSE;
  }
  return TRUE;
}

// The button that Enter presses: the one drawn as the default push button
// (what the system makes of MB_DEFBUTTONn), else the dialog manager's default.
std::wstring defaultButton(HWND box) {
  HWND found = nullptr;
  EnumChildWindows(box, findDefault, reinterpret_cast<LPARAM>(&found));
  if (found != nullptr) return buttonName(GetDlgCtrlID(found));
  const LRESULT id = SendMessageW(box, DM_GETDEFID, 0, 0);
  if (HIWORD(id) == DC_HASDEFID && GetDlgItem(box, LOWORD(id)) != nullptr) {
    return buttonName(LOWORD(id));
  }
  return L"none";
}

std::wstring rectText(HWND h) {
  RECT r{};
  if (h == nullptr || !GetWindowRect(h, &r)) return L"none";
  return std::to_wstring(r.left) + L" " + std::to_wstring(r.top) + L" " + std::to_wstring(r.right) +
         L" " + std::to_wstring(r.bottom);
}

int boxRect(int timeoutMs) {
  HWND found = nullptr;
  if (!waitFor(timeoutMs, [&] { return (found = messageBox()) != nullptr; })) {
    return fail(L"no message box captioned \"Velmo Books\" appeared");
  }
  out(L"box=" + rectText(found));
  out(L"ok=" + rectText(GetDlgItem(found, IDOK)));
  out(L"screen=" + std::to_wstring(GetSystemMetrics(SM_CXSCREEN)) + L" " +
      std::to_wstring(GetSystemMetrics(SM_CYSCREEN)));
  out(L"default=" + defaultButton(found));
  return 0;
}

// --- the tray -------------------------------------------------------------------

// Opens the launcher's menu as a left click on its icon does.
int openMenu(int timeoutMs, HWND& menu) {
  HWND tray = nullptr;
  if (!waitFor(timeoutMs, [&] { return (tray = trayWindow()) != nullptr; })) {
    return fail(L"no tray window (class VelmoBooksTray)");
  }
  POINT at{};
  GetCursorPos(&at);
  // The version-4 layout: event and icon id in lParam, position in wParam.
  if (!PostMessageW(tray, kIconCallback, MAKEWPARAM(WORD(at.x), WORD(at.y)),
                    MAKELPARAM(WM_LBUTTONUP, 1))) {
    return fail(L"could not post to the tray window" + lastError());
  }
  if (!waitFor(timeoutMs, [&] { return (menu = menuOf(tray)) != nullptr; })) {
    return fail(L"the menu did not open");
  }
  return 0;
}

int closeMenu(HWND menu, WPARAM key, int timeoutMs) {
  PostMessageW(menu, WM_KEYDOWN, key, 1);
  if (!waitFor(timeoutMs, [&] { return !IsWindow(menu) || !IsWindowVisible(menu); })) {
    return fail(L"the menu did not close");
  }
  return 0;
}

int menu(int position, int timeoutMs) {
  if (position == 0) return fail(L"menu positions start at 1, or at -1 from the bottom");
  HWND m = nullptr;
  if (int rc = openMenu(timeoutMs, m)) return rc;
  // The first VK_DOWN selects the first item, the first VK_UP the last; separators are skipped.
  const WPARAM key = position > 0 ? VK_DOWN : VK_UP;
  for (int i = 0; i < std::abs(position); ++i) PostMessageW(m, WM_KEYDOWN, key, 1);
  return closeMenu(m, VK_RETURN, timeoutMs);
}

int screenshotMenu(const std::wstring& path, int timeoutMs) {
  HWND m = nullptr;
  if (!waitFor(timeoutMs, [&] { return (m = launcherMenu()) != nullptr; })) {
    return fail(L"no menu of the launcher is open");
  }
  Sleep(300);  // no message says a foreign window has painted
  RECT r{};
  GetWindowRect(m, &r);
  const RECT screen{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                    GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN),
                    GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  std::wstring whole = path;
  if (whole.size() > 4 && lstrcmpiW(whole.c_str() + whole.size() - 4, L".bmp") == 0) {
    whole.resize(whole.size() - 4);
  }
  whole += L"-screen.bmp";
  Shot menuShot(r), screenShot(screen);
  const bool saved =
      menuShot.ok() && screenShot.ok() && menuShot.saveBmp(path) && screenShot.saveBmp(whole);
  if (!saved) return fail(L"could not capture or save the screen" + lastError());
  out(path);
  out(whole);
  out(L"menu=" + std::to_wstring(r.left) + L"," + std::to_wstring(r.top) + L"," +
      std::to_wstring(r.right) + L"," + std::to_wstring(r.bottom));
  return 0;
}

int screenshot(const std::wstring& path) {
  const RECT screen{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                    GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN),
                    GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  Shot shot(screen);
  if (!shot.ok() || !shot.saveBmp(path)) {
    return fail(L"could not capture or save the screen" + lastError());
  }
  out(path);
  return 0;
}

int trayIconSize(int timeoutMs) {
  UINT_PTR size = 0;
  if (!waitFor(timeoutMs, [&] {
        HWND tray = trayWindow();
        size = tray == nullptr ? 0 : reinterpret_cast<UINT_PTR>(GetPropW(tray, kIconSizeProp));
        return size != 0;
      })) {
    return fail(L"no tray window with an icon");
  }
  out(L"size=" + std::to_wstring(size));
  return 0;
}

int endSession(int timeoutMs) {
  HWND tray = nullptr;
  if (!waitFor(timeoutMs, [&] { return (tray = trayWindow()) != nullptr; })) {
    return fail(L"no tray window (class VelmoBooksTray)");
  }
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(tray, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, DWORD(timeoutMs),
                           &answer)) {
    return fail(L"WM_QUERYENDSESSION got no answer" + lastError());
  }
  out(L"queryendsession=" + std::to_wstring(answer));
  // The exit handler runs inside this message: give it a minute.
  if (!SendMessageTimeoutW(tray, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 60'000, &answer)) {
    return fail(L"WM_ENDSESSION got no answer" + lastError());
  }
  return 0;
}

// --- processes --------------------------------------------------------------------

int startLine(std::wstring line, const std::wstring& cwd, bool wait) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  HANDLE nul = INVALID_HANDLE_VALUE;
  if (wait) {
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  } else {
    // A spawned child gets the null device and no console, so it holds none of
    // our handles after we are gone. Wine still hands it our Unix standard
    // error (kept for Wine's own diagnostics): callers must not wait for EOF there.
    for (DWORD std : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      SetHandleInformation(GetStdHandle(std), HANDLE_FLAG_INHERIT, 0);
    }
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inherit, OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) return fail(L"could not open NUL" + lastError());
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
  }
  PROCESS_INFORMATION pi{};
  const bool started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, wait ? 0 : DETACHED_PROCESS,
                     nullptr, cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) return fail(L"could not start " + line + lastError());
  CloseHandle(pi.hThread);
  DWORD code = 0;
  if (wait) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &code);
  } else if (!out(std::to_wstring(pi.dwProcessId))) {
    code = DWORD(fail(L"started process " + std::to_wstring(pi.dwProcessId) +
                      L" but could not write its id" + lastError()));
  }
  CloseHandle(pi.hProcess);
  return int(code);
}

int kill(DWORD pid, int timeoutMs) {
  HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (p == nullptr) return fail(L"no process " + std::to_wstring(pid) + lastError());
  bool ok = TerminateProcess(p, 1) && WaitForSingleObject(p, DWORD(timeoutMs)) == WAIT_OBJECT_0;
  CloseHandle(p);
  return ok ? 0 : fail(L"process " + std::to_wstring(pid) + L" did not end" + lastError());
}

int alive(DWORD pid) {
  HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  bool running = p != nullptr && WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
  if (p != nullptr) CloseHandle(p);
  out(running ? L"alive" : L"gone");
  return running ? 0 : 1;
}

int start(const std::vector<std::wstring>& argv, const std::wstring& cwd, bool wait) {
  if (argv.empty()) return fail(L"run and spawn need a program");
  std::wstring line;
  for (const std::wstring& a : argv) line += (line.empty() ? L"" : L" ") + quote(a);
  return startLine(line, cwd, wait);
}

// --- the command line -----------------------------------------------------------------

struct Options {
  int timeoutMs = 10'000;
  std::optional<int> givenTimeout;
  int ms = 1000;
  std::wstring cwd;
  std::wstring caption = kCaption;
  WPARAM press = IDOK;
  bool share = false;
  std::vector<std::wstring> rest;  // the command's own arguments
};

std::optional<int> number(const std::wstring& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of(L"0123456789") != text.npos) {
    return std::nullopt;
  }
  return std::stoi(text);
}

// Takes one option at argv[i]; false when argv[i] is none.
bool option(int argc, wchar_t** argv, int& i, Options& o, std::wstring& error) {
  const std::wstring a = argv[i];
  if (a == L"--share") {
    o.share = true;
    return true;
  }
  if (a != L"--timeout-ms" && a != L"--ms" && a != L"--env" && a != L"--unset" && a != L"--cwd" &&
      a != L"--caption" && a != L"--press") {
    return false;
  }
  if (i + 1 >= argc) {
    error = a + L" needs a value";
    return true;
  }
  const std::wstring v = argv[++i];
  if (a == L"--timeout-ms" || a == L"--ms") {
    std::optional<int> n = number(v);
    if (!n) error = a + L" needs a number of milliseconds";
    (a == L"--ms" ? o.ms : o.timeoutMs) = n.value_or(0);
    if (a == L"--timeout-ms") o.givenTimeout = n;
  } else if (a == L"--env") {
    std::size_t eq = v.find(L'=', 1);  // names such as "=C:" start with one
    if (eq == v.npos) {
      error = L"--env needs NAME=VALUE";
    } else if (!SetEnvironmentVariableW(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str())) {
      error = L"could not set " + v + lastError();
    }
  } else if (a == L"--unset") {
    SetEnvironmentVariableW(v.c_str(), nullptr);
  } else if (a == L"--caption") {
    o.caption = v;
  } else if (a == L"--press") {
    if (v != L"yes" && v != L"no" && v != L"ok") error = L"--press takes yes, no or ok";
    o.press = v == L"yes" ? IDYES : v == L"no" ? IDNO : IDOK;
  } else {
    o.cwd = v;
  }
  return true;
}

// --- files ------------------------------------------------------------------------

int hold(const std::wstring& path, bool share) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            share ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(L"could not open " + path + lastError());
  out(L"held");
  Sleep(INFINITE);
  return 0;
}

// Another account's object, as a program started with runas would make it.
int squat(const std::wstring& kind, const std::wstring& name) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)",
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return fail(L"no security descriptor" + lastError());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = kind == L"mutex" ? CreateMutexW(&sa, FALSE, name.c_str())
                              : CreateEventW(&sa, FALSE, FALSE, name.c_str());
  if (h == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
    return fail(L"could not make " + name + L" first" + lastError());
  }
  out(L"held");
  Sleep(INFINITE);
  return 0;
}

// --- shortcuts ----------------------------------------------------------------------

// Read through IShellLinkW, as the Start menu reads it.
int shortcut(const std::wstring& path) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return fail(L"no COM");
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link));
  if (SUCCEEDED(hr)) hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  if (SUCCEEDED(hr)) hr = file->Load(path.c_str(), STGM_READ);
  int rc = 0;
  if (SUCCEEDED(hr)) {
    wchar_t text[MAX_PATH * 4] = L"";
    const int size = int(std::size(text));
    int index = 0;
    link->GetPath(text, size, nullptr, SLGP_RAWPATH);
    out(L"target=" + std::wstring(text));
    link->GetArguments(text, size);
    out(L"arguments=" + std::wstring(text));
    link->GetWorkingDirectory(text, size);
    out(L"folder=" + std::wstring(text));
    link->GetIconLocation(text, size, &index);
    out(L"icon=" + std::wstring(text));
    out(L"index=" + std::to_wstring(index));
  } else {
    rc = fail(L"could not read " + path + L" (HRESULT " + std::to_wstring(unsigned(hr)) + L")");
  }
  if (file != nullptr) file->Release();
  if (link != nullptr) link->Release();
  CoUninitialize();
  return rc;
}

// Under Wine the first window of a session starts the desktop process; when
// that is slow to come up, window creation fails without an error code.
int desktop() {
  HWND w = CreateWindowExW(0, L"STATIC", L"desktop check", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
  if (w == nullptr) return fail(L"no window could be made" + lastError());
  DestroyWindow(w);
  out(L"ready");
  return 0;
}

int usage() {
  return fail(L"usage: see the comment at the top of tests/tools/driver.cpp");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Options o;
  std::wstring error;
  int i = 1;
  while (i < argc && option(argc, argv, i, o, error)) ++i;
  if (i >= argc) return usage();
  const std::wstring command = argv[i++];
  if (command == L"run" || command == L"spawn") {
    // Everything after the command belongs to the program.
    for (; i < argc; ++i) o.rest.push_back(argv[i]);
  } else {
    for (; i < argc; ++i) {
      if (!option(argc, argv, i, o, error)) o.rest.push_back(argv[i]);
    }
  }
  if (!error.empty()) return fail(error);

  auto arg = [&](std::size_t n) { return n < o.rest.size() ? o.rest[n] : std::wstring(); };
  auto expect = [&](std::size_t n) { return o.rest.size() == n; };
  if (command == L"box" && expect(0)) return box(o.timeoutMs, o.caption, o.press);
  if (command == L"nobox" && expect(0)) return nobox(o.ms, o.caption);
  if (command == L"box-rect" && expect(0)) return boxRect(o.timeoutMs);
  if (command == L"menu" && expect(1)) {
    const std::wstring& text = arg(0);
    const bool below = !text.empty() && text[0] == L'-';
    if (auto n = number(below ? text.substr(1) : text)) {
      return menu(below ? -int(*n) : int(*n), o.timeoutMs);
    }
  }
  if (command == L"screenshot-menu" && expect(1)) return screenshotMenu(arg(0), o.timeoutMs);
  if (command == L"screenshot" && expect(1)) return screenshot(arg(0));
  if (command == L"tray-icon-size" && expect(0)) return trayIconSize(o.timeoutMs);
  if ((command == L"menu-shown" || command == L"menu-gone") && expect(0)) {
    const bool want = command == L"menu-shown";
    if (waitFor(o.givenTimeout.value_or(0), [&] { return (launcherMenu() != nullptr) == want; })) {
      return 0;
    }
    return fail(want ? L"no menu of the launcher is open" : L"the launcher's menu is still open");
  }
  if (command == L"tooltip" && expect(0)) {
    // The tray window's caption mirrors the icon's tooltip.
    HWND w = nullptr;
    if (!waitFor(o.timeoutMs, [&] { return (w = trayWindow()) != nullptr; })) {
      return fail(L"no tray window");
    }
    wchar_t text[256] = {};
    GetWindowTextW(w, text, int(std::size(text)));
    out(text);
    return 0;
  }
  if (command == L"tray-exists" && expect(0)) {
    // Without --timeout-ms: whether it exists now.
    bool found = waitFor(o.givenTimeout.value_or(0), [] { return trayWindow() != nullptr; });
    out(found ? L"yes" : L"no");
    return found ? 0 : 1;
  }
  if (command == L"wait-no-tray" && expect(0)) {
    if (waitFor(o.timeoutMs, [] { return trayWindow() == nullptr; })) return 0;
    return fail(L"the tray window is still there");
  }
  if (command == L"broadcast-taskbarcreated" && expect(0)) {
    DWORD_PTR ignored = 0;
    if (SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0,
                            SMTO_ABORTIFHUNG, DWORD(o.timeoutMs), &ignored)) {
      return 0;
    }
    return fail(L"the broadcast failed" + lastError());
  }
  if (command == L"endsession" && expect(0)) return endSession(o.timeoutMs);
  if (command == L"run" || command == L"spawn") return start(o.rest, o.cwd, command == L"run");
  if (command == L"run-line" && expect(1)) return startLine(arg(0), o.cwd, true);
  if (command == L"kill" && expect(1) && number(arg(0))) {
    return kill(DWORD(*number(arg(0))), o.timeoutMs);
  }
  if (command == L"alive" && expect(1) && number(arg(0))) return alive(DWORD(*number(arg(0))));
  if (command == L"hold" && expect(1)) return hold(arg(0), o.share);
  if (command == L"squat" && expect(2) && (arg(0) == L"event" || arg(0) == L"mutex")) {
    return squat(arg(0), arg(1));
  }
  if (command == L"desktop" && expect(0)) return desktop();
  if (command == L"shortcut" && expect(1)) return shortcut(arg(0));
  if (command == L"processes" && expect(0)) {
    // One line per process: pid, thread count and the program's file name.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return fail(L"no process snapshot");
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
      out(std::to_wstring(e.th32ProcessID) + L" " + std::to_wstring(e.cntThreads) + L" " +
          e.szExeFile);
    }
    CloseHandle(snap);
    return 0;
  }
  return usage();
}
