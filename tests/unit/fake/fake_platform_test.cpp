// The double's own arithmetic that tests of dated behaviour rely on.

#include <gtest/gtest.h>

#include "fake_platform.h"

namespace velmo::testing {

TEST(FakePlatform, LocalTimeAtIsTheUtcCivilTime) {
  // 2000-02-29 is the last day of a 400-year era, doe 146096: only the doe / 146096 term keeps yoe
  // at 399 instead of 400.
  struct Case {
    std::uint64_t unixSeconds;
    LocalTime shown;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {951782400, {2000, 2, 29, 0, 0, 0}},    // a leap day of a century year
      {1798189507, {2026, 12, 25, 9, 5, 7}},  // within the fake's default December
      {1830297599, {2027, 12, 31, 23, 59, 59}},
      {1835395200, {2028, 2, 29, 0, 0, 0}},
  };
  FakePlatform& fake = freshFake();
  for (const Case& c : cases) {
    // 11644473600 s is 134774 days, the gap from 1601 to 1970 that localTimeAt takes off again.
    LocalTime t = fake.localTimeAt((c.unixSeconds + 11644473600ull) * kFileTimePerSecond);
    EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.hour, t.minute, t.second}),
              std::vector<int>({c.shown.year, c.shown.month, c.shown.day, c.shown.hour,
                                c.shown.minute, c.shown.second}))
        << c.unixSeconds;
  }
  // now and systemNow are separate fields, so a change to one default must be matched in the
  // other.
  LocalTime now = fake.localTimeAt(fake.systemTimeNow());
  EXPECT_EQ(std::vector<int>({now.year, now.month, now.day, now.hour, now.minute, now.second}),
            std::vector<int>({fake.now.year, fake.now.month, fake.now.day, fake.now.hour,
                              fake.now.minute, fake.now.second}))
      << "the wall clock and the local time start at the same moment";
}

TEST(FakePlatform, ListFolderGivesTheDirectEntriesOnly) {
  FakePlatform& fake = freshFake();
  fake.dirs = {"C:\\b", "C:\\b\\Automatic"};
  // Neither y.db, one level down, nor z.db, whose folder merely begins with the same letters, may
  // be listed.
  fake.files = {{"C:\\b\\x.db", "12"}, {"C:\\b\\Automatic\\y.db", "1"}, {"C:\\bc\\z.db", ""}};
  fake.writeTimes["C:\\b\\x.db"] = 7;
  auto listed = fake.listFolder("C:\\b");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Folders come before files, each group in path order.
  EXPECT_EQ((*listed)[0].name, "Automatic");
  EXPECT_TRUE((*listed)[0].status.directory);
  EXPECT_EQ((*listed)[1].name, "x.db");
  EXPECT_EQ((*listed)[1].status.size, 2u);
  EXPECT_EQ((*listed)[1].status.lastWrite, 7u);
  EXPECT_FALSE(fake.listFolder("C:\\missing"));
  // The folder stays in dirs, so this mark alone makes the listing fail.
  fake.unreadableFolders.insert("C:\\b");
  EXPECT_FALSE(fake.listFolder("C:\\b"));
}

}  // namespace velmo::testing
