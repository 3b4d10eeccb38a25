// Boxes and dialogs: a message box, a Yes/No box, the standard Open dialog
// and the folder dialog.

#include <windows.h>

#include <commdlg.h>
#include <objbase.h>
#include <shobjidl.h>

#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

void WindowsPlatform::messageBox(const std::string& text, const std::string& caption,
                                 unsigned style) {
  // A NUL would cut the text silently somewhere in the middle; show none.
  std::wstring body = text.find('\0') == std::string::npos ? widen(text) : std::wstring();
  MessageBoxW(nullptr, body.c_str(), widen(caption).c_str(), style);
}

bool WindowsPlatform::askYesNo(const std::string& text, const std::string& caption,
                               unsigned style) {
  // A NUL would cut the text silently somewhere in the middle; ask nothing then.
  if (text.find('\0') != std::string::npos) return false;
  return MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), style | MB_YESNO) ==
         IDYES;
}

std::optional<std::string> WindowsPlatform::chooseFile(const std::string& title,
                                                       const std::string& folder) {
  // The dialog hosts shell views, which need an apartment on this thread.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // Room for a long path (\\?\ and all): the dialog fails on a short buffer.
  std::wstring chosen(32768, L'\0');
  const std::wstring wideTitle = widen(title), start = widen(folder);
  static const wchar_t kFilter[] = L"Backups of the books (*.db)\0*.db\0All files (*.*)\0*.*\0";
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.lpstrFilter = kFilter;
  ofn.lpstrFile = chosen.data();
  ofn.nMaxFile = DWORD(chosen.size());
  ofn.lpstrInitialDir = start.c_str();
  ofn.lpstrTitle = wideTitle.c_str();
  // NOCHANGEDIR: the launcher's current folder stays where it was.
  ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR |
              OFN_HIDEREADONLY | OFN_DONTADDTORECENT;
  // Loaded at the first use only, from the system folder: the dialog's DLL and
  // what it pulls in cost an idle launcher megabytes of memory.
  HMODULE dialogs = LoadLibraryExW(L"comdlg32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  using Open = BOOL(WINAPI*)(OPENFILENAMEW*);
  auto open = dialogs != nullptr ? reinterpret_cast<Open>(reinterpret_cast<void*>(
                                       GetProcAddress(dialogs, "GetOpenFileNameW")))
                                 : nullptr;
  const bool picked = open != nullptr && open(&ofn) != FALSE;
  if (SUCCEEDED(com)) CoUninitialize();
  if (!picked) return std::nullopt;
  return narrow(chosen.c_str(), wcslen(chosen.c_str()));
}

namespace {

// The folder the dialog gives, or nothing when cancelled or not a file-system folder.
std::optional<std::string> pickFolder(const std::wstring& title, const std::wstring& start) {
  IFileOpenDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IFileOpenDialog, reinterpret_cast<void**>(&dialog)))) {
    return std::nullopt;
  }
  std::optional<std::string> result;
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST |
                     FOS_NOCHANGEDIR | FOS_DONTADDTORECENT);
  dialog->SetTitle(title.c_str());
  IShellItem* folder = nullptr;
  if (!start.empty() &&
      SUCCEEDED(SHCreateItemFromParsingName(start.c_str(), nullptr, IID_IShellItem,
                                            reinterpret_cast<void**>(&folder)))) {
    dialog->SetFolder(folder);
    folder->Release();
  }
  IShellItem* chosen = nullptr;
  if (SUCCEEDED(dialog->Show(nullptr)) && SUCCEEDED(dialog->GetResult(&chosen))) {
    wchar_t* path = nullptr;
    if (SUCCEEDED(chosen->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path != nullptr) {
      result = narrow(path, wcslen(path));
    }
    CoTaskMemFree(path);
    chosen->Release();
  }
  dialog->Release();
  return result;
}

}  // namespace

std::optional<std::string> WindowsPlatform::chooseFolder(const std::string& title,
                                                         const std::string& folder) {
  // The dialog is a COM object with shell views: an apartment on this thread.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::optional<std::string> chosen = pickFolder(widen(title), widen(folder));
  if (SUCCEEDED(com)) CoUninitialize();
  return chosen;
}

}  // namespace velmo
