// The tray seen from the launcher: one hidden top-level window on the thread
// that runs the loop, one notification icon, and a pop-up menu rebuilt from
// data before it opens. Other threads only change data under the lock and
// post to the window, so no tray call ever waits for the window thread (which
// may be inside onExit).

#include "platform/windows/text.h"
#include "platform/windows/tray_state.h"
#include "platform/windows/waits.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

using trayinternal::kWindowClass;
using namespace tray;  // the window thread's operations on the shared state

namespace {

// Wine fails to make a window without setting an error when its desktop is
// not up yet: the log must still say in words what failed.
std::string lastError(const char* failure) {
  return std::string(failure) + ": " + systemMessage(GetLastError());
}

}  // namespace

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
    return lastError("tray window: the window class could not be registered");
  }
  // Top-level, not HWND_MESSAGE: message-only windows get no broadcasts, so
  // neither TaskbarCreated nor the end-of-session messages would arrive.
  HWND hwnd = CreateWindowExW(0, kWindowClass, L"Velmo Books", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                              nullptr, instance, &s);
  if (hwnd == nullptr) {
    return lastError("tray window: the hidden window could not be created");
  }
  s.menu = CreatePopupMenu();
  if (s.menu == nullptr) {
    Error e = lastError("tray menu: the menu could not be created");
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

int WindowsPlatform::trayAddInfoItem(const std::string& title) {
  TrayState& s = *tray_;
  if (s.quitRequested) return -1;
  std::lock_guard lock(s.mu);
  TrayState::Entry e{false, s.nextId, menuText(title), {}, false};
  e.info = true;
  s.entries.push_back(std::move(e));
  ++s.menuVersion;
  return s.nextId++;
}

void WindowsPlatform::traySetItemTitle(int item, const std::string& title) {
  TrayState& s = *tray_;
  std::lock_guard lock(s.mu);
  for (auto& e : s.entries) {
    if (!e.separator && e.id == item) {
      e.title = menuText(title);
      ++s.menuVersion;
    }
  }
}

void WindowsPlatform::traySetItemVisible(int item, bool visible) {
  TrayState& s = *tray_;
  std::lock_guard lock(s.mu);
  for (auto& e : s.entries) {
    if (!e.separator && e.id == item && e.visible != visible) {
      e.visible = visible;
      ++s.menuVersion;
    }
  }
}

void WindowsPlatform::traySetItemGreyed(int item, bool greyed) {
  TrayState& s = *tray_;
  std::lock_guard lock(s.mu);
  for (auto& e : s.entries) {
    if (!e.separator && e.id == item && e.info != greyed) {
      e.info = greyed;
      ++s.menuVersion;
    }
  }
}

void WindowsPlatform::trayWhenMenuOpens(std::function<void()> refresh) {
  std::lock_guard lock(tray_->mu);
  tray_->menuOpens = std::move(refresh);
}

void WindowsPlatform::trayNotify(const std::string& title, const std::string& text, bool warning) {
  trayNotifyThen(title, text, warning, nullptr);
}

void WindowsPlatform::trayNotifyThen(const std::string& title, const std::string& text,
                                     bool warning, std::function<void(int)> handed) {
  TrayState& s = *tray_;
  if (s.quitRequested) return;
  std::function<void(int)> pushedOut;
  {
    std::lock_guard lock(s.mu);
    // Balloons wait only while there is no icon yet: a few are plenty.
    if (s.notices.size() >= kWaitingNotices) {
      pushedOut = std::move(s.notices.front().handed);
      s.notices.pop_front();
    }
    s.notices.push_back({widen(title), widen(text), warning, std::move(handed)});
  }
  if (pushedOut) startThread([pushedOut] { pushedOut(0); });
  post(s, kNotifyMsg);
}

void WindowsPlatform::trayWhenBalloonClicked(std::function<void(int)> then) {
  std::lock_guard lock(tray_->mu);
  tray_->balloonClicked = std::move(then);
}

void WindowsPlatform::trayOpenMenu() {
  post(*tray_, kOpenMenuMsg);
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

}  // namespace velmo
