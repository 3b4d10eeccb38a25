// The clock: the wall clock in the zone the launcher started in, the steady
// clock, and sleeping.

#include <windows.h>

#include "platform/windows/windows_platform.h"

namespace velmo {

namespace {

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

}  // namespace velmo
