// Automatic backups through the double: the timer, the due rule at work, the
// retention rule's deletions, and how a failure is told.

#include "books/automatic_backup.h"
#include "backup_fixture.h"
#include "base/reparse_tags.h"
#include "books/backup_record.h"
#include "books/backup_rules.h"
#include "books/good_backups.h"
#include "tray/app_icon.h"

namespace velmo::testing {
namespace {

const std::string automatic = std::string(backups) + "\\Automatic";
// The stamp is the double's local time, 2026-12-21 09:05:07, so a test knows the name before the
// copy is made. It stays the same when a test moves only fake.systemNow.
const std::string made = automatic + "\\velmo-books-20261221-090507.db";
// Two tests below declare a local BackupRecord with this same name, which hides the path from
// there on.
const char* record = "C:\\Program Files\\Velmo Books\\data\\good-backups.txt";
const std::uint64_t day = kDayInFileTime, hour = kHourInFileTime;

struct AutomaticInstall : BackupInstall {
  AutomaticInstall() {
    // The length is given because the text holds a zero byte, where a plain literal would end: 15
    // characters, the zero and 6 more make 22.
    fake.files[books] = std::string("SQLite format 3\0 books", 22);
    fake.writeTimes[books] = fake.systemNow - hour;
  }
  // A good automatic backup made `age` ago, in the record.
  void madeAgo(std::uint64_t age, std::uint64_t booksWritten) {
    // The record line repeats the size and time of the copy, so the file has to be put in place
    // before the line is built. booksWritten is the write time of the books that the backup claims
    // to hold; the due rule compares it with their present one.
    const std::string path = automatic + "\\velmo-books-20261220-090000.db";
    fake.dirs.insert(automatic);
    fake.files[path] = fake.files[books];
    fake.writeTimes[path] = fake.systemNow - age;
    fake.files[record] +=
        goodBackupLine({path, fake.files[path].size(), fake.systemNow - age, booksWritten, true});
  }
  // One check, with a script that copies (or fails with `code`).
  void check(std::uint32_t code = 0) {
    // Counted first so that a test may check more than once on the same install: the script to end
    // is the one at this index, not an earlier one that has ended already.
    const std::size_t before = scripts().size();
    std::atomic<bool> done{false};
    // A check that starts a script does not return until the script ends, and ending it is this
    // thread's part, so the check runs on a thread of its own.
    std::thread runner([&] {
      checkAutomaticBackup();
      done = true;
    });
    // Either event ends the wait: a script has started and must be ended, or the check returned
    // without one because nothing was due or it failed early.
    fake.waitUntil([&] { return done || scripts().size() > before; });
    if (scripts().size() > before) endScript(scripts()[before], code, code == 0);
    runner.join();
  }
};

TEST(AutomaticBackup, TheTimerChecksSoonAfterTheServerAnswersThenHourly) {
  for (bool answered : {true, false}) {
    AutomaticInstall t;
    startAutomaticBackups(answered);
    ASSERT_EQ(t.fake.timers.size(), 1u);
    // This is a copy, so when.dueMs keeps the first delay even after the timer has been set anew
    // for an hour.
    const auto [timer, when] = *t.fake.timers.begin();
    EXPECT_EQ(when.dueMs, answered ? 15'000 : 3'600'000);
    ASSERT_EQ(t.fake.waitedOn.back(), std::vector<Handle>{timer}) << "a wait of the tray loop";
    // Arranged before the timer fires, since here the check runs from the timer and nothing in
    // this test waits for its script to end it by hand.
    t.endScriptWith(0);
    t.fake.clock += when.dueMs;
    t.fake.fireTimer(timer);
    ASSERT_TRUE(t.fake.waitUntil([&] { return t.logLines().size() == 2; }));
    EXPECT_EQ(t.logLines(),
              (std::vector<std::string>{"automatic backup saved: " + made,
                                        "automatic backups cleaned up: 0 removed, 1 kept, the "
                                        "oldest kept velmo-books-20261221-090507.db"}));
    EXPECT_TRUE(t.fake.boxes.empty());
    EXPECT_TRUE(t.explorerLines().empty()) << "no Explorer window either";
    // It waits again at once; an hour later the backup just made is not old enough.
    ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.listening.size() == 1; }));
    {
      std::lock_guard lock(t.fake.mu);
      ASSERT_EQ(t.fake.timers.size(), 1u);
      EXPECT_EQ(t.fake.timers.at(timer).dueMs, 3'600'000) << "set anew for an hour on";
    }
    // Both clocks move: the timer goes by fake.clock, while the age of the backup goes by
    // fake.systemNow. The check does run this time, but the backup is an hour old, so the count of
    // scripts stays at one.
    t.fake.clock += 3'600'000;
    t.fake.systemNow += hour;
    t.fake.fireTimer(timer);
    ASSERT_TRUE(
        t.fake.waitUntil([&] { return t.fake.listening.size() == 1 && t.fake.quiescent(); }));
    EXPECT_EQ(t.scripts().size(), 1u);
  }
}

TEST(AutomaticBackup, ABackupIsMadeOnlyWhenDue) {
  struct Case {
    const char* name;
    std::function<void(AutomaticInstall&)> arrange;
    bool made;
  };
  // Two things must hold together: the newest good automatic backup is old enough, and the books
  // were written since. A recorded write 5 units before the file's own means they were; equal
  // times mean they were not. At ten hours the backup is too young, although its recorded write
  // time of 1 differs from that of the books.
  const Case cases[] = {
      {"none yet", [](AutomaticInstall&) {}, true},
      {"a day old, books written since",
       [](AutomaticInstall& t) { t.madeAgo(day, t.fake.writeTimes[books] - 5); }, true},
      {"a day old, books not written since",
       [](AutomaticInstall& t) { t.madeAgo(day, t.fake.writeTimes[books]); }, false},
      {"ten hours old, books written since", [](AutomaticInstall& t) { t.madeAgo(10 * hour, 1); },
       false},
      {"a day old but removed by hand",
       [](AutomaticInstall& t) {
         // With equal write times nothing would be due if the copy were still there. Erasing the
         // file alone makes a backup due, so a record line counts only while its file exists.
         t.madeAgo(day, t.fake.writeTimes[books]);
         t.fake.files.erase(automatic + "\\velmo-books-20261220-090000.db");
       },
       true},
      {"only a manual backup, an hour old",
       [](AutomaticInstall& t) {
         t.fake.files[destination] = "copy";
         // The write time matches the books, so this line would hold the backup back if it
         // counted. The last field, false, marks it as manual, and only automatic ones are
         // compared.
         t.fake.files[record] =
             goodBackupLine({destination, 4, 0, t.fake.writeTimes[books], false});
       },
       true},
      {"no books", [](AutomaticInstall& t) { t.fake.files.erase(books); }, false},
  };
  for (const auto& c : cases) {
    AutomaticInstall t;
    c.arrange(t);
    t.check();
    EXPECT_EQ(t.fake.files.count(made), c.made ? 1u : 0u) << c.name;
    EXPECT_EQ(t.scripts().size(), c.made ? 1u : 0u) << c.name;
    EXPECT_TRUE(t.fake.boxes.empty()) << c.name;
    EXPECT_TRUE(t.fake.notices.empty()) << c.name;
    if (c.made) {
      auto newest = newestGoodBackup(true);
      ASSERT_TRUE(newest) << c.name;
      EXPECT_EQ(newest->path, made) << c.name;
    }
  }
}

// The books count as written at the later of two times, that of their own file and that of the
// write-ahead log, because SQLite can hold new entries in the log while the main file stays
// untouched.
TEST(AutomaticBackup, TheWriteAheadLogCountsAsAWriteOfTheBooks) {
  struct Case {
    const char* name;
    std::function<void(AutomaticInstall&)> arrange;
    bool made;
  };
  const Case cases[] = {
      {"entries in the log since, the books' file as it was",
       [](AutomaticInstall& t) {
         // Set before madeAgo, which is passed this value. The backup then records a write 3 days
         // ago, and the log, written 2 hours ago, is what makes the next one due.
         t.fake.writeTimes[books] = t.fake.systemNow - 3 * day;
         t.madeAgo(day, t.fake.writeTimes[books]);
         t.fake.files[wal] = "log";
         t.fake.writeTimes[wal] = t.fake.systemNow - 2 * hour;
       },
       true},
      {"the log as it was when the last one began",
       [](AutomaticInstall& t) {
         t.fake.files[wal] = "log";
         t.fake.writeTimes[wal] = t.fake.systemNow - 2 * day;
         t.madeAgo(day, t.fake.writeTimes[wal]);
         t.fake.writeTimes[books] = t.fake.systemNow - 3 * day;
       },
       false},
      {"no log, the books as they were",
       [](AutomaticInstall& t) { t.madeAgo(day, t.fake.writeTimes[books]); }, false},
      {"the log gone since (checkpointed into the books)",
       [](AutomaticInstall& t) {
         // The backup recorded the log's time, 2 days ago. With the log gone the latest write is
         // that of the books, 3 days ago, which is earlier than the record and still makes a
         // backup due. So the rule asks whether the time differs, not whether it is later.
         t.madeAgo(day, t.fake.systemNow - 2 * day);
         t.fake.writeTimes[books] = t.fake.systemNow - 3 * day;
       },
       true},
  };
  for (const auto& c : cases) {
    AutomaticInstall t;
    c.arrange(t);
    t.check();
    EXPECT_EQ(t.fake.files.count(made), c.made ? 1u : 0u) << c.name;
    if (!c.made) continue;
    // What the next check compares with: the later of the two writes when the copy began.
    const auto newest = newestGoodBackup(true);
    ASSERT_TRUE(newest) << c.name;
    EXPECT_EQ(newest->path, made) << c.name;
    // A missing log counts as 0, so the maximum falls back to the books' own time.
    const std::uint64_t log = t.fake.files.count(wal) ? t.fake.writeTimes[wal] : 0;
    EXPECT_EQ(newest->booksWritten, std::max(t.fake.writeTimes[books], log)) << c.name;
  }
}

TEST(AutomaticBackup, AFailureIsLoggedEachTimeAndToldInABalloonOnceADay) {
  AutomaticInstall t;
  t.fake.readOnlyDirs.insert(automatic);  // the folder cannot be made
  const std::string why = "Nothing was saved in " + automatic + ": the folder cannot be written.";
  // Each check, and the balloon it handed to the shell.
  const auto checkNow = [&t] {
    checkAutomaticBackup();
    t.fake.waitUntil([&] { return t.fake.quiescent(); });
  };
  checkNow();
  t.fake.systemNow += hour;
  checkNow();
  EXPECT_EQ(t.logLines(),
            (std::vector<std::string>{"automatic backup failed: " + why + " (told in a balloon)",
                                      "automatic backup failed: " + why}));
  ASSERT_EQ(t.fake.notices.size(), 1u);
  EXPECT_EQ(t.fake.notices[0].title, "Automatic backup failed");
  EXPECT_EQ(t.fake.notices[0].text, why + " Check that the folder is there and can be written.");
  EXPECT_TRUE(t.fake.notices[0].warning);
  // The next day, a balloon again; after a week of failures it says so.
  t.fake.systemNow += day;
  checkNow();
  ASSERT_EQ(t.fake.notices.size(), 2u);
  EXPECT_EQ(t.fake.notices[1].title, "Automatic backup failed");
  // The failures began at the first check, and the moves since add up to an hour, a day and 6
  // days. That is 7 days and an hour, enough for the text about a week.
  t.fake.systemNow += 6 * day;
  checkNow();
  ASSERT_EQ(t.fake.notices.size(), 3u);
  EXPECT_EQ(t.fake.notices[2].title, "No automatic backup for a week");
  EXPECT_EQ(t.fake.notices[2].text, "No good automatic backup has been made for 7 days. " + why +
                                        " Check that the folder is there and can be written.");
  EXPECT_TRUE(t.fake.boxes.empty()) << "never a box from an automatic backup";
  // A good one ends the failing: the next failure, a day on, is no week of them.
  t.fake.readOnlyDirs.clear();
  t.fake.systemNow += day;
  t.fake.writeTimes[books] = t.fake.systemNow - hour;
  t.check();
  ASSERT_EQ(t.fake.files.count(made), 1u);
  t.fake.readOnlyDirs.insert(automatic);
  // The good backup made the folder, so it is taken away again for the making of it to fail. The
  // copy itself stays in fake.files; the day that passes and the fresh write time are what make
  // another backup due.
  t.fake.dirs.erase(automatic);
  t.fake.systemNow += day;
  t.fake.writeTimes[books] = t.fake.systemNow - hour;
  checkNow();
  ASSERT_EQ(t.fake.notices.size(), 4u);
  // Had the good backup not ended the run of failures, this one would come more than 9 days after
  // the first and carry the title about a week.
  EXPECT_EQ(t.fake.notices[3].title, "Automatic backup failed");
}

TEST(AutomaticBackup, ADayCountsAsToldOnlyOnceItsBalloonWasWithTheShell) {
  AutomaticInstall t;
  t.fake.readOnlyDirs.insert(automatic);
  // With this set a balloon is asked for, and counted in fake.notices, but gets no answer until
  // handBalloon gives one: true for taken, false for refused.
  t.fake.holdBalloons = true;  // the icon is not there yet, say
  const auto checkNow = [&t] {
    checkAutomaticBackup();
    t.fake.waitUntil([&] { return t.fake.quiescent(); });
  };
  const auto toldOn = [] { return loadBackupRecord().toldOnDay; };
  // The moves of an hour below stay within this day, so a new day cannot be the reason that a
  // balloon is asked for again.
  const std::int64_t today = dayNumber(2026, 12, 21);
  checkNow();
  ASSERT_EQ(t.fake.notices.size(), 1u);
  EXPECT_NE(toldOn(), today) << "not told while the balloon waits";
  // An hour later its balloon still waits: no second one is asked for.
  t.fake.systemNow += hour;
  checkNow();
  EXPECT_EQ(t.fake.notices.size(), 1u);
  // The shell refuses it: the day is not told, and the next check tries again.
  ASSERT_TRUE(t.fake.handBalloon(false));
  t.fake.waitUntil([&] { return t.fake.quiescent(); });
  EXPECT_NE(toldOn(), today);
  t.fake.systemNow += hour;
  checkNow();
  ASSERT_EQ(t.fake.notices.size(), 2u);
  ASSERT_TRUE(t.fake.handBalloon(true));
  ASSERT_TRUE(t.fake.waitUntil([&] { return toldOn() == today; }));
  t.fake.systemNow += hour;
  checkNow();
  EXPECT_EQ(t.fake.notices.size(), 2u) << "told today";
  EXPECT_TRUE(t.fake.heldBalloons.empty());
  const std::string why = "Nothing was saved in " + automatic + ": the folder cannot be written.";
  // The suffix tells that a balloon was asked for, not that it was shown: the first line has it
  // although the shell refused that balloon, which gets a line of its own.
  EXPECT_EQ(t.logLines(),
            (std::vector<std::string>{"automatic backup failed: " + why + " (told in a balloon)",
                                      "automatic backup failed: " + why,
                                      "balloon not shown: Automatic backup failed",
                                      "automatic backup failed: " + why + " (told in a balloon)",
                                      "automatic backup failed: " + why}));
}

TEST(AutomaticBackup, TheNewestFailedAttemptIsRememberedWithItsReason) {
  AutomaticInstall t;
  auto icon = [&] {
    std::lock_guard l(t.fake.mu);
    return t.fake.icon;
  };
  ASSERT_TRUE(showRunning(nullptr));
  t.fake.readOnlyDirs.insert(automatic);
  checkAutomaticBackup();
  // The balloon's day is recorded once the shell took it.
  ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.quiescent(); }));
  BackupRecord record = loadBackupRecord();
  EXPECT_EQ(record.failedAt, t.fake.systemNow);
  EXPECT_EQ(record.failedWhy, "the folder cannot be written");
  EXPECT_EQ(record.failingSince, t.fake.systemNow);
  EXPECT_EQ(icon(), appIcon(IconLook::trouble)) << "the icon shows trouble";
  // A launcher started again remembers it.
  forgetLook();
  {
    std::lock_guard l(t.fake.mu);
    t.fake.icon.clear();
  }
  ASSERT_TRUE(showRunning(nullptr));
  startAutomaticBackups(true);
  EXPECT_EQ(icon(), appIcon(IconLook::trouble));
  // A good one clears it.
  t.fake.readOnlyDirs.clear();
  t.fake.systemNow += hour;
  t.check();
  ASSERT_EQ(t.fake.files.count(made), 1u);
  record = loadBackupRecord();
  // Zero times and an empty reason are how the record says that no failure stands.
  EXPECT_EQ(record.failedAt, 0u);
  EXPECT_EQ(record.failedWhy, "");
  EXPECT_EQ(record.failingSince, 0u);
  EXPECT_NE(icon(), appIcon(IconLook::trouble));
}

TEST(AutomaticBackup, AClickOnAFailuresBalloonOpensTheBackupFolder) {
  for (bool there : {true, false}) {
    AutomaticInstall t;
    t.fake.dirs.insert(backups);
    t.fake.dirs.insert(automatic);
    t.fake.readOnlyDirs.insert(automatic);
    checkAutomaticBackup();
    ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.balloonsShown == 1 && t.fake.quiescent(); }));
    // The folder goes after the balloon was shown and before the click, so the folder to open has
    // to be chosen at the click. If the balloon kept the path it was made with, the second round
    // would open a folder that is gone.
    if (!there) {
      std::lock_guard l(t.fake.mu);
      t.fake.dirs.erase(automatic);  // removed by hand since
    }
    ASSERT_TRUE(t.fake.clickBalloon());
    ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.opened.size() == 1 && t.fake.quiescent(); }));
    EXPECT_EQ(t.fake.opened[0], there ? automatic : backups) << "the nearest folder that is there";
    EXPECT_EQ(t.fake.menuOpenings.load(), 0);
  }
}

TEST(AutomaticBackup, TheBalloonSaysWhatToDo) {
  struct Case {
    const char* name;
    std::function<void(AutomaticInstall&)> arrange;
    std::string text;
  };
  const Case cases[] = {
      {"damaged books",
       [](AutomaticInstall& t) {
         t.fake.files[books] = std::string("SQLite format 3\0 damaged", 24);
       },
       "No automatic backup was made: the books in C:\\Program Files\\Velmo Books\\data\\app.db "
       "are damaged. There is no good backup of them. Click here for what to do."},
      {"a full disk",
       [](AutomaticInstall& t) {
         t.fake.onCopy = [](const std::string&, const std::string& to) {
           return noSpace(
               {"write " + to + ": There is not enough space on the disk.", 22, 0, false});
         };
       },
       "Nothing was saved in " + automatic +
           ": the disk is full. Free some space on C:, or choose \"Back up now\" again once "
           "there is room."},
      {"books in use", [](AutomaticInstall& t) { t.fake.heldOpen.insert(books); },
       "Nothing was saved in " + automatic +
           ": the books are in use and could not be copied at rest. The launcher tries again "
           "within the hour."},
  };
  for (const auto& c : cases) {
    AutomaticInstall t;
    c.arrange(t);
    // Works whether or not a case gets as far as a script: if one starts it ends with code 1, and
    // if none does the helper just returns with the check.
    t.check(1);
    ASSERT_EQ(t.fake.notices.size(), 1u) << c.name;
    EXPECT_EQ(t.fake.notices[0].text, c.text) << c.name;
    EXPECT_TRUE(t.fake.boxes.empty()) << c.name;
  }
}

TEST(AutomaticBackup, RetentionDeletesOnlyTheLaunchersOwnNamesInTheAutomaticFolder) {
  AutomaticInstall t;
  // Two years of history in the Automatic folder, manual backups beside it and
  // files that are not the launcher's.
  std::vector<std::string> history;
  for (int y : {2025, 2026}) {
    for (int m = 1; m <= 12; ++m) {
      for (int d : {1, 9, 17, 25}) {
        char name[64];
        std::snprintf(name, sizeof name, "velmo-books-%04d%02d%02d-030000.db", y, m, d);
        // Today is 21 December 2026, so the 25th of that month is left out and no copy is dated in
        // the future. That leaves 48 + 47 = 95 old copies.
        if (y == 2026 && m == 12 && d > 21) continue;
        history.push_back(name);
        t.fake.files[automatic + "\\" + name] = "old copy";
      }
    }
  }
  // Shares its file name with the first copy in the history, so only the folder it lies in keeps
  // it from being deleted.
  const std::string manual = std::string(backups) + "\\velmo-books-20250101-030000.db";
  const std::map<std::string, std::string> others = {
      {manual, "manual"},
      {automatic + "\\notes.txt", "mine"},
      {automatic + "\\velmo-books-20250101-030000.db.partial", "partial"}};
  for (const auto& [p, c] : others) t.fake.files[p] = c;
  t.fake.dirs.insert(automatic + "\\velmo-books-20250201-030000.db");  // a folder of that name
  const std::string stuck = automatic + "\\velmo-books-20250109-030000.db";
  // A copy that the rule wants gone but that cannot be deleted. Being older than all that are
  // kept, it becomes the oldest one in the log line and the balloon.
  t.fake.heldOpen.insert(stuck);
  t.check();

  history.push_back("velmo-books-20261221-090507.db");
  // The expected set comes from the rule itself, so this test does not check which copies the rule
  // picks, only that the clean-up deletes those and leaves the rest.
  const std::set<std::string> gone = backupsToDelete(history, t.fake.now, {});
  ASSERT_GT(gone.size(), 40u);
  for (const auto& name : history) {
    const bool there = t.fake.files.count(automatic + "\\" + name) > 0;
    EXPECT_EQ(there, !gone.count(name) || automatic + "\\" + name == stuck) << name;
  }
  for (const auto& [p, c] : others) EXPECT_EQ(t.fake.files[p], c) << p;
  EXPECT_TRUE(t.fake.dirs.count(automatic + "\\velmo-books-20250201-030000.db"));
  // One line for the whole clean-up; the one that could not go counts as kept.
  const std::size_t removed = gone.size() - 1, kept = history.size() - removed;
  EXPECT_EQ(t.logLines(),
            (std::vector<std::string>{
                "automatic backup saved: " + made,
                "automatic backups: " + stuck + " could not be deleted; tried again next time",
                "automatic backups cleaned up: " + std::to_string(removed) + " removed, " +
                    std::to_string(kept) +
                    " kept, the oldest kept velmo-books-20250109-030000.db; 1 could not be "
                    "deleted (told in a balloon)"}));
  // More than 20 at once: the user hears of it, once.
  ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.notices.size() == 1; }));
  EXPECT_EQ(t.fake.notices[0].title, "Old automatic backups removed");
  EXPECT_EQ(t.fake.notices[0].text, "The clean-up of automatic backups removed " +
                                        std::to_string(removed) + " older ones and kept " +
                                        std::to_string(kept) +
                                        ", the oldest from 9 January 2025 at 03:00. Backups "
                                        "outside the Automatic folder are never removed.");
  EXPECT_FALSE(t.fake.notices[0].warning);
  // Tried again after the next good backup.
  t.fake.heldOpen.clear();
  // Called directly, without a new backup. Only the stuck copy is left to remove, so the kept fall
  // by one and the oldest is now the copy of 25 December 2025.
  pruneAutomaticBackups(made);
  EXPECT_EQ(t.fake.files.count(stuck), 0u);
  EXPECT_EQ(t.fake.files.count(made), 1u);
  EXPECT_EQ(t.logLines().back(), "automatic backups cleaned up: 1 removed, " +
                                     std::to_string(kept - 1) +
                                     " kept, the oldest kept velmo-books-20251225-030000.db");
  t.fake.waitUntil([&] { return t.fake.quiescent(); });
  EXPECT_EQ(t.fake.notices.size(), 1u) << "a clean-up of a few is told in the log alone";
  // The problem report finds the last clean-up's line in the record.
  const BackupRecord record = loadBackupRecord();
  EXPECT_EQ(record.cleanUp, t.logLines().back());
  EXPECT_EQ(record.cleanedAt, t.fake.systemNow);
}

TEST(AutomaticBackup, MoreThanTwentyRemovedAtOnceIsToldInABalloon) {
  for (int removable : {20, 21}) {
    AutomaticInstall t;
    t.fake.dirs.insert(automatic);
    // On one day long ago: all but that day's newest go.
    for (int i = 0; i <= removable; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "velmo-books-20240305-%02d0000.db", i);
      t.fake.files[automatic + "\\" + name] = "old copy";
    }
    t.fake.files[made] = "new copy";
    pruneAutomaticBackups(made);
    t.fake.waitUntil([&] { return t.fake.quiescent(); });
    const std::string line = "automatic backups cleaned up: " + std::to_string(removable) +
                             " removed, 2 kept, the oldest kept velmo-books-20240305-" +
                             std::to_string(removable) + "0000.db";
    EXPECT_EQ(t.logLines(),
              std::vector<std::string>{line + (removable > 20 ? " (told in a balloon)" : "")});
    EXPECT_EQ(t.fake.notices.size(), removable > 20 ? 1u : 0u) << removable;
  }
}

TEST(AutomaticBackup, NothingIsDeletedWhereTheFolderCannotBeListedOrIsALink) {
  struct Case {
    const char* name;
    std::function<void(AutomaticInstall&)> arrange;
    std::size_t left;  // of the two older copies
  };
  // Deleting through a link would remove files in some other folder, so a link stops the clean-up,
  // and so does a tag that cannot be read, since it might be one. A cloud tag is no link, and
  // there retention goes on as usual.
  const Case cases[] = {
      {"cannot be listed", [](AutomaticInstall& t) { t.fake.unreadableFolders.insert(automatic); },
       2},
      {"a symbolic link", [](AutomaticInstall& t) { t.fake.links.insert(automatic); }, 2},
      {"a junction", [](AutomaticInstall& t) { t.fake.reparseTags[automatic] = kTagMountPoint; },
       2},
      {"its tag cannot be read", [](AutomaticInstall& t) { t.fake.unknownLinks.insert(automatic); },
       2},
      // Retention keeps the newer of the two, one a day.
      {"a cloud folder (OneDrive)",
       [](AutomaticInstall& t) { t.fake.reparseTags[automatic] = 0x9000701A; }, 1},
  };
  for (const auto& c : cases) {
    AutomaticInstall t;
    t.fake.dirs.insert(automatic);
    const std::string old = automatic + "\\velmo-books-20250109-030000.db";
    // Both copies are from the same day, so one of them would go if the clean-up ran; two left
    // over means that nothing was deleted.
    const std::string older = automatic + "\\velmo-books-20250109-020000.db";
    t.fake.files[old] = t.fake.files[older] = "old copy";
    c.arrange(t);
    pruneAutomaticBackups(made);
    EXPECT_EQ(t.fake.files.count(old) + t.fake.files.count(older), c.left) << c.name;
  }
}

}  // namespace
}  // namespace velmo::testing
