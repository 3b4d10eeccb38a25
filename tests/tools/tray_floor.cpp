// The least a tray program can be: one hidden top-level window, one tray icon
// and a message loop. The footprint benchmark measures it beside the launcher,
// in the same Wine session, as the floor that no tray program can go below.
//
// Once the icon is added the window caption becomes "tray floor - shown", so
// that the benchmark can tell, from outside, when the icon is there (the
// launcher's caption mirrors its tooltip in the same way). WM_CLOSE ends it.

#include <windows.h>

#include <shellapi.h>

namespace {

constexpr wchar_t kClass[] = L"VelmoTrayFloor";
constexpr UINT kIconId = 1;

NOTIFYICONDATAW iconData(HWND hwnd) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd;
  nid.uID = kIconId;
  return nid;
}

LRESULT CALLBACK floorProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    NOTIFYICONDATAW nid = iconData(hwnd);
    Shell_NotifyIconW(NIM_DELETE, &nid);
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = floorProc;
  wc.hInstance = instance;
  wc.lpszClassName = kClass;
  if (!RegisterClassExW(&wc)) return 1;
  // Top-level like the launcher's, and never shown.
  HWND hwnd = CreateWindowExW(0, kClass, L"tray floor", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                              instance, nullptr);
  if (hwnd == nullptr) return 1;

  NOTIFYICONDATAW nid = iconData(hwnd);
  nid.uFlags = NIF_ICON | NIF_TIP;
  // A stock icon at the small size: no resource, so the image stays minimal.
  nid.hIcon =
      HICON(LoadImageW(nullptr, MAKEINTRESOURCEW(32512) /* IDI_APPLICATION */, IMAGE_ICON,
                       GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  lstrcpynW(nid.szTip, L"tray floor", ARRAYSIZE(nid.szTip));
  if (!Shell_NotifyIconW(NIM_ADD, &nid)) return 1;
  SetWindowTextW(hwnd, L"tray floor - shown");

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
