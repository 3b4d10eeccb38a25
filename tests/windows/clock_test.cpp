// The clock, for real.

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/windows/windows_platform.h"

namespace {

// Brackets each reading of the platform's clock between two readings taken straight from the
// system, so time passing between the calls does no harm. Local times are compared as whole
// seconds, made by seconds() from calendar fields; wall-clock times are compared as FILETIME
// counts of 100 ns. The conversion to local time is then checked at three moments against the
// system's own.
std::uint64_t seconds(const SYSTEMTIME& t) {
  FILETIME f{};
  SystemTimeToFileTime(&t, &f);
  // The division drops the milliseconds, which t never has: a reading at 5.700 s comes back as
  // 5.000 s and would otherwise seem earlier than before.
  return ((std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 10000000;
}

TEST(Clock, LocalTimeMatchesTheSystem) {
  velmo::WindowsPlatform win;
  SYSTEMTIME before{}, after{};
  GetLocalTime(&before);
  velmo::LocalTime now = win.localTime();
  GetLocalTime(&after);
  SYSTEMTIME t{};
  t.wYear = WORD(now.year);
  t.wMonth = WORD(now.month);
  t.wDay = WORD(now.day);
  t.wHour = WORD(now.hour);
  t.wMinute = WORD(now.minute);
  t.wSecond = WORD(now.second);
  EXPECT_LE(seconds(before), seconds(t));
  EXPECT_LE(seconds(t), seconds(after));
}

TEST(Clock, WallClockAndItsLocalTime) {
  velmo::WindowsPlatform win;
  FILETIME before{}, after{};
  GetSystemTimeAsFileTime(&before);
  const std::uint64_t now = win.systemTimeNow();
  GetSystemTimeAsFileTime(&after);
  auto scalar = [](FILETIME f) {
    return (std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  EXPECT_LE(scalar(before), now);
  EXPECT_LE(now, scalar(after));

  // The local time of a moment is what the system makes of it in its zone.
  for (std::uint64_t at :
       {now, now - 200 * 86400 * velmo::kFileTimePerSecond, 133'500'000'000'000'000ull}) {
    FILETIME f{DWORD(at), DWORD(at >> 32)};
    SYSTEMTIME utc{}, local{};
    ASSERT_TRUE(FileTimeToSystemTime(&f, &utc));
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
    velmo::LocalTime got = win.localTimeAt(at);
    EXPECT_EQ(std::vector<int>({got.year, got.month, got.day, got.hour, got.minute, got.second}),
              std::vector<int>({local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                                local.wSecond}))
        << at;
  }
}

}  // namespace
