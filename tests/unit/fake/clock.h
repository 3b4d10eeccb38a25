#pragma once
// The clock of the double: virtual time. Sleeping advances the clock at once,
// so a 90 s wait takes no real time.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "fake/core.h"

namespace velmo::testing {

class FakeClock : public virtual FakeCore {
 public:
  LocalTime now{2026, 12, 21, 9, 5, 7};
  std::atomic<std::int64_t> clock{1'000'000};
  // 2026-12-21 09:05:07 UTC as a system time; the fake's zone is UTC.
  std::atomic<std::uint64_t> systemNow{134423175070000000ull};
  std::function<void()> onSleep;  // runs inside sleepMs, after the clock moved on

  LocalTime localTime() override {
    std::lock_guard l(mu);
    return now;
  }
  std::uint64_t systemTimeNow() override { return systemNow.load(); }
  LocalTime localTimeAt(std::uint64_t systemTime) override {
    // Days since 1601-01-01 to a civil date (proleptic Gregorian).
    const std::int64_t secs = std::int64_t(systemTime / kFileTimePerSecond);
    std::int64_t days = secs / 86400, rest = secs % 86400;
    days -= 134774;  // to days since 1970-01-01
    days += 719468;
    const std::int64_t era = days / 146097, doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = int(doy - (153 * mp + 2) / 5 + 1), month = int(mp < 10 ? mp + 3 : mp - 9);
    const int year = int(yoe + era * 400 + (month <= 2));
    return {year, month, day, int(rest / 3600), int(rest / 60 % 60), int(rest % 60)};
  }
  std::int64_t steadyMs() override { return clock.load(); }
  void sleepMs(int ms) override {
    clock += ms;
    if (onSleep) onSleep();
    std::this_thread::yield();
  }
};

}  // namespace velmo::testing
