// The notification icon, on the window thread: its image from ICO bytes, its
// tooltip, and adding, updating and removing it.

#include <windows.h>

#include <shellapi.h>

#include <cstring>
#include <iterator>

#include "platform/windows/tray_state.h"
#include "platform/windows/waits.h"

namespace velmo::tray {

using trayinternal::kIconCallback;

namespace {

std::uint32_t readLe(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

}  // namespace velmo::tray

namespace velmo::trayinternal {

using tray::readLe;

int smallIconSizeForDpi(unsigned dpi) {
  using ForDpi = int(WINAPI*)(int, UINT);
  // Windows 10 1607 and later; before that the system metric is all there is.
  static const auto forDpi = reinterpret_cast<ForDpi>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetSystemMetricsForDpi")));
  if (forDpi != nullptr && dpi != 0) return forDpi(SM_CXSMICON, dpi);
  return GetSystemMetrics(SM_CXSMICON);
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

}  // namespace velmo::trayinternal

namespace velmo::tray {

using trayinternal::loadIco;

namespace {

// The size the notification area shows the icon at: the small icon for the
// DPI of the window's monitor (the process is per-monitor aware).
int iconSize(HWND hwnd) {
  using DpiOf = UINT(WINAPI*)(HWND);
  static const auto dpiOf = reinterpret_cast<DpiOf>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  const UINT dpi = dpiOf != nullptr && hwnd != nullptr ? dpiOf(hwnd) : 0;
  return trayinternal::smallIconSizeForDpi(dpi);
}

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

}  // namespace

std::wstring cutText(std::wstring text, std::size_t units) {
  if (text.size() <= units) return text;
  std::size_t n = units;
  if (n > 0 && IS_HIGH_SURROGATE(text[n - 1])) --n;  // never half a pair
  text.resize(n);
  return text;
}

std::wstring cutTip(std::wstring tip) {
  return cutText(std::move(tip), kTipUnits);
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
  const int size = iconSize(s.hwnd);
  HICON fresh = loadIco(ico, size, size);
  if (fresh == nullptr) return;
  HICON old = s.icon;
  s.icon = fresh;
  if (s.iconAdded) modifyIcon(s);  // the shell keeps a copy of its own
  // The hidden window tells its size, as its caption mirrors the tooltip:
  // tools (and tests) can see it without the shell's help.
  SetPropW(s.hwnd, trayinternal::kIconSizeProp, reinterpret_cast<HANDLE>(UINT_PTR(size)));
  if (old != nullptr) DestroyIcon(old);
}

void reloadIcon(TrayState& s) {
  {
    std::lock_guard lock(s.mu);
    s.loadedIcoVersion = -1;  // loaded anew at the size asked for now
  }
  loadPendingIcon(s);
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

// A balloon needs the icon: those asked for before the icon shows wait for it.
void showPendingNotice(TrayState& s) {
  while (s.iconAdded && !s.exitRan) {
    TrayState::Notice notice;
    {
      std::lock_guard lock(s.mu);
      if (s.notices.empty()) return;
      notice = std::move(s.notices.front());
      s.notices.pop_front();
    }
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = s.hwnd;
    nid.uID = kIconId;
    nid.uFlags = NIF_INFO;
    nid.dwInfoFlags = notice.warning ? NIIF_WARNING : NIIF_INFO;
    // Both fields are fixed arrays: cut, never overflow, never half a pair.
    cutText(notice.title, std::size(nid.szInfoTitle) - 1).copy(nid.szInfoTitle, 63);
    cutText(notice.text, std::size(nid.szInfo) - 1).copy(nid.szInfo, 255);
    const int number = Shell_NotifyIconW(NIM_MODIFY, &nid) ? ++s.noticesShown : 0;
    if (notice.handed) startThread([handed = std::move(notice.handed), number] { handed(number); });
  }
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

}  // namespace velmo::tray
