// Named mutexes and events, and waitAny.

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/windows/handle.h"
#include "platform/windows/windows_platform.h"

namespace {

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
  win.startTask([&win, setter] { win.setEvent(setter); });
  EXPECT_EQ(win.waitAny({waiter}), 0);
  // Auto-reset: the wait consumed the signal.
  EXPECT_EQ(WaitForSingleObject(velmo::native(waiter), 0), DWORD(WAIT_TIMEOUT));
  win.closeHandle(waiter);
  win.closeHandle(setter);
}

TEST(Objects, WaitAnyGivesTheLowestSignalledIndex) {
  velmo::WindowsPlatform win;
  velmo::Handle a = win.createEvent(uniqueName("a"));
  velmo::Handle b = win.createEvent(uniqueName("b"));
  velmo::Handle c = win.createEvent(uniqueName("c"));
  win.setEvent(c);
  win.setEvent(b);
  EXPECT_EQ(win.waitAny({a, b, c}), 1);
  EXPECT_EQ(win.waitAny({a, b, c}), 2);  // b was consumed, c is still set
  for (velmo::Handle h : {a, b, c}) win.closeHandle(h);
}

TEST(Objects, WaitAnyFailsOnANullHandle) {
  velmo::WindowsPlatform win;
  velmo::Handle a = win.createEvent(uniqueName("null"));
  win.setEvent(a);
  EXPECT_EQ(win.waitAny({a, 0}), -1);
  EXPECT_EQ(win.waitAny({}), -1);
  win.closeHandle(a);
  win.closeHandle(0);  // ignored
}

}  // namespace
