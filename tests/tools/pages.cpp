// What the setup's tests read that a person sees or that Windows decides: the
// texts of a top-level window (title, controls, the rows of its lists), and the
// rights a process runs with. One command per run, UTF-8 on standard output,
// exit code 0 on success and 1 on failure.
//
//   pages texts <title>   the visible top-level window with exactly that title:
//                         "title=<title>", then one line per visible control,
//                         "<class> <id>: <text>", each row of a list view as
//                         "<class> <id> row: <text>"
//   pages rights <pid>    "user=<SID>", "administrators=yes|no" (whether the token
//                         counts as a member of BUILTIN\Administrators), "elevated=0|1",
//                         "integrity=<RID in hex>"; pid 0 is this process itself

#include <windows.h>

#include <commctrl.h>
#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void out(const std::wstring& line) {
  const std::string bytes = utf8(line) + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), DWORD(bytes.size()), &written, nullptr);
}

int fail(const std::wstring& message) {
  const std::string bytes = "pages: " + utf8(message) + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), DWORD(bytes.size()), &written, nullptr);
  return 1;
}

std::wstring windowText(HWND h) {
  // WM_GETTEXT crosses process boundaries; GetWindowText does not for controls. A
  // window whose thread does not answer (a setup still starting up) reads as empty,
  // and the caller looks again, rather than this program waiting with it.
  constexpr UINT kWaitMs = 3000;
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kWaitMs, &length)) {
    return {};
  }
  std::wstring text(std::size_t(length) + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(h, WM_GETTEXT, text.size(), LPARAM(text.data()), SMTO_ABORTIFHUNG,
                           kWaitMs, &copied)) {
    return {};
  }
  text.resize(std::size_t(copied));
  return text;
}

// The rows of another process's list view: its memory holds the request.
std::vector<std::wstring> listRows(HWND list) {
  std::vector<std::wstring> rows;
  DWORD pid = 0;
  GetWindowThreadProcessId(list, &pid);
  HANDLE p = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (p == nullptr) return rows;
  constexpr int kChars = 1024;
  auto* remote = static_cast<char*>(VirtualAllocEx(
      p, nullptr, sizeof(LVITEMW) + kChars * sizeof(wchar_t), MEM_COMMIT, PAGE_READWRITE));
  if (remote != nullptr) {
    const int count = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
      LVITEMW item{};
      item.pszText = reinterpret_cast<wchar_t*>(remote + sizeof(LVITEMW));
      item.cchTextMax = kChars;
      wchar_t text[kChars] = L"";
      SIZE_T moved = 0;
      if (WriteProcessMemory(p, remote, &item, sizeof item, &moved) &&
          SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(i), LPARAM(remote)) >= 0 &&
          ReadProcessMemory(p, item.pszText, text, sizeof text - sizeof(wchar_t), &moved)) {
        rows.emplace_back(text);
      }
    }
    VirtualFreeEx(p, remote, 0, MEM_RELEASE);
  }
  CloseHandle(p);
  return rows;
}

BOOL CALLBACK printControl(HWND child, LPARAM) {
  if (!IsWindowVisible(child)) return TRUE;
  wchar_t name[64] = L"";
  GetClassNameW(child, name, 64);
  const std::wstring prefix = std::wstring(name) + L" " + std::to_wstring(GetDlgCtrlID(child));
  out(prefix + L": " + windowText(child));
  if (lstrcmpiW(name, WC_LISTVIEWW) == 0) {
    for (const std::wstring& row : listRows(child)) out(prefix + L" row: " + row);
  }
  return TRUE;
}

struct Search {
  std::wstring title;
  HWND found = nullptr;
};

BOOL CALLBACK findTitle(HWND h, LPARAM param) {
  auto* s = reinterpret_cast<Search*>(param);
  if (IsWindowVisible(h) && windowText(h) == s->title) {
    s->found = h;
    return FALSE;
  }
  return TRUE;
}

int texts(const std::wstring& title) {
  Search s{title};
  EnumWindows(findTitle, reinterpret_cast<LPARAM>(&s));
  if (s.found == nullptr) return fail(L"no visible window titled \"" + title + L"\"");
  out(L"title=" + windowText(s.found));
  EnumChildWindows(s.found, printControl, 0);
  return 0;
}

int rights(DWORD pid) {
  HANDLE process =
      pid == 0 ? GetCurrentProcess() : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return fail(L"no process " + std::to_wstring(pid));
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE, &token)) {
    return fail(L"cannot read the token of process " + std::to_wstring(pid));
  }
  BYTE user[256];
  DWORD n = 0;
  wchar_t* sid = nullptr;
  if (GetTokenInformation(token, TokenUser, user, sizeof user, &n) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid)) {
    out(std::wstring(L"user=") + sid);
    LocalFree(sid);
  }
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  HANDLE check = nullptr;
  BOOL member = FALSE;
  if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) &&
      DuplicateToken(token, SecurityIdentification, &check) &&
      CheckTokenMembership(check, admins, &member)) {
    out(member ? L"administrators=yes" : L"administrators=no");
  }
  if (check != nullptr) CloseHandle(check);
  TOKEN_ELEVATION elevation{};
  if (GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &n)) {
    out(L"elevated=" + std::to_wstring(elevation.TokenIsElevated));
  }
  BYTE label[256];
  if (GetTokenInformation(token, TokenIntegrityLevel, label, sizeof label, &n)) {
    PSID s = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label)->Label.Sid;
    wchar_t hex[16];
    swprintf(hex, 16, L"%lx", *GetSidSubAuthority(s, *GetSidSubAuthorityCount(s) - 1));
    out(std::wstring(L"integrity=") + hex);
  }
  CloseHandle(token);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"texts") return texts(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"rights") return rights(DWORD(_wtoi(argv[2])));
  return fail(L"usage: see the comment at the top of tests/tools/pages.cpp");
}
