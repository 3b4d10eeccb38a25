// A stand-in for the launcher in the setup's tests, copied into an install as
// "Velmo Books.exe": a launcher that is slow to end. Started plainly it shows
// what the setup looks for in a running launcher, a hidden top-level window of
// the launcher's tray class, and once that window is closed it goes on for
// SLOW_LAUNCHER_EXIT_MS more (default 10000) before it ends. With "--stop" it
// closes that window of the running one and ends at once, as the real "--stop"
// ends once the server is gone, while the launcher itself may still be ending.
//
//   SLOW_LAUNCHER_LOG=path   appends "<ms since boot> <event>" lines: "started",
//                            "stop sent" (or "no launcher to stop"), "asked to
//                            stop", "ended"

#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

constexpr wchar_t kClass[] = L"VelmoBooksTray";

void note(const char* event) {
  wchar_t path[MAX_PATH];
  if (GetEnvironmentVariableW(L"SLOW_LAUNCHER_LOG", path, MAX_PATH) == 0) return;
  HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  const std::string line = std::to_string(GetTickCount64()) + " " + event + "\n";
  DWORD written = 0;
  WriteFile(f, line.data(), DWORD(line.size()), &written, nullptr);
  CloseHandle(f);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    note("asked to stop");
    DestroyWindow(hwnd);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

DWORD exitDelayMs() {
  wchar_t text[32];
  if (GetEnvironmentVariableW(L"SLOW_LAUNCHER_EXIT_MS", text, 32) == 0) return 10000;
  return DWORD(wcstoul(text, nullptr, 10));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && lstrcmpiW(argv[1], L"--stop") == 0) {
    HWND running = FindWindowW(kClass, nullptr);
    if (running == nullptr) {
      note("no launcher to stop");
      return 0;
    }
    PostMessageW(running, WM_CLOSE, 0, 0);
    note("stop sent");
    return 0;
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass;
  if (RegisterClassW(&wc) == 0) return 1;
  HWND hwnd = CreateWindowExW(0, kClass, L"Velmo Books", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                              nullptr, wc.hInstance, nullptr);
  if (hwnd == nullptr) return 1;
  note("started");
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  Sleep(exitDelayMs());
  note("ended");
  return 0;
}
