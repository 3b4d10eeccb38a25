// Known folders and the shell: opening addresses and files.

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

std::optional<std::string> WindowsPlatform::desktopFolder() {
  return knownFolder(FOLDERID_Desktop);
}

std::optional<std::string> WindowsPlatform::localAppDataFolder() {
  return knownFolder(FOLDERID_LocalAppData);
}

std::vector<std::string> WindowsPlatform::profileFolders() {
  std::vector<std::string> spellings;
  std::optional<std::string> profile = knownFolder(FOLDERID_Profile);
  if (!profile) return spellings;
  spellings.push_back(*profile);
  std::wstring wide = widen(*profile);
  DWORD n = GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (n > 0) {
    std::wstring shortPath(n, L'\0');
    DWORD got = GetShortPathNameW(wide.c_str(), shortPath.data(), n);
    if (got > 0 && got < n) {
      shortPath.resize(got);
      if (shortPath != wide) spellings.push_back(narrow(shortPath));
    }
  }
  return spellings;
}

}  // namespace velmo
