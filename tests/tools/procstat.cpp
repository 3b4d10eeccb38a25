// Measures other processes from inside Wine for the footprint benchmark. One
// command per run; results on standard output as "name=value" words; exit code
// 0 on success and 1 on failure or timeout.
//
//   procstat <pid>          private=<bytes> pagefile=<bytes> workingset=<bytes> handles=<n>
//                           handles_listed=<n> threads=<n> user100ns=<n> kernel100ns=<n>
//                           spi_user100ns=<n> spi_kernel100ns=<n>
//                           (PrivateUsage, PagefileUsage, WorkingSetSize, GetProcessHandleCount,
//                           the process's entries in the system handle list, Toolhelp32
//                           threads, GetProcessTimes, SystemProcessInformation's times).
//                           Wine 8 returns 0 for PrivateUsage and GetProcessHandleCount, and
//                           the caller's own times from GetProcessTimes on another process:
//                           hence the figures beside them.
//   procstat launch <window class> <caption prefix> <timeout ms> <exe> [args...]
//                           start the program (no console, null standard handles, like
//                           "driver spawn") and wait until a top-level window of that
//                           class, owned by it, has a caption starting with the prefix:
//                           pid=<pid> ms=<from just before CreateProcess to seeing it>
//   procstat stop <pid> <timeout ms> <exe> [args...]
//                           start the program (the stop request) and wait for process
//                           <pid> to end: exit_ms=<request start to <pid> gone>
//                           requester_ms=<request start to the requester's own exit>
//   procstat close <pid> <timeout ms>
//                           WM_CLOSE to every top-level window of <pid>; wait for its end:
//                           exit_ms=<from posting to its end>
//   procstat modules <pid>  the file names of the modules loaded in <pid>, one a line, in
//                           lower case and sorted (the executable's own among them)
//   procstat handles <pid>  the process's handles, one a line: its kind and, where the
//                           system gives one, its name ("Event \Sessions\...\quit")
//
// Polling runs every 5 ms, so a start figure is late by about that at most; waits
// for a process's end are not polled.

#include <windows.h>

#include "quote_arg.h"

#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr DWORD kPollMs = 5;

int fail(const wchar_t* what) {
  std::fwprintf(stderr, L"procstat: %ls (error %lu)\n", what, GetLastError());
  return 1;
}

double nowMs() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) * 1000.0 / double(f.QuadPart);
}

unsigned long long ticks(const FILETIME& ft) {
  return (unsigned long long)ft.dwHighDateTime << 32 | ft.dwLowDateTime;
}

int threadCount(DWORD pid) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  int n = 0;
  THREADENTRY32 te{};
  te.dwSize = sizeof(te);
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID == pid) ++n;
  }
  CloseHandle(snap);
  return n;
}

// NtQuerySystemInformation of one class into a buffer big enough; empty on failure.
std::vector<unsigned char> systemInformation(ULONG infoClass) {
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return {};
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    ULONG needed = 0;
    LONG status = query(infoClass, buf.data(), ULONG(buf.size()), &needed);
    if (status == 0) return buf;
    if (status != LONG(0xC0000004) /* STATUS_INFO_LENGTH_MISMATCH */ || buf.size() > (1u << 28)) {
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

// The process's entries in the system-wide handle list (SystemHandleInformation).
long listedHandles(DWORD pid) {
  struct Entry {
    ULONG pid;
    BYTE type, flags;
    USHORT value;
    PVOID object;
    ACCESS_MASK access;
  };
  std::vector<unsigned char> buf = systemInformation(16 /* SystemHandleInformation */);
  if (buf.empty()) return -1;
  const ULONG count = *reinterpret_cast<ULONG*>(buf.data());
  const auto* e = reinterpret_cast<const Entry*>(buf.data() + sizeof(ULONG_PTR));
  long n = 0;
  for (ULONG i = 0; i < count; ++i) n += e[i].pid == pid;
  return n;
}

// User and kernel time from the process list (SystemProcessInformation): on x64
// the entry holds them at offsets 0x28 and 0x30.
bool listedTimes(DWORD pid, unsigned long long& user, unsigned long long& kernel) {
  std::vector<unsigned char> buf = systemInformation(5 /* SystemProcessInformation */);
  for (std::size_t at = 0; !buf.empty() && at + 0x100 <= buf.size();) {
    const unsigned char* e = buf.data() + at;
    ULONG next;
    HANDLE id;
    std::memcpy(&next, e, sizeof next);
    std::memcpy(&id, e + offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId), sizeof id);
    if (DWORD(ULONG_PTR(id)) == pid) {
      std::memcpy(&user, e + 0x28, sizeof user);
      std::memcpy(&kernel, e + 0x30, sizeof kernel);
      return true;
    }
    if (next == 0) break;
    at += next;
  }
  return false;
}

int printStat(DWORD pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (p == nullptr) return fail(L"OpenProcess");
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof(pmc);
  if (!GetProcessMemoryInfo(p, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof(pmc))) {
    return fail(L"GetProcessMemoryInfo");
  }
  DWORD handles = 0;
  if (!GetProcessHandleCount(p, &handles)) return fail(L"GetProcessHandleCount");
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(p, &created, &exited, &kernel, &user)) return fail(L"GetProcessTimes");
  unsigned long long listedUser = 0, listedKernel = 0;
  if (!listedTimes(pid, listedUser, listedKernel)) return fail(L"SystemProcessInformation");
  std::printf(
      "private=%llu pagefile=%llu workingset=%llu handles=%lu handles_listed=%ld threads=%d "
      "user100ns=%llu kernel100ns=%llu spi_user100ns=%llu spi_kernel100ns=%llu\n",
      (unsigned long long)pmc.PrivateUsage, (unsigned long long)pmc.PagefileUsage,
      (unsigned long long)pmc.WorkingSetSize, handles, listedHandles(pid), threadCount(pid),
      ticks(user), ticks(kernel), listedUser, listedKernel);
  CloseHandle(p);
  return 0;
}

// Started as "driver spawn" does, so the program sees the same start: no console
// and the null device for its standard handles.
bool spawn(int argc, wchar_t** argv, PROCESS_INFORMATION& pi) {
  std::wstring line;
  for (int i = 0; i < argc; ++i) line += (i ? L" " : L"") + quote(argv[i]);
  for (DWORD std : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    SetHandleInformation(GetStdHandle(std), HANDLE_FLAG_INHERIT, 0);
  }
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nul;
  bool ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                           nullptr, &si, &pi);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  return ok;
}

// Whether a top-level window of that class, owned by `pid`, has a caption
// starting with `prefix`. FindWindowEx filters by class in one call, which
// keeps the poll light on the wineserver that the starting program needs too.
bool shown(const wchar_t* cls, const std::wstring& prefix, DWORD pid) {
  for (HWND h = FindWindowExW(nullptr, nullptr, cls, nullptr); h != nullptr;
       h = FindWindowExW(nullptr, h, cls, nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(h, &owner);
    if (owner != pid) continue;
    wchar_t text[256];
    int n = GetWindowTextW(h, text, 256);
    if (n >= int(prefix.size()) && std::wcsncmp(text, prefix.c_str(), prefix.size()) == 0) {
      return true;
    }
  }
  return false;
}

int launch(const wchar_t* cls, const wchar_t* prefix, int timeoutMs, int argc, wchar_t** argv) {
  PROCESS_INFORMATION pi{};
  const double t0 = nowMs();
  if (!spawn(argc, argv, pi)) return fail(L"CreateProcess");
  CloseHandle(pi.hThread);
  for (;;) {
    if (shown(cls, prefix, pi.dwProcessId)) break;
    if (nowMs() - t0 > timeoutMs || WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0) {
      std::printf("pid=%lu ms=-1\n", pi.dwProcessId);
      return 1;
    }
    Sleep(kPollMs);
  }
  std::printf("pid=%lu ms=%.1f\n", pi.dwProcessId, nowMs() - t0);
  CloseHandle(pi.hProcess);
  return 0;
}

int stop(DWORD pid, int timeoutMs, int argc, wchar_t** argv) {
  HANDLE target = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (target == nullptr) return fail(L"OpenProcess");
  PROCESS_INFORMATION pi{};
  const double t0 = nowMs();
  if (!spawn(argc, argv, pi)) return fail(L"CreateProcess");
  CloseHandle(pi.hThread);
  // Whichever ends first, each end is timed when it happens.
  HANDLE handles[2] = {target, pi.hProcess};
  double ms[2] = {-1, -1};
  while (ms[0] < 0 || ms[1] < 0) {
    HANDLE waitOn[2];
    int which[2], n = 0;
    for (int i = 0; i < 2; ++i) {
      if (ms[i] < 0) {
        waitOn[n] = handles[i];
        which[n++] = i;
      }
    }
    const double left = timeoutMs - (nowMs() - t0);
    DWORD r = WaitForMultipleObjects(DWORD(n), waitOn, FALSE, left > 0 ? DWORD(left) : 0);
    if (r >= WAIT_OBJECT_0 + DWORD(n)) break;
    ms[which[r - WAIT_OBJECT_0]] = nowMs() - t0;
  }
  const double exitMs = ms[0], requesterMs = ms[1];
  std::printf("exit_ms=%.1f requester_ms=%.1f\n", exitMs, requesterMs);
  CloseHandle(target);
  CloseHandle(pi.hProcess);
  return exitMs >= 0 ? 0 : 1;
}

BOOL CALLBACK closeOne(HWND hwnd, LPARAM lp) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == DWORD(lp)) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  return TRUE;
}

int closeWindows(DWORD pid, int timeoutMs) {
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (p == nullptr) return fail(L"OpenProcess");
  const double t0 = nowMs();
  EnumWindows(closeOne, LPARAM(pid));
  bool ended = WaitForSingleObject(p, DWORD(timeoutMs)) == WAIT_OBJECT_0;
  std::printf("exit_ms=%.1f\n", ended ? nowMs() - t0 : -1.0);
  CloseHandle(p);
  return ended ? 0 : fail(L"the process did not end");
}

int listModules(DWORD pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (p == nullptr) return fail(L"OpenProcess");
  std::vector<HMODULE> mods(512);
  DWORD needed = 0;
  if (!EnumProcessModulesEx(p, mods.data(), DWORD(mods.size() * sizeof(HMODULE)), &needed,
                            LIST_MODULES_ALL)) {
    CloseHandle(p);
    return fail(L"EnumProcessModulesEx");
  }
  mods.resize(std::min<std::size_t>(mods.size(), needed / sizeof(HMODULE)));
  std::vector<std::wstring> names;
  for (HMODULE m : mods) {
    wchar_t name[MAX_PATH];
    DWORD n = GetModuleBaseNameW(p, m, name, MAX_PATH);
    if (n == 0) continue;
    CharLowerBuffW(name, n);
    names.emplace_back(name, n);
  }
  CloseHandle(p);
  std::sort(names.begin(), names.end());
  for (const std::wstring& n : names) std::printf("%ls\n", n.c_str());
  return 0;
}

// NtQueryObject of one class on a handle of ours: the UNICODE_STRING at the
// start of the answer (the type's name, or the object's), empty when none.
std::wstring objectText(HANDLE h, ULONG infoClass) {
  using Query = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (query == nullptr) return {};
  alignas(8) unsigned char buf[4096];
  ULONG needed = 0;
  if (query(h, infoClass, buf, sizeof buf, &needed) != 0) return {};
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buf);
  return std::wstring(text->Buffer ? text->Buffer : L"", text->Length / sizeof(wchar_t));
}

struct NameQuery {
  HANDLE h;
  std::wstring name;
};

DWORD WINAPI queryName(void* arg) {
  auto* q = static_cast<NameQuery*>(arg);
  q->name = objectText(q->h, 1 /* ObjectNameInformation */);
  return 0;
}

int listHandles(DWORD pid) {
  struct Entry {
    ULONG pid;
    BYTE type, flags;
    USHORT value;
    PVOID object;
    ACCESS_MASK access;
  };
  HANDLE p = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
  if (p == nullptr) return fail(L"OpenProcess");
  std::vector<unsigned char> buf = systemInformation(16 /* SystemHandleInformation */);
  if (buf.empty()) return fail(L"SystemHandleInformation");
  const ULONG count = *reinterpret_cast<ULONG*>(buf.data());
  const auto* e = reinterpret_cast<const Entry*>(buf.data() + sizeof(ULONG_PTR));
  std::vector<std::wstring> lines;
  for (ULONG i = 0; i < count; ++i) {
    if (e[i].pid != pid) continue;
    HANDLE mine = nullptr;
    std::wstring line = L"?";
    if (DuplicateHandle(p, HANDLE(ULONG_PTR(e[i].value)), GetCurrentProcess(), &mine, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
      line = objectText(mine, 2 /* ObjectTypeInformation */);
      if (line.empty()) line = L"?";
      // A name query can block on some kinds (a pipe on Windows): given a second at most.
      NameQuery q{mine, {}};
      HANDLE t = CreateThread(nullptr, 0, queryName, &q, 0, nullptr);
      if (t != nullptr && WaitForSingleObject(t, 1000) == WAIT_OBJECT_0) {
        if (!q.name.empty()) line += L" " + q.name;
        CloseHandle(t);
        CloseHandle(mine);
      }  // else the thread keeps q and the handle: this process ends soon anyway
    }
    lines.push_back(line);
  }
  CloseHandle(p);
  std::sort(lines.begin(), lines.end());
  for (const std::wstring& l : lines) std::printf("%ls\n", l.c_str());
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring cmd = argc > 1 ? argv[1] : L"";
  if (argc == 2 && !cmd.empty() && cmd.find_first_not_of(L"0123456789") == cmd.npos) {
    return printStat(DWORD(_wtoi(argv[1])));
  }
  if (cmd == L"launch" && argc >= 6)
    return launch(argv[2], argv[3], _wtoi(argv[4]), argc - 5, argv + 5);
  if (cmd == L"stop" && argc >= 5)
    return stop(DWORD(_wtoi(argv[2])), _wtoi(argv[3]), argc - 4, argv + 4);
  if (cmd == L"close" && argc == 4) return closeWindows(DWORD(_wtoi(argv[2])), _wtoi(argv[3]));
  if (cmd == L"modules" && argc == 3) return listModules(DWORD(_wtoi(argv[2])));
  if (cmd == L"handles" && argc == 3) return listHandles(DWORD(_wtoi(argv[2])));
  std::fwprintf(stderr,
                L"usage: procstat <pid> | launch <class> <caption prefix> <timeout ms> <exe> "
                L"[args...] | stop <pid> <timeout ms> <exe> [args...] | close <pid> <timeout ms> | "
                L"modules <pid> | handles <pid>\n");
  return 2;
}
