#include "platform/windows/dll_search.h"

#include <windows.h>

namespace velmo {

void hardenDllSearch() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // A load with LOAD_WITH_ALTERED_SEARCH_PATH still follows the standard
  // order: take the current folder out of that one too.
  SetDllDirectoryW(L"");
}

}  // namespace velmo
