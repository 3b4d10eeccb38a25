// The running process: its path, command line, folder and environment; the
// clock; tasks; message boxes.

#include <windows.h>

#include "platform/windows/text.h"
#include "platform/windows/waits.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

namespace {

// Calls fill(buffer, size) -> length with a growing buffer until the result
// fits; fill reports a length >= size when it did not.
template <typename Fill>
std::wstring grown(Fill fill) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = fill(buffer.data(), DWORD(buffer.size()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    if (buffer.size() >= 1u << 20) return {};  // no answer is this long
    buffer.resize(n > buffer.size() ? n : buffer.size() * 2);
  }
}

const TIME_ZONE_INFORMATION& timeZone() {
  // Read once per process: the launcher keeps the zone it started in.
  static const TIME_ZONE_INFORMATION zone = [] {
    TIME_ZONE_INFORMATION z{};
    GetTimeZoneInformation(&z);
    return z;
  }();
  return zone;
}

}  // namespace

std::string WindowsPlatform::exePath() {
  return narrow(grown([](wchar_t* b, DWORD size) {
    // On a short buffer the path is cut and the full size returned; that
    // tells nothing of the length needed, so the buffer simply grows.
    return GetModuleFileNameW(nullptr, b, size);
  }));
}

std::string WindowsPlatform::commandLine() {
  const wchar_t* line = GetCommandLineW();
  return narrow(line, wcslen(line));
}

std::string WindowsPlatform::currentDir() {
  return narrow(grown([](wchar_t* b, DWORD size) {
    // Too small: the size needed, counting the NUL, which is >= size.
    return GetCurrentDirectoryW(size, b);
  }));
}

LocalTime WindowsPlatform::localTime() {
  SYSTEMTIME utc{}, local{};
  GetSystemTime(&utc);
  if (!SystemTimeToTzSpecificLocalTime(&timeZone(), &utc, &local)) GetLocalTime(&local);
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

std::uint64_t WindowsPlatform::systemTimeNow() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return (std::uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

LocalTime WindowsPlatform::localTimeAt(std::uint64_t systemTime) {
  FILETIME at{DWORD(systemTime), DWORD(systemTime >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&at, &utc)) return {};
  // The zone of the launcher's start, as for the log's time stamps.
  if (!SystemTimeToTzSpecificLocalTime(&timeZone(), &utc, &local)) local = utc;
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

std::int64_t WindowsPlatform::steadyMs() {
  return std::int64_t(GetTickCount64());
}

void WindowsPlatform::sleepMs(int ms) {
  Sleep(ms < 0 ? 0 : DWORD(ms));
}

void WindowsPlatform::startTask(std::function<void()> task) {
  startThread(std::move(task));
}

void WindowsPlatform::messageBox(const std::string& text, const std::string& caption,
                                 unsigned style) {
  // A NUL would cut the text silently somewhere in the middle; show none.
  std::wstring body = text.find('\0') == std::string::npos ? widen(text) : std::wstring();
  MessageBoxW(nullptr, body.c_str(), widen(caption).c_str(), style);
}

std::vector<std::string> WindowsPlatform::environmentBlock() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  // Entries as they stand, "=C:=C:\\dir" ones included: each ends at its NUL.
  for (const wchar_t* p = block; *p != L'\0';) {
    std::size_t n = wcslen(p);
    entries.push_back(narrow(p, n));
    p += n + 1;
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

std::optional<std::string> WindowsPlatform::getEnv(const std::string& name) {
  std::wstring wide = widen(name);
  bool missing = false;
  std::wstring value = grown([&](wchar_t* b, DWORD size) {
    // An empty value also gives 0, and does not always clear the last error.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide.c_str(), b, size);
    missing = n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND;
    return n;
  });
  if (missing) return std::nullopt;
  return narrow(value);
}

}  // namespace velmo
