// The tray: one hidden top-level window on the thread that runs the loop, one
// notification icon, and a pop-up menu rebuilt from data before it opens.
// Other threads only change data under the lock and post to the window, so no
// tray call ever waits for the window thread (which may be inside onExit).

#include <windows.h>

#include <shellapi.h>
#include <windowsx.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/click_hub.h"
#include "platform/windows/text.h"
#include "platform/windows/tray_internal.h"
#include "platform/windows/waits.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

using trayinternal::kIconCallback;
using trayinternal::kWindowClass;
using trayinternal::TrayProbe;

namespace {

constexpr UINT kIconId = 1;
constexpr UINT kRefreshMsg = WM_APP + 2;  // image or tooltip changed
constexpr UINT kQuitMsg = WM_APP + 3;
constexpr UINT kProbeMsg = WM_APP + 4;
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMs = 2000;
constexpr std::size_t kTipUnits = 127;  // szTip holds 128 with the NUL

}  // namespace

struct TrayState {
  struct Entry {
    bool separator = false;
    int id = 0;
    std::wstring title;
    std::string tooltip;  // kept, but Windows menus do not show it
    bool checked = false;
  };

  // Shared with the calling threads, under mu. Never held during a Windows
  // call that can dispatch messages.
  std::mutex mu;
  HWND hwnd = nullptr;
  std::vector<Entry> entries;
  int menuVersion = 0;
  int nextId = 1;  // 0 is "no choice" for TrackPopupMenuEx
  std::vector<unsigned char> ico;
  int icoVersion = 0;
  std::wstring tip;
  std::string title;
  TrayProbe probe;
  std::atomic<bool> quitRequested{false};
  ClickHub hub;

  // The window thread's own.
  WaitSet* waits = nullptr;  // served by the loop until the quit
  std::function<void()> onReady, onExit;
  HMENU menu = nullptr;
  int builtMenuVersion = -1;
  HICON icon = nullptr;
  int loadedIcoVersion = 0;
  UINT taskbarCreated = 0;
  bool looping = false, iconAdded = false, version4 = false, readyStarted = false;
  bool exitRan = false, tracking = false, destroyAfterMenu = false;
  int menusClosed = 0, clicksDelivered = 0, clicksDropped = 0;

  ~TrayState() { releaseHandles(); }

  void releaseHandles() {
    if (icon != nullptr) DestroyIcon(icon);
    if (menu != nullptr) DestroyMenu(menu);
    icon = nullptr;
    menu = nullptr;
  }
};

namespace {

// --- image and text --------------------------------------------------------

std::uint32_t readLe(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// An .ico file holds 16-byte entries with file offsets; the lookup wants the
// resource form (14-byte entries ending in an id), so build that beside it.
HICON loadIco(const std::vector<unsigned char>& ico, int cx, int cy) {
  if (ico.size() < 6 || readLe(&ico[0], 2) != 0 || readLe(&ico[2], 2) != 1) return nullptr;
  const std::size_t count = readLe(&ico[4], 2);
  if (count == 0 || ico.size() < 6 + 16 * count) return nullptr;
  std::vector<BYTE> dir(6 + 14 * count);
  std::memcpy(dir.data(), ico.data(), 6);
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(&dir[6 + 14 * i], &ico[6 + 16 * i], 12);
    dir[6 + 14 * i + 12] = BYTE(i + 1);
    dir[6 + 14 * i + 13] = BYTE((i + 1) >> 8);
  }
  int id = LookupIconIdFromDirectoryEx(dir.data(), TRUE, cx, cy, LR_DEFAULTCOLOR);
  if (id < 1 || std::size_t(id) > count) return nullptr;
  const unsigned char* entry = &ico[6 + 16 * (id - 1)];
  const std::size_t size = readLe(entry + 8, 4), offset = readLe(entry + 12, 4);
  if (size == 0 || offset > ico.size() || size > ico.size() - offset) return nullptr;
  // The bits are only read; the parameter is not const for historical reasons.
  return CreateIconFromResourceEx(const_cast<BYTE*>(ico.data() + offset), DWORD(size), TRUE,
                                  0x00030000, cx, cy, LR_DEFAULTCOLOR);
}

std::wstring cutTip(std::wstring tip) {
  if (tip.size() <= kTipUnits) return tip;
  std::size_t n = kTipUnits;
  if (IS_HIGH_SURROGATE(tip[n - 1])) --n;  // never half a pair
  tip.resize(n);
  return tip;
}

// Menu titles are plain text: an ampersand is not a mnemonic marker here.
std::wstring menuText(const std::string& title) {
  std::wstring out;
  for (wchar_t c : widen(title)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

// --- the icon (window thread) ------------------------------------------------

NOTIFYICONDATAW iconData(TrayState& s) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = s.hwnd;
  nid.uID = kIconId;
  // NIF_SHOWTIP: with version 4 the shell shows the standard tooltip only when asked.
  nid.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP;
  nid.uCallbackMessage = kIconCallback;
  if (s.icon != nullptr) {
    nid.uFlags |= NIF_ICON;
    nid.hIcon = s.icon;
  }
  std::lock_guard lock(s.mu);
  s.tip.copy(nid.szTip, kTipUnits);  // already cut; the rest stays NUL
  return nid;
}

bool modifyIcon(TrayState& s) {
  NOTIFYICONDATAW nid = iconData(s);
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

// Takes an image set since the last look; a broken image keeps the old one.
void loadPendingIcon(TrayState& s) {
  std::vector<unsigned char> ico;
  int version = 0;
  {
    std::lock_guard lock(s.mu);
    if (s.icoVersion == s.loadedIcoVersion) return;
    ico = s.ico;
    version = s.icoVersion;
  }
  s.loadedIcoVersion = version;
  HICON fresh = loadIco(ico, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
  if (fresh == nullptr) return;
  HICON old = s.icon;
  s.icon = fresh;
  if (s.iconAdded) modifyIcon(s);  // the shell keeps a copy of its own
  if (old != nullptr) DestroyIcon(old);
}

// Adds the icon; when it is still there (TaskbarCreated without an Explorer
// restart) NIM_ADD fails and updating it is enough.
bool showIcon(TrayState& s) {
  loadPendingIcon(s);
  NOTIFYICONDATAW nid = iconData(s);
  if (!Shell_NotifyIconW(NIM_ADD, &nid) && !(s.iconAdded && modifyIcon(s))) return false;
  s.iconAdded = true;
  NOTIFYICONDATAW version{};
  version.cbSize = sizeof(version);
  version.hWnd = s.hwnd;
  version.uID = kIconId;
  version.uVersion = NOTIFYICON_VERSION_4;
  s.version4 = Shell_NotifyIconW(NIM_SETVERSION, &version) != FALSE;
  return true;
}

void removeIcon(TrayState& s) {
  if (!s.iconAdded) return;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = s.hwnd;
  nid.uID = kIconId;
  Shell_NotifyIconW(NIM_DELETE, &nid);
  s.iconAdded = false;
}

// --- the loop's life (window thread) -----------------------------------------

void startReady(TrayState& s) {
  if (s.readyStarted || s.quitRequested) return;
  s.readyStarted = true;
  if (!s.onReady) return;
  try {
    std::thread(s.onReady).detach();
  } catch (...) {
    s.onReady();  // no thread to be had: better late on this one than never
  }
}

void iconShownOrRetry(TrayState& s, bool shown) {
  if (shown) {
    KillTimer(s.hwnd, kRetryTimer);
    startReady(s);
  } else {
    // Explorer is often not ready at sign-in, and no TaskbarCreated follows a
    // failed first add: keep trying.
    SetTimer(s.hwnd, kRetryTimer, kRetryMs, nullptr);
  }
}

void destroyWindow(TrayState& s) {
  HWND h = s.hwnd;
  {
    std::lock_guard lock(s.mu);
    s.hwnd = nullptr;
  }
  DestroyWindow(h);
}

void quitNow(TrayState& s) {
  if (s.exitRan) return;
  s.exitRan = true;
  s.quitRequested = true;
  KillTimer(s.hwnd, kRetryTimer);
  // onExit keeps this thread busy: the server's end must still be seen meanwhile.
  if (s.waits != nullptr) s.waits->release();
  removeIcon(s);
  if (s.tracking) EndMenu();
  if (s.onExit) s.onExit();
  // Destroying the owner under an open menu would pull the menu's loop away.
  if (s.tracking) {
    s.destroyAfterMenu = true;
  } else {
    destroyWindow(s);
  }
}

// --- the menu (window thread) ------------------------------------------------

void syncMenu(TrayState& s) {
  std::vector<TrayState::Entry> entries;
  {
    std::lock_guard lock(s.mu);
    if (s.menuVersion == s.builtMenuVersion) return;
    entries = s.entries;
    s.builtMenuVersion = s.menuVersion;
  }
  for (int n = GetMenuItemCount(s.menu); n > 0; --n) DeleteMenu(s.menu, 0, MF_BYPOSITION);
  for (const auto& e : entries) {
    if (e.separator) {
      AppendMenuW(s.menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(s.menu, MF_STRING | (e.checked ? MF_CHECKED : MF_UNCHECKED), UINT_PTR(e.id),
                  e.title.c_str());
    }
  }
}

void openMenu(TrayState& s, POINT at) {
  if (s.tracking || s.exitRan) return;  // one menu at a time
  syncMenu(s);
  // Unless our window is in front, the menu does not close on a click elsewhere.
  SetForegroundWindow(s.hwnd);
  s.tracking = true;
  const UINT flags = TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | TPM_LEFTALIGN;
  int chosen = int(TrackPopupMenuEx(s.menu, flags, at.x, at.y, s.hwnd, nullptr));
  s.tracking = false;
  // Lets the menu open again on the next click (the known tray-menu quirk).
  PostMessageW(s.hwnd, WM_NULL, 0, 0);
  if (chosen > 0 && !s.exitRan) {
    if (ClickHub::Then then = s.hub.take(chosen)) {
      ++s.clicksDelivered;
      startThread([then = std::move(then), chosen] { then(chosen); });
    } else {
      ++s.clicksDropped;
    }
  }
  ++s.menusClosed;
  if (s.destroyAfterMenu) destroyWindow(s);
}

void onIconEvent(TrayState& s, WPARAM wp, LPARAM lp) {
  // With version 4 a left click sends WM_LBUTTONUP then NIN_SELECT, a right
  // click WM_RBUTTONUP then WM_CONTEXTMENU: take one of each pair only.
  switch (LOWORD(lp)) {
    case WM_LBUTTONUP:
    case WM_CONTEXTMENU:
    case NIN_KEYSELECT:
      break;
    case WM_RBUTTONUP:
      if (s.version4) return;
      break;
    default:
      return;
  }
  POINT at{};
  if (s.version4) {
    // Signed: monitors left of or above the primary one have negative coordinates.
    at = {GET_X_LPARAM(wp), GET_Y_LPARAM(wp)};
  } else {
    GetCursorPos(&at);
  }
  openMenu(s, at);
}

void fillProbe(TrayState& s) {
  TrayProbe p;
  p.answered = true;
  loadPendingIcon(s);
  p.modifyOk = s.iconAdded && modifyIcon(s);
  ICONINFO info{};
  if (s.icon != nullptr && GetIconInfo(s.icon, &info)) {
    BITMAP bm{};
    if (GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(bm), &bm)) {
      p.iconWidth = bm.bmWidth;
    }
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
  }
  for (int i = 0, n = GetMenuItemCount(s.menu); i < n; ++i) {
    if (GetMenuState(s.menu, UINT(i), MF_BYPOSITION) & MF_CHECKED) {
      p.checkedInMenu.push_back(int(GetMenuItemID(s.menu, i)));
    }
  }
  p.menusClosed = s.menusClosed;
  p.clicksDelivered = s.clicksDelivered;
  p.clicksDropped = s.clicksDropped;
  std::lock_guard lock(s.mu);
  p.tip = s.tip;
  s.probe = std::move(p);
}

LRESULT CALLBACK trayProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* s = reinterpret_cast<TrayState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (s == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  // Explorer restarted: its new notification area knows no icons.
  if (msg == s->taskbarCreated && msg != 0) {
    if (!s->exitRan) iconShownOrRetry(*s, showIcon(*s));
    return 0;
  }
  switch (msg) {
    case kIconCallback:
      onIconEvent(*s, wp, lp);
      return 0;
    case kRefreshMsg: {
      loadPendingIcon(*s);
      if (s->iconAdded && !s->exitRan) modifyIcon(*s);
      // The hidden window's caption mirrors the tooltip, so that tools (and
      // tests) can read the launcher's state without the shell's help.
      std::wstring tip;
      {
        std::lock_guard lock(s->mu);
        tip = s->tip;
      }
      SetWindowTextW(hwnd, tip.c_str());
      return 0;
    }
    case kQuitMsg:
      quitNow(*s);
      return 0;
    case kProbeMsg:
      fillProbe(*s);
      return 1;
    case WM_TIMER:
      if (wp == kRetryTimer && !s->exitRan) iconShownOrRetry(*s, showIcon(*s));
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The process may end as soon as this returns: finish here.
      if (wp) quitNow(*s);
      return 0;
    case WM_DESTROY:
      if (s->looping) PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Hands a change to the window thread, if there is one; it reads the data itself.
void post(TrayState& s, UINT msg) {
  HWND h = nullptr;
  {
    std::lock_guard lock(s.mu);
    h = s.hwnd;
  }
  if (h != nullptr) PostMessageW(h, msg, 0, 0);
}

std::string lastError(const char* what) {
  return std::string(what) + systemMessage(GetLastError());
}

}  // namespace

// --- the seam ------------------------------------------------------------------

WindowsPlatform::WindowsPlatform()
    : waits_(std::make_unique<WaitSet>()), tray_(std::make_unique<TrayState>()) {}
WindowsPlatform::~WindowsPlatform() = default;

Error WindowsPlatform::runTray(std::function<void()> onReady, std::function<void()> onExit) {
  TrayState& s = *tray_;
  if (s.exitRan) return "tray: the loop has already ended";
  s.onReady = std::move(onReady);
  s.onExit = std::move(onExit);
  s.waits = waits_.get();
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = trayProc;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return lastError("tray window: ");
  }
  // Top-level, not HWND_MESSAGE: message-only windows get no broadcasts, so
  // neither TaskbarCreated nor the end-of-session messages would arrive.
  HWND hwnd = CreateWindowExW(0, kWindowClass, L"Velmo Books", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                              nullptr, instance, &s);
  if (hwnd == nullptr) return lastError("tray window: ");
  s.menu = CreatePopupMenu();
  if (s.menu == nullptr) {
    Error e = lastError("tray menu: ");
    DestroyWindow(hwnd);
    return e;
  }
  s.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  {
    std::lock_guard lock(s.mu);
    s.hwnd = hwnd;  // from now on other threads post to it
  }
  s.looping = true;
  if (s.quitRequested) {
    PostMessageW(hwnd, kQuitMsg, 0, 0);
  } else {
    iconShownOrRetry(s, showIcon(s));
  }
  waits_->serve();
  // A stray WM_QUIT ended the loop early: still remove the icon and run onExit.
  s.looping = false;
  if (!s.exitRan) quitNow(s);
  if (s.hwnd != nullptr) destroyWindow(s);
  s.releaseHandles();
  return std::nullopt;
}

void WindowsPlatform::traySetIcon(const std::vector<unsigned char>& ico) {
  TrayState& s = *tray_;
  if (s.quitRequested) return;
  {
    std::lock_guard lock(s.mu);
    s.ico = ico;
    ++s.icoVersion;
  }
  post(s, kRefreshMsg);
}

void WindowsPlatform::traySetTitle(const std::string& title) {
  // Windows shows no title for a notification icon; kept for completeness.
  std::lock_guard lock(tray_->mu);
  tray_->title = title;
}

void WindowsPlatform::traySetTooltip(const std::string& text) {
  TrayState& s = *tray_;
  if (s.quitRequested) return;
  {
    std::lock_guard lock(s.mu);
    s.tip = cutTip(widen(text));
  }
  post(s, kRefreshMsg);
}

int WindowsPlatform::trayAddItem(const std::string& title, const std::string& tooltip) {
  TrayState& s = *tray_;
  if (s.quitRequested) return -1;
  std::lock_guard lock(s.mu);
  s.entries.push_back({false, s.nextId, menuText(title), tooltip, false});
  ++s.menuVersion;
  return s.nextId++;
}

int WindowsPlatform::trayAddCheckItem(const std::string& title, const std::string& tooltip,
                                      bool checked) {
  TrayState& s = *tray_;
  if (s.quitRequested) return -1;
  std::lock_guard lock(s.mu);
  s.entries.push_back({false, s.nextId, menuText(title), tooltip, checked});
  ++s.menuVersion;
  return s.nextId++;
}

void WindowsPlatform::trayAddSeparator() {
  TrayState& s = *tray_;
  if (s.quitRequested) return;
  std::lock_guard lock(s.mu);
  s.entries.push_back({true, 0, {}, {}, false});
  ++s.menuVersion;
}

bool WindowsPlatform::trayChecked(int item) {
  std::lock_guard lock(tray_->mu);
  for (const auto& e : tray_->entries) {
    if (!e.separator && e.id == item) return e.checked;
  }
  return false;
}

void WindowsPlatform::traySetChecked(int item, bool checked) {
  TrayState& s = *tray_;
  if (s.quitRequested) return;
  // The native menu takes the mark when it is next built, just before it opens.
  std::lock_guard lock(s.mu);
  for (auto& e : s.entries) {
    if (!e.separator && e.id == item && e.checked != checked) {
      e.checked = checked;
      ++s.menuVersion;
    }
  }
}

void WindowsPlatform::trayWhenClicked(std::vector<int> items, std::function<void(int)> then) {
  tray_->hub.listen(std::move(items), std::move(then));
}

void WindowsPlatform::trayQuit() {
  TrayState& s = *tray_;
  if (s.quitRequested.exchange(true)) return;
  HWND h = nullptr;
  {
    std::lock_guard lock(s.mu);
    h = s.hwnd;
  }
  if (h == nullptr) return;  // runTray sees the flag when it starts
  if (GetWindowThreadProcessId(h, nullptr) == GetCurrentThreadId()) {
    quitNow(s);
  } else {
    PostMessageW(h, kQuitMsg, 0, 0);
  }
}

namespace trayinternal {

TrayProbe probeTray(HWND window) {
  DWORD pid = 0;
  if (window == nullptr || GetWindowThreadProcessId(window, &pid) == 0 ||
      pid != GetCurrentProcessId()) {
    return {};
  }
  auto* s = reinterpret_cast<TrayState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  DWORD_PTR answer = 0;
  if (s == nullptr || !SendMessageTimeoutW(window, kProbeMsg, 0, 0, SMTO_NORMAL, 10'000, &answer) ||
      !answer) {
    return {};
  }
  std::lock_guard lock(s->mu);
  return s->probe;
}

}  // namespace trayinternal

}  // namespace velmo
