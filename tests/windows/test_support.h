#pragma once
// Small helpers shared by the Windows tests.

#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/windows/text.h"

namespace velmo::wintest {

// A fresh folder in the temporary folder, removed with everything in it.
struct TempFolder {
  std::string path;
  explicit TempFolder(const std::string& what) {
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    path = velmo::narrow(buffer, n) + "velmo-" + what + "-" + std::to_string(GetCurrentProcessId());
    remove();
    CreateDirectoryW(velmo::widen(path).c_str(), nullptr);
  }
  ~TempFolder() { remove(); }
  std::string operator/(const std::string& name) const { return path + "\\" + name; }
  void remove() {
    std::error_code ignored;
    std::filesystem::remove_all(velmo::widen(path), ignored);
  }
};

// What a continuation (of whenSignalled, trayWhenClicked) saw: its value and
// its thread. The event stays open: a late task may still set it.
struct Answer {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> value{-2};
  std::atomic<DWORD> thread{0};

  std::function<void(int)> then() {
    return [this](int v) {
      value = v;
      thread = GetCurrentThreadId();
      SetEvent(done);
    };
  }
  bool arrived(DWORD ms = 20'000) { return WaitForSingleObject(done, ms) == WAIT_OBJECT_0; }
  // The value once it has arrived; -2 when it never did.
  int wait() { return arrived() ? value.load() : -2; }
};

// The arguments the system itself makes of a command line.
inline std::vector<std::string> systemSplit(const std::string& line) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(velmo::widen(line).c_str(), &count);
  std::vector<std::string> args;
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(velmo::narrow(argv[i], wcslen(argv[i])));
  LocalFree(argv);
  return args;
}

// Threads of this process, from the system's own list.
inline int threadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 e{};
  e.dwSize = sizeof(e);
  int n = 0;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    n += e.th32OwnerProcessID == GetCurrentProcessId();
  }
  CloseHandle(snap);
  return n;
}

inline bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace velmo::wintest
