// The entry point of the Windows program: no console, exit code 0 on every path.

#include <windows.h>

#include "platform/windows/dll_search.h"
#include "platform/windows/windows_platform.h"
#include "startup.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  velmo::hardenDllSearch();  // before anything can load a DLL by name
  velmo::WindowsPlatform platform;
  velmo::setPlatform(platform);
  velmo::runLauncher();
  // Waits still open (the signal watcher, browser waiters) must not hold
  // the process open or run destructors under it.
  ExitProcess(0);
}
