/*
 * Fills a caller's table of function pointers from one system DLL, all or nothing.
 */
#include "platform/windows/late_dll.h"

#include <windows.h>

namespace velmo {

bool loadLate(const wchar_t* dll, std::initializer_list<LateProc> procs) {
  for (const LateProc& p : procs) *p.slot = nullptr;
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return false;
  for (const LateProc& p : procs) {
    *p.slot = reinterpret_cast<void*>(GetProcAddress(module, p.name));
    if (*p.slot == nullptr) {
      // When the third name is missing, the first two slots already hold addresses.
      for (const LateProc& q : procs) *q.slot = nullptr;
      return false;
    }
  }
  return true;
}

}  // namespace velmo
