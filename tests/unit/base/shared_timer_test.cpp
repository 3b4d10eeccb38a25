/*
 * Drives runEvery through the double and follows the one timer that its checks share. A test
 * registers checks, moves fake.clock and signals the timer by hand, then reads which checks ran
 * and what delay the timer was given next. The clock has to move before the signal, because the
 * next delay is worked out from it.
 */
#include <atomic>

#include "base/shared_timer.h"
#include "fixture.h"

namespace velmo::testing {
namespace {

constexpr std::int64_t hour = 3'600'000;

struct SharedTimer : LauncherTest {
  std::atomic<int> backups{0}, updates{0};

  Handle theTimer() {
    std::lock_guard l(fake.mu);
    EXPECT_EQ(fake.timers.size(), 1u) << "one timer for every check";
    return fake.timers.empty() ? 0 : fake.timers.begin()->first;
  }
  // Gives the delay as it was last set, which does not count down as fake.clock moves; -1 means
  // there is no timer.
  std::int64_t setFor() {
    std::lock_guard l(fake.mu);
    return fake.timers.empty() ? -1 : fake.timers.begin()->second.dueMs;
  }
  // Signals the timer `ms` on and waits until both counts are as given and the timer waits again.
  void fireAfter(std::int64_t ms, int wantBackups, int wantUpdates) {
    // Counted before the signal, so that a larger count later proves a new wait began and the old
    // one is not mistaken for it.
    const std::size_t waits = fake.waitedOn.size();
    fake.clock += ms;
    fake.fireTimer(theTimer());
    ASSERT_TRUE(fake.waitUntil([&] {
      std::lock_guard l(fake.mu);
      return backups == wantBackups && updates == wantUpdates && fake.waitedOn.size() > waits &&
             fake.listening.size() == 1 && fake.tasks == 0;
    })) << backups
        << " backups, " << updates << " update checks";
  }
};

// From 0, updates are due at 10,000 and backups at 2,000 + 15,000 = 17,000. The signal at 10,000
// leaves 7,000; the one at 17,000 leaves hour - 7,000 until updates at 10,000 + hour.
TEST_F(SharedTimer, TwoChecksShareOneTimerSetForWhicheverIsDueFirst) {
  ASSERT_TRUE(runEvery("updates", 10'000, hour, [&] { ++updates; }));
  EXPECT_EQ(setFor(), 10'000);
  fake.clock += 2'000;  // the server answers 2 s after the start
  ASSERT_TRUE(runEvery("automatic backups", 15'000, hour, [&] { ++backups; }));
  EXPECT_EQ(setFor(), 10'000) << "the later check leaves the timer as it was";
  EXPECT_EQ(fake.waitedOn.size(), 1u) << "one wait for both";
  fireAfter(8'000, 0, 1);
  EXPECT_EQ(setFor(), 7'000) << "then the backup's time";
  fireAfter(7'000, 1, 1);
  EXPECT_EQ(setFor(), hour - 7'000) << "then the update check's, an hour after its first";
  fireAfter(hour - 7'000, 1, 2);
  EXPECT_EQ(setFor(), 7'000);
  fireAfter(7'000, 2, 2);
}

TEST_F(SharedTimer, AnEarlierCheckSetsTheTimerSooner) {
  ASSERT_TRUE(runEvery("automatic backups", hour, hour, [&] { ++backups; }));
  ASSERT_TRUE(runEvery("updates", 10'000, hour, [&] { ++updates; }));
  EXPECT_EQ(setFor(), 10'000);
  fireAfter(10'000, 0, 1);
  EXPECT_EQ(setFor(), hour - 10'000);
}

TEST_F(SharedTimer, ASignalATickEarlyStillRunsTheCheckItWasSetFor) {
  ASSERT_TRUE(runEvery("automatic backups", 15'000, hour, [&] { ++backups; }));
  fireAfter(14'990, 1, 0);
  // The next run counts from the due time, not the early signal: 15,000 + 3,600,000 - 14,990 =
  // 3,600,010.
  EXPECT_EQ(setFor(), hour + 10);
}

TEST_F(SharedTimer, AfterASleepEachCheckComesOnceAndThenHourlyFromTheWaking) {
  ASSERT_TRUE(runEvery("updates", 10'000, hour, [&] { ++updates; }));
  ASSERT_TRUE(runEvery("automatic backups", 15'000, hour, [&] { ++backups; }));
  fireAfter(3 * hour, 1, 1);
  EXPECT_EQ(setFor(), hour);
}

TEST_F(SharedTimer, WithoutATimerNothingRunsAndAFailedWaitIsLoggedForEachCheck) {
  fake.timersFail = true;
  EXPECT_FALSE(runEvery("updates", 10'000, hour, [&] { ++updates; }));
  EXPECT_TRUE(fake.listening.empty());
  // Drops what the failed start left, so the second half begins with no checks.
  forgetSharedTimer();
  fake.timersFail = false;
  ASSERT_TRUE(runEvery("updates", 10'000, hour, [&] { ++updates; }));
  ASSERT_TRUE(runEvery("automatic backups", 15'000, hour, [&] { ++backups; }));
  const Handle timer = theTimer();
  fake.failingWaits.insert(timer);
  fake.fireTimer(timer);
  ASSERT_TRUE(fake.waitUntil([&] { return fake.quiescent(); }));
  EXPECT_NE(fake.log().find("updates: the timer's wait failed"), std::string::npos);
  EXPECT_NE(fake.log().find("automatic backups: the timer's wait failed"), std::string::npos);
  EXPECT_EQ(updates + backups, 0);
  EXPECT_TRUE(fake.listening.empty()) << "no wait again";
}

}  // namespace
}  // namespace velmo::testing
