// Which programs have a file open, as the Restart Manager tells it. Asked only
// when a start finds the books held, so its DLL is loaded then, from System32.

#include <windows.h>

#include <restartmanager.h>

#include <algorithm>
#include <vector>

#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

namespace {

using StartSession = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
using RegisterResources = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT,
                                         LPCWSTR*);
using GetList = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, LPDWORD);
using EndSession = DWORD(WINAPI*)(DWORD);

struct RestartManager {
  HMODULE dll = nullptr;
  StartSession start = nullptr;
  RegisterResources add = nullptr;
  GetList list = nullptr;
  EndSession end = nullptr;

  RestartManager() {
    // Never from the executable's folder: a DLL planted there would run as the user.
    dll = LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) return;
    start = reinterpret_cast<StartSession>(
        reinterpret_cast<void*>(GetProcAddress(dll, "RmStartSession")));
    add = reinterpret_cast<RegisterResources>(
        reinterpret_cast<void*>(GetProcAddress(dll, "RmRegisterResources")));
    list = reinterpret_cast<GetList>(reinterpret_cast<void*>(GetProcAddress(dll, "RmGetList")));
    end =
        reinterpret_cast<EndSession>(reinterpret_cast<void*>(GetProcAddress(dll, "RmEndSession")));
  }
  ~RestartManager() {
    if (dll != nullptr) FreeLibrary(dll);
  }
  bool usable() const { return start && add && list && end; }
};

}  // namespace

std::vector<std::string> WindowsPlatform::programsHolding(const std::string& path) {
  std::vector<std::string> names;
  RestartManager rm;
  if (!rm.usable()) return names;
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (rm.start(&session, 0, key) != ERROR_SUCCESS) return names;
  const std::wstring wide = widen(path);
  LPCWSTR files[] = {wide.c_str()};
  std::vector<RM_PROCESS_INFO> found;
  UINT needed = 0, count = 0;
  DWORD reasons = 0;
  if (rm.add(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    // The list can grow between the two calls: a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
      count = UINT(found.size());
      const DWORD r =
          rm.list(session, &needed, &count, found.empty() ? nullptr : found.data(), &reasons);
      if (r == ERROR_SUCCESS) {
        found.resize(std::min<std::size_t>(count, found.size()));
        break;
      }
      found.clear();
      if (r != ERROR_MORE_DATA || needed == 0 || needed > 256) break;
      found.resize(needed);
    }
  }
  rm.end(session);
  const DWORD self = GetCurrentProcessId();
  for (const RM_PROCESS_INFO& p : found) {
    if (p.Process.dwProcessId == self) continue;
    std::string name =
        narrow(p.strAppName, wcsnlen(p.strAppName, sizeof p.strAppName / sizeof(WCHAR)));
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

}  // namespace velmo
