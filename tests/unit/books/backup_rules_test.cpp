// The rules of automatic backups, as tables.

#include <gtest/gtest.h>

#include "books/backup_rules.h"

namespace velmo {
namespace {

// One hour in the unit the due facts are given in, so a row can write an age as now - 20 * H and
// step just inside the limit with + 1.
constexpr std::uint64_t H = kHourInFileTime;

// A row's facts run in this order: whether there are books, their write time, when the newest
// backup was made, the books' write time noted with it, and now. A backup is due when the two
// write times differ and the newest backup is at least 20 hours away. The distance counts in both
// directions: one dated an hour ahead is close enough to wait for, one dated 20 hours ahead is
// not, so a clock put back cannot hold backups off for long.
TEST(BackupRules, ABackupIsDueWhenTheNewestIsOldAndTheBooksWereWrittenSince) {
  // Far enough from zero that now - 48 * H does not wrap round in unsigned arithmetic.
  const std::uint64_t now = 1000 * H;
  struct Case {
    const char* name;
    DueFacts facts;
    bool due;
  } cases[] = {
      {"no books", {false, 0, std::nullopt, std::nullopt, now}, false},
      {"books and no backup yet", {true, 5, std::nullopt, std::nullopt, now}, true},
      {"20 hours old and written since", {true, 7, now - 20 * H, 6, now}, true},
      {"a moment under 20 hours", {true, 7, now - 20 * H + 1, 6, now}, false},
      {"two days old and never written since", {true, 6, now - 48 * H, 6, now}, false},
      {"an hour old, written since", {true, 7, now - H, 6, now}, false},
      // The books' write time put back (a restore, a copy by hand) is a change too.
      {"written, with an older time", {true, 2, now - 30 * H, 6, now}, true},
      {"made in the future: the clock went back a little", {true, 7, now + H, 6, now}, false},
      {"made far in the future: the clock went back a day", {true, 7, now + 20 * H, 6, now}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(backupDue(c.facts), c.due) << c.name;
}

// Retention deletes by name, so a name is recognised only if the launcher itself could have
// written it. The date has to exist: 29 February passes for 2024 and not for 2023. The suffix has
// to be in the form the launcher writes: -2 and -17 pass, while -1 and -02 do not, because the
// first backup of a second carries no number and numbers are not padded.
TEST(BackupRules, NamesAreReadBackOnlyWhenTheLauncherMadeThem) {
  struct Case {
    const char* name;
    bool ours;
    // Filler in the rows with ours false, where the comparison stops before it is read.
    LocalTime stamp;
    // A name without a suffix reads back as number 1.
    int number;
  } cases[] = {
      {"velmo-books-20261221-090507.db", true, {2026, 12, 21, 9, 5, 7}, 1},
      {"velmo-books-20240229-235959-2.db", true, {2024, 2, 29, 23, 59, 59}, 2},
      {"velmo-books-20240229-235959-17.db", true, {2024, 2, 29, 23, 59, 59}, 17},
      {"velmo-books-20230229-120000.db", false, {}, 0},  // no such day
      {"velmo-books-20261321-090507.db", false, {}, 0},
      {"velmo-books-20261221-250507.db", false, {}, 0},
      {"velmo-books-20261221-090507-1.db", false, {}, 0},
      {"velmo-books-20261221-090507-02.db", false, {}, 0},
      {"velmo-books-20261221-090507-x.db", false, {}, 0},
      {"velmo-books-20261221-090507.db.partial", false, {}, 0},
      {"velmo-books-2026122-090507.db", false, {}, 0},
      {"Velmo-Books-20261221-090507.db", false, {}, 0},
      {"my-books-20261221-090507.db", false, {}, 0},
      {"notes.txt", false, {}, 0},
      {"", false, {}, 0},
  };
  for (const auto& c : cases) {
    auto got = parseBackupName(c.name);
    // An ASSERT, because the lines below dereference the result; a mismatch here ends the whole
    // table, not just this row.
    ASSERT_EQ(got.has_value(), c.ours) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->stamp.year, c.stamp.year) << c.name;
    EXPECT_EQ(got->stamp.month, c.stamp.month) << c.name;
    EXPECT_EQ(got->stamp.day, c.stamp.day) << c.name;
    // The time of day is compared as one number of seconds: 09:05:07 is 9 * 3600 + 5 * 60 + 7 =
    // 32707.
    EXPECT_EQ(got->stamp.hour * 3600 + got->stamp.minute * 60 + got->stamp.second,
              c.stamp.hour * 3600 + c.stamp.minute * 60 + c.stamp.second)
        << c.name;
    EXPECT_EQ(got->number, c.number) << c.name;
  }
}

// Builds a name that parseBackupName() accepts, on the full hour. name(2026, 12, 15, 9, 2) gives
// velmo-books-20261215-090000-2.db, and number 1 adds no suffix.
std::string name(int y, int m, int d, int h = 12, int number = 1) {
  char text[64];
  // The temporary string behind c_str() lives until the end of this full statement, so snprintf
  // can still read it. Moving it to a pointer set beforehand would leave that pointer dangling.
  std::snprintf(text, sizeof text, "velmo-books-%04d%02d%02d-%02d0000%s.db", y, m, d, h,
                number > 1 ? ("-" + std::to_string(number)).c_str() : "");
  return text;
}

// backupsToDelete() answers with what has to go, while the tables are easier to read as what
// stays, so this returns the names left over. Names in keep are handed on as ones the caller will
// not have deleted.
std::set<std::string> keptOf(const std::vector<std::string>& names, const LocalTime& now,
                             const std::set<std::string>& keep = {}) {
  const std::set<std::string> gone = backupsToDelete(names, now, keep);
  std::set<std::string> kept;
  for (const auto& n : names) {
    if (!gone.count(n)) kept.insert(n);
  }
  return kept;
}

// A backup stays if at least one rule holds it: the newest of its day for 14 days, of its week for
// 8 weeks, of its month for 12 months, or of its year without limit. Each span includes the
// current one, so the days run from 3 to 16 December and the weeks start with Monday 26 October.
// Backups dated after now are outside the rules: 1 and 2 January 2027 both stay, though they share
// a week, a month and a year.
TEST(BackupRules, RetentionKeepsTheNewestOfEachDayWeekMonthAndYear) {
  // Wednesday 16 December 2026, noon.
  const LocalTime now{2026, 12, 16, 12, 0, 0};
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::set<std::string> kept;
    std::set<std::string> keep = {};
  };
  const Case cases[] = {
      {"one a day for the last 14 days: all kept",
       [] {
         std::vector<std::string> v;
         // 3 to 16 December is 14 dates with today counted; starting at 2 would bring in a day
         // that has to stand on its week instead.
         for (int d = 3; d <= 16; ++d) v.push_back(name(2026, 12, d));
         return v;
       }(),
       [] {
         std::set<std::string> s;
         for (int d = 3; d <= 16; ++d) s.insert(name(2026, 12, d));
         return s;
       }()},
      {"three in a day: the newest stays",
       {name(2026, 12, 15, 8), name(2026, 12, 15, 9), name(2026, 12, 15, 9, 2)},
       {name(2026, 12, 15, 9, 2)}},
      {"the 15th day back is no longer a day of its own, but the newest of its week",
       // Tuesday 1 and Wednesday 2 December: the same week, the 2nd is 14 days back.
       {name(2026, 12, 1), name(2026, 12, 2)},
       {name(2026, 12, 2)}},
      {"weeks: the newest of each of the last 8, from Monday",
       // Mondays and Sundays of the weeks before: 23/29 Nov are one week.
       {name(2026, 11, 23), name(2026, 11, 29), name(2026, 11, 30), name(2026, 10, 19),
        name(2026, 10, 25)},
       // 19-25 October is the 9th week back: only the newest of October stays.
       {name(2026, 11, 29), name(2026, 11, 30), name(2026, 10, 25)}},
      {"months: the newest of each of the last 12",
       {name(2026, 1, 5), name(2026, 1, 20), name(2025, 12, 31), name(2025, 12, 1),
        name(2025, 11, 30)},
       // December 2025 is the 13th month back: the newest of 2025 stays for its year.
       {name(2026, 1, 20), name(2025, 12, 31)}},
      {"years: the newest of each, however old",
       {name(2019, 3, 1), name(2019, 7, 1), name(2021, 1, 1), name(2021, 12, 31, 23)},
       {name(2019, 7, 1), name(2021, 12, 31, 23)}},
      {"names that are not the launcher's are never deleted",
       {"notes.txt", "velmo-books-20190301-120000.db.partial", name(2019, 3, 1), name(2019, 7, 1),
        "Velmo-Books-20190301-120000.db"},
       {"notes.txt", "velmo-books-20190301-120000.db.partial", name(2019, 7, 1),
        "Velmo-Books-20190301-120000.db"}},
      {"what the caller keeps stays",
       {name(2026, 12, 15, 8), name(2026, 12, 15, 9)},
       {name(2026, 12, 15, 8), name(2026, 12, 15, 9)},
       {name(2026, 12, 15, 8)}},
      {"dated after now: kept",
       {name(2027, 1, 1), name(2027, 1, 2), name(2026, 12, 16, 13)},
       {name(2027, 1, 1), name(2027, 1, 2), name(2026, 12, 16, 13)}},
      {"today's, earlier the same hour",
       {name(2026, 12, 16, 11), name(2026, 12, 16, 12)},
       {name(2026, 12, 16, 12)}},
      {"nothing", {}, {}},
  };
  // Comparing whole sets catches a backup deleted too early as well as one left too long.
  for (const auto& c : cases) EXPECT_EQ(keptOf(c.names, now, c.keep), c.kept) << c.name;
}

// Runs the four rules together over an unbroken series: 365 days of 2025 and 350 of 2026 make 715
// names, of which 14 + 5 + 11 + 1 = 31 stay. The expected dates are written out by hand, not
// worked out with the code under test.
TEST(BackupRules, RetentionOverTwoYearsOfDailyBackups) {
  const LocalTime now{2026, 12, 16, 12, 0, 0};
  std::vector<std::string> names;
  for (std::int64_t day = dayNumber(2025, 1, 1); day <= dayNumber(2026, 12, 16); ++day) {
    // Back from the day number to a date: count on from 1 January 2025.
    int y = 2025, m = 1, d = 1;
    for (std::int64_t n = dayNumber(2025, 1, 1); n < day; ++n) {
      static const int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      // The day is advanced before the comparison: after 31 January d becomes 32, which is over
      // 31, so it turns into 1 February. The leap day term adds nothing for 2025 and 2026.
      if (++d > len[m - 1] + (m == 2 && y % 4 == 0)) {
        d = 1;
        if (++m > 12) m = 1, ++y;
      }
    }
    // Made at 03:00, so that today's backup lies before now, at noon, and is not treated as one
    // from the future.
    names.push_back(name(y, m, d, 3));
  }
  const std::set<std::string> kept = keptOf(names, now);
  std::set<std::string> want;
  for (int d = 3; d <= 16; ++d) want.insert(name(2026, 12, d, 3));  // 14 days
  // Sundays closing the 8 weeks from Monday 26 October (the current one closes today,
  // two more fall in the 14 days).
  for (int d : {29, 22, 15, 8, 1}) want.insert(name(2026, 11, d, 3));
  // The last day of the 12 months, the current one's is today.
  for (auto [m, d] : std::vector<std::pair<int, int>>{{1, 31},
                                                      {2, 28},
                                                      {3, 31},
                                                      {4, 30},
                                                      {5, 31},
                                                      {6, 30},
                                                      {7, 31},
                                                      {8, 31},
                                                      {9, 30},
                                                      {10, 31},
                                                      {11, 30}}) {
    // 30 November stays for its month alone, since its week runs on to Sunday 6 December, which
    // has a newer backup. December needs no entry: its newest is today's, already among the 14
    // days.
    want.insert(name(2026, m, d, 3));
  }
  want.insert(name(2025, 12, 31, 3));  // the year 2025
  EXPECT_EQ(kept, want);
}

// Days are counted by the calendar, not in spans of 24 hours: 18 December at 23:00 is under two
// and a half days before now and still reads "3 days ago". A time after now is shown as today with
// its own hour, so the line never speaks of a negative age. Seconds are cut off, not rounded:
// 09:12:40 reads 09:12.
TEST(BackupRules, TheMenuTellsWhenTheLastBackupWasMade) {
  const LocalTime now{2026, 12, 21, 9, 30, 0};
  struct Case {
    std::optional<LocalTime> at;
    const char* line;
  } cases[] = {
      {LocalTime{2026, 12, 21, 9, 12, 40}, "Last backup: today at 09:12"},
      {LocalTime{2026, 12, 21, 0, 0, 0}, "Last backup: today at 00:00"},
      {LocalTime{2026, 12, 20, 18, 40, 0}, "Last backup: yesterday at 18:40"},
      {LocalTime{2026, 12, 20, 23, 59, 59}, "Last backup: yesterday at 23:59"},
      {LocalTime{2026, 12, 18, 23, 0, 0}, "Last backup: 3 days ago"},
      {LocalTime{2025, 12, 21, 9, 0, 0}, "Last backup: 365 days ago"},
      // Across the turn of a month and a year.
      {LocalTime{2026, 11, 30, 8, 0, 0}, "Last backup: 21 days ago"},
      {LocalTime{2026, 12, 21, 10, 0, 0}, "Last backup: today at 10:00"},  // a clock put back
      {LocalTime{2026, 12, 24, 10, 0, 0}, "Last backup: today at 10:00"},
      {std::nullopt, "No backup yet"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastBackupLine(c.at, now), c.line) << c.line;
  // Not quite 18 hours apart, but midnight and the year's end lie between them, so it is
  // yesterday.
  EXPECT_EQ(lastBackupLine(LocalTime{2027, 1, 1, 7, 5, 0}, {2027, 1, 2, 1, 0, 0}),
            "Last backup: yesterday at 07:05");
  EXPECT_EQ(dateText({2026, 12, 21, 9, 5, 7}), "21 December 2026 at 09:05");
}

// A failure takes over the line, and the last good backup moves into brackets, worded by the same
// day count as above. Without a good one the brackets are left out.
TEST(BackupRules, TheMenuTellsWhenTheNewestAttemptFailed) {
  const LocalTime now{2026, 12, 21, 9, 30, 0};
  struct Case {
    std::optional<LocalTime> good;
    // Absent means the newest attempt went well. Present but empty still means it failed, and a
    // general reason takes the place of the missing one.
    std::optional<std::string> failed;
    const char* line;
  } cases[] = {
      {std::nullopt, "the disk is full", "Last backup failed: the disk is full"},
      {LocalTime{2026, 12, 20, 18, 40, 0}, "the disk is full",
       "Last backup failed: the disk is full (last good one: yesterday at 18:40)"},
      {LocalTime{2026, 12, 21, 9, 12, 40}, "the folder cannot be written",
       "Last backup failed: the folder cannot be written (last good one: today at 09:12)"},
      {LocalTime{2026, 12, 1, 8, 0, 0}, "the books are damaged",
       "Last backup failed: the books are damaged (last good one: 20 days ago)"},
      {std::nullopt, "", "Last backup failed: the backup could not be made"},
      // The newest attempt went well.
      {LocalTime{2026, 12, 21, 9, 12, 40}, std::nullopt, "Last backup: today at 09:12"},
      {std::nullopt, std::nullopt, "No backup yet"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastBackupLine(c.good, c.failed, now), c.line) << c.line;
}

// The log line and the balloon take the oldest backup from different fields: the line prints
// oldestName as it stands, the balloon turns the parsed stamp into a date. The last row shows that
// the name is left out when there is none.
TEST(BackupRules, ACleanUpIsToldInOneLine) {
  CleanUp many;
  many.removed = 450;
  many.kept = 30;
  many.oldestKept = parseBackupName("velmo-books-20250101-030000.db");
  many.oldestName = "velmo-books-20250101-030000.db";
  // A copy, so the count of stuck files is the sole difference, and with it the added end of the
  // line.
  CleanUp stuck = many;
  stuck.stuck = 2;
  CleanUp none;
  // No parsed stamp is set here, which shows that the log line does without it.
  none.kept = 1;
  none.oldestName = "velmo-books-20261221-090507.db";
  const std::pair<CleanUp, const char*> cases[] = {
      {many,
       "automatic backups cleaned up: 450 removed, 30 kept, the oldest kept "
       "velmo-books-20250101-030000.db"},
      {stuck,
       "automatic backups cleaned up: 450 removed, 30 kept, the oldest kept "
       "velmo-books-20250101-030000.db; 2 could not be deleted"},
      {none,
       "automatic backups cleaned up: 0 removed, 1 kept, the oldest kept "
       "velmo-books-20261221-090507.db"},
      {CleanUp{}, "automatic backups cleaned up: 0 removed, 0 kept"},
  };
  for (const auto& [c, line] : cases) EXPECT_EQ(cleanUpLine(c), line);
  EXPECT_EQ(cleanUpBalloonText(many),
            "The clean-up of automatic backups removed 450 older ones and kept 30, the oldest from "
            "1 January 2025 at 03:00. Backups outside the Automatic folder are never removed.");
  // size() counts bytes, which equals characters because this text is plain ASCII. It has 166
  // here, so longer counts or dates still have room.
  EXPECT_LE(cleanUpBalloonText(many).size(), 255u) << "the balloon holds 255 characters";
}

}  // namespace
}  // namespace velmo
