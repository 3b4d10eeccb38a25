// The hidden tray window: its window procedure, the ready handler's start,
// and the one quit (icon removed, onExit run, window destroyed).

#include <thread>

#include "platform/windows/tray_state.h"
#include "platform/windows/waits.h"

namespace velmo {

using trayinternal::kIconCallback;
using trayinternal::TrayProbe;

namespace tray {

namespace {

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
    const UINT state = GetMenuState(s.menu, UINT(i), MF_BYPOSITION);
    if (state & MF_CHECKED) p.checkedInMenu.push_back(int(GetMenuItemID(s.menu, i)));
    wchar_t text[256] = {};
    GetMenuStringW(s.menu, UINT(i), text, 256, MF_BYPOSITION);
    // The title as shown: the access key's marker apart, a doubled "&" as one.
    std::wstring shown;
    wchar_t key = 0;
    for (const wchar_t* c = text; *c != 0; ++c) {
      if (*c == L'&' && c[1] != 0) {
        ++c;
        if (*c != L'&') key = *c;
      }
      shown += *c;
    }
    p.accessKeys += (state & MF_SEPARATOR) ? L'-' : (key != 0 ? key : L' ');
    p.menuTitles.push_back((state & MF_SEPARATOR) ? L"-"
                                                  : ((state & MF_GRAYED) ? L"~" : L"") + shown);
  }
  p.noticesShown = s.noticesShown;
  p.menusClosed = s.menusClosed;
  p.clicksDelivered = s.clicksDelivered;
  p.clicksDropped = s.clicksDropped;
  std::lock_guard lock(s.mu);
  p.tip = s.tip;
  s.probe = std::move(p);
}

}  // namespace

void iconShownOrRetry(TrayState& s, bool shown) {
  if (shown) {
    KillTimer(s.hwnd, kRetryTimer);
    showPendingNotice(s);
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

LRESULT CALLBACK trayProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* s = reinterpret_cast<TrayState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (s == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  // Explorer restarted: its new notification area knows no icons, and may
  // show them at another size.
  if (msg == s->taskbarCreated && msg != 0) {
    if (!s->exitRan) {
      reloadIcon(*s);
      iconShownOrRetry(*s, showIcon(*s));
    }
    return 0;
  }
  switch (msg) {
    case WM_DPICHANGED:
    case WM_THEMECHANGED:
    case WM_SETTINGCHANGE:
    case WM_DISPLAYCHANGE:
      // A new scale, or a theme with other taskbar colours: the image is loaded
      // again at the size the shell asks for now.
      if (!s->exitRan) reloadIcon(*s);
      return msg == WM_SETTINGCHANGE || msg == WM_DISPLAYCHANGE ? DefWindowProcW(hwnd, msg, wp, lp)
                                                                : 0;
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
    case kNotifyMsg:
      showPendingNotice(*s);
      return 0;
    case kOpenMenuMsg:
      if (s->iconAdded) openMenuAtPointer(*s);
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

}  // namespace tray

namespace trayinternal {

TrayProbe probeTray(HWND window) {
  DWORD pid = 0;
  if (window == nullptr || GetWindowThreadProcessId(window, &pid) == 0 ||
      pid != GetCurrentProcessId()) {
    return {};
  }
  auto* s = reinterpret_cast<TrayState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  DWORD_PTR answer = 0;
  if (s == nullptr ||
      !SendMessageTimeoutW(window, tray::kProbeMsg, 0, 0, SMTO_NORMAL, 10'000, &answer) ||
      !answer) {
    return {};
  }
  std::lock_guard lock(s->mu);
  return s->probe;
}

}  // namespace trayinternal

}  // namespace velmo
