#pragma once
// What the parts of the tray share: the state of its one hidden window, and
// the window thread's operations on the icon, the menu and the loop's life.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/click_hub.h"
#include "platform/windows/tray_internal.h"

namespace velmo {

class WaitSet;

struct TrayState {
  struct Entry {
    bool separator = false;
    int id = 0;
    std::wstring title;
    std::string tooltip;  // kept, but Windows menus do not show it
    bool checked = false;
    bool info = false;  // greyed, never chosen
    bool visible = true;
  };
  struct Notice {
    std::wstring title, text;
    bool warning = false;
    std::function<void(int)> handed;  // may be empty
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
  std::function<void()> menuOpens;  // run by the window thread before the menu opens
  std::deque<Notice> notices;       // balloons not shown yet, oldest first
  std::function<void(int)> balloonClicked;
  trayinternal::TrayProbe probe;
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
  int noticesShown = 0;  // also the number of the balloon shown last

  ~TrayState() { releaseHandles(); }

  void releaseHandles() {
    if (icon != nullptr) DestroyIcon(icon);
    if (menu != nullptr) DestroyMenu(menu);
    icon = nullptr;
    menu = nullptr;
  }
};

namespace tray {

constexpr UINT kIconId = 1;
constexpr UINT kRefreshMsg = WM_APP + 2;  // image or tooltip changed
constexpr UINT kQuitMsg = WM_APP + 3;
constexpr UINT kProbeMsg = WM_APP + 4;
constexpr UINT kNotifyMsg = WM_APP + 5;    // a balloon is waiting
constexpr UINT kOpenMenuMsg = WM_APP + 6;  // the logic asks for the menu
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMs = 2000;
constexpr std::size_t kTipUnits = 127;  // szTip holds 128 with the NUL
constexpr std::size_t kWaitingNotices = 4;

// The icon (tray_icon.cpp).
std::wstring cutText(std::wstring text, std::size_t units);
std::wstring cutTip(std::wstring tip);
bool modifyIcon(TrayState& s);
void loadPendingIcon(TrayState& s);
// The same image loaded again: the DPI, the theme or the taskbar changed.
void reloadIcon(TrayState& s);
bool showIcon(TrayState& s);
void removeIcon(TrayState& s);
void showPendingNotice(TrayState& s);

// The menu (tray_popup.cpp).
std::wstring menuText(const std::string& title);
void onIconEvent(TrayState& s, WPARAM wp, LPARAM lp);
void openMenuAtPointer(TrayState& s);

// The window and the loop's life (tray_window.cpp).
LRESULT CALLBACK trayProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
void iconShownOrRetry(TrayState& s, bool shown);
void destroyWindow(TrayState& s);
void quitNow(TrayState& s);
void post(TrayState& s, UINT msg);

}  // namespace tray

}  // namespace velmo
