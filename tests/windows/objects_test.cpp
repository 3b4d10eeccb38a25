// Named mutexes and events, and waits on them without a tray loop (each wait
// then has a thread of its own; tray_test.cpp has them inside the loop).

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "platform/windows/handle.h"
#include "platform/windows/windows_platform.h"
#include "test_support.h"

namespace {

using velmo::wintest::Answer;

// Names unique to this run, so that parallel runs do not meet.
std::string uniqueName(const std::string& what) {
  return "Local\\VelmoBooksTest-" + what + "-" + std::to_string(GetCurrentProcessId());
}

TEST(Objects, MutexReportsAnExistingName) {
  velmo::WindowsPlatform win;
  std::string name = uniqueName("mutex");
  velmo::MutexResult first = win.createMutex(name);
  velmo::MutexResult second = win.createMutex(name);
  ASSERT_NE(first.handle, 0u);
  EXPECT_FALSE(first.alreadyExists);
  EXPECT_NE(second.handle, 0u);
  EXPECT_TRUE(second.alreadyExists);
  win.closeHandle(first.handle);
  win.closeHandle(second.handle);

  // Gone with its last handle: the name is free again.
  velmo::MutexResult third = win.createMutex(name);
  EXPECT_NE(third.handle, 0u);
  EXPECT_FALSE(third.alreadyExists);
  win.closeHandle(third.handle);
}

TEST(Objects, EventsOfOneNameAreShared) {
  velmo::WindowsPlatform win;
  std::string name = uniqueName("event");
  velmo::Handle waiter = win.createEvent(name);
  velmo::Handle setter = win.createEvent(name);
  ASSERT_NE(waiter, 0u);
  ASSERT_NE(setter, 0u);
  EXPECT_NE(waiter, setter);
  Answer answer;
  win.whenSignalled({waiter}, answer.then());
  win.setEvent(setter);
  EXPECT_EQ(answer.wait(), 0);
  EXPECT_NE(answer.thread, GetCurrentThreadId());
  // Auto-reset: the wait took the signal.
  EXPECT_EQ(WaitForSingleObject(velmo::native(waiter), 0), DWORD(WAIT_TIMEOUT));
  win.closeHandle(waiter);
  win.closeHandle(setter);
}

TEST(Objects, WaitGivesTheLowestSignalledIndexAndTakesOnlyThatSignal) {
  velmo::WindowsPlatform win;
  velmo::Handle a = win.createEvent(uniqueName("a"));
  velmo::Handle b = win.createEvent(uniqueName("b"));
  velmo::Handle c = win.createEvent(uniqueName("c"));
  win.setEvent(c);
  win.setEvent(b);
  Answer first, second;
  win.whenSignalled({a, b, c}, first.then());
  EXPECT_EQ(first.wait(), 1);
  win.whenSignalled({a, b, c}, second.then());
  EXPECT_EQ(second.wait(), 2);  // b was taken, c is still set
  for (velmo::Handle h : {a, b, c}) win.closeHandle(h);
}

TEST(Objects, WaitFailsOnANullHandleOrNone) {
  velmo::WindowsPlatform win;
  velmo::Handle a = win.createEvent(uniqueName("null"));
  win.setEvent(a);
  Answer withNull, none;
  win.whenSignalled({a, 0}, withNull.then());
  win.whenSignalled({}, none.then());
  EXPECT_EQ(withNull.wait(), -1);
  EXPECT_EQ(none.wait(), -1);
  EXPECT_EQ(WaitForSingleObject(velmo::native(a), 0), WAIT_OBJECT_0) << "the signal stays";
  win.closeHandle(a);
  win.closeHandle(0);  // ignored
}

TEST(Objects, TimersSignalWhenDueAndThenEveryPeriod) {
  velmo::WindowsPlatform win;
  velmo::Handle periodic = win.createTimer(50, 100);
  velmo::Handle once = win.createTimer(20, 0);
  ASSERT_NE(periodic, 0u);
  ASSERT_NE(once, 0u);
  const ULONGLONG start = GetTickCount64();
  for (int round = 0; round < 3; ++round) {
    Answer answer;
    win.whenSignalled({periodic}, answer.then());
    EXPECT_EQ(answer.wait(), 0) << round;
  }
  // Three signals: the first after 50 ms, then one per 100 ms.
  EXPECT_GE(GetTickCount64() - start, 240u);
  Answer first, again;
  win.whenSignalled({once}, first.then());
  EXPECT_EQ(first.wait(), 0);
  // A wait takes the signal, and a timer without a period signals no more.
  EXPECT_EQ(WaitForSingleObject(velmo::native(once), 300), DWORD(WAIT_TIMEOUT));
  win.closeHandle(periodic);
  win.closeHandle(once);
}

}  // namespace
