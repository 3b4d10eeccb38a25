// The shell: opening addresses and files, and known folders.

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

void WindowsPlatform::shellOpen(const std::string& target) {
  // ShellExecuteW may hand the work to COM shell extensions, which need an
  // apartment on this thread; the task's thread has none of its own.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ShellExecuteW(nullptr, L"open", widen(target).c_str(), L"", nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();  // S_FALSE too: every success is counted
}

namespace {

std::optional<std::string> knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::optional<std::string> result;
  if (SUCCEEDED(hr) && path != nullptr) result = narrow(path, wcslen(path));
  CoTaskMemFree(path);  // owed even when the call failed
  return result;
}

}  // namespace

std::optional<std::string> WindowsPlatform::documentsFolder() {
  return knownFolder(FOLDERID_Documents);
}

std::optional<std::string> WindowsPlatform::localAppDataFolder() {
  return knownFolder(FOLDERID_LocalAppData);
}

}  // namespace velmo
