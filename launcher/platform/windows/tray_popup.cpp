// The pop-up menu, on the window thread: built from the items' data just
// before it opens, and the chosen item handed to whoever listens for it; and
// the clicks on balloons.

#include <windows.h>

#include <shellapi.h>
#include <windowsx.h>

#include "platform/windows/text.h"
#include "platform/windows/tray_state.h"
#include "platform/windows/waits.h"

namespace velmo::tray {

namespace {

bool isLetter(wchar_t c) {
  return IsCharAlphaW(c) != FALSE;
}

wchar_t lower(wchar_t c) {
  wchar_t one[2] = {c, 0};
  CharLowerW(one);
  return one[0];
}

// Gives each item that can be chosen an access key, so that the keyboard
// reaches it by a letter: the first free initial of its words, else its first
// free letter. The title is menu text already (a plain "&" doubled).
std::wstring withAccessKey(const std::wstring& title, std::wstring& used) {
  auto free = [&](wchar_t c) { return isLetter(c) && used.find(lower(c)) == std::wstring::npos; };
  std::size_t at = std::wstring::npos;
  for (std::size_t i = 0; i < title.size() && at == std::wstring::npos; ++i) {
    if ((i == 0 || title[i - 1] == L' ') && free(title[i])) at = i;
  }
  for (std::size_t i = 0; i < title.size() && at == std::wstring::npos; ++i) {
    if (free(title[i])) at = i;
  }
  if (at == std::wstring::npos) return title;
  used += lower(title[at]);
  return title.substr(0, at) + L"&" + title.substr(at);
}

void syncMenu(TrayState& s) {
  std::vector<TrayState::Entry> entries;
  {
    std::lock_guard lock(s.mu);
    if (s.menuVersion == s.builtMenuVersion) return;
    entries = s.entries;
    s.builtMenuVersion = s.menuVersion;
  }
  for (int n = GetMenuItemCount(s.menu); n > 0; --n) DeleteMenu(s.menu, 0, MF_BYPOSITION);
  std::wstring used;
  for (const auto& e : entries) {
    if (!e.visible) continue;
    if (e.separator) {
      AppendMenuW(s.menu, MF_SEPARATOR, 0, nullptr);
    } else {
      const UINT state = (e.checked ? MF_CHECKED : MF_UNCHECKED) | (e.info ? MF_GRAYED : 0);
      const std::wstring text = e.info ? e.title : withAccessKey(e.title, used);
      AppendMenuW(s.menu, MF_STRING | state, UINT_PTR(e.id), text.c_str());
    }
  }
}

void openMenu(TrayState& s, POINT at) {
  if (s.tracking || s.exitRan) return;  // one menu at a time
  std::function<void()> refresh;
  {
    std::lock_guard lock(s.mu);
    refresh = s.menuOpens;
  }
  if (refresh) refresh();  // may change items: the menu is built after it
  syncMenu(s);
  // Unless our window is in front, the menu does not close on a click elsewhere.
  SetForegroundWindow(s.hwnd);
  s.tracking = true;
  const UINT flags = TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | TPM_LEFTALIGN;
  // The menu's own loop serves no waits: a stop request, a second start or the
  // server's end must not wait for a person to close the menu.
  s.waits->beginModal();
  int chosen = int(TrackPopupMenuEx(s.menu, flags, at.x, at.y, s.hwnd, nullptr));
  s.waits->endModal();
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

}  // namespace

// Menu titles are plain text: an ampersand is not a mnemonic marker here.
std::wstring menuText(const std::string& title) {
  std::wstring out;
  for (wchar_t c : widen(title)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

// The shell names no balloon in its click: the logic knows which it showed last.
void onBalloonClick(TrayState& s) {
  std::function<void(int)> then;
  {
    std::lock_guard lock(s.mu);
    then = s.balloonClicked;
  }
  if (then && s.noticesShown > 0 && !s.exitRan) {
    startThread([then = std::move(then), number = s.noticesShown] { then(number); });
  }
}

void openMenuAtPointer(TrayState& s) {
  POINT at{};
  GetCursorPos(&at);
  openMenu(s, at);
}

void onIconEvent(TrayState& s, WPARAM wp, LPARAM lp) {
  if (LOWORD(lp) == NIN_BALLOONUSERCLICK) {
    onBalloonClick(s);
    return;
  }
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

}  // namespace velmo::tray
