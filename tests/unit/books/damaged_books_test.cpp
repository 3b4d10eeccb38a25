// When the server fails on damaged books, the box says so and offers the
// newest good backup; it never says the books are not affected.

#include "backup_fixture.h"
#include "books/automatic_backup.h"
#include "books/good_backups.h"
#include "server/readiness.h"
#include "server/server.h"
#include "server/tooltip.h"

namespace velmo::testing {
namespace {

const std::string damagedBooks("SQLite format 3\0 damaged books", 30);
const std::string goodBackup = std::string(backups) + "\\velmo-books-20261220-181500.db";
const std::string goodBooks("SQLite format 3\0 the backup", 27);
const char* record = "C:\\Program Files\\Velmo Books\\data\\good-backups.txt";
const char* notAffected = "Your books are not affected";

struct DamagedInstall : BackupInstall {
  DamagedInstall(const std::string& content, bool backup) {
    fake.files[books] = content;
    if (backup) {
      // The clock's 09:05:07 on the 21st less 14 h 50 min 7 s is 18:15 on the 20th, the time in
      // the file's name and in question(). The entry below takes its size and write time from this
      // file, so the file must be set up first; an entry that did not fit it would not be offered.
      fake.files[goodBackup] = goodBooks;
      // 2026-12-20 18:15:00 UTC as a system time: the fake's zone is UTC.
      fake.writeTimes[goodBackup] =
          134423175070000000ull - (14 * 3600 + 50 * 60 + 7) * 10'000'000ull;
      fake.files[record] =
          goodBackupLine({goodBackup, goodBooks.size(), fake.writeTimes[goodBackup], 0, true});
    }
  }
};

// The date comes from the backup's write time and the folder's stamp from the fake's clock. The
// tests compare the whole text, so only the opening may differ between the ways that lead to the
// question.
const std::string question(const std::string& opening) {
  return opening +
         "\n\nThe books in C:\\Program Files\\Velmo Books\\data\\app.db are damaged. Restore the "
         "newest good backup, from 20 December 2026 at 18:15?\n\nIt is " +
         goodBackup +
         ". The damaged books will be kept in C:\\Program Files\\Velmo Books\\data\\"
         "replaced-20261221-090507.";
}

// The question takes the place of the OK box, so a case ends with one or the other. A good backup
// is not enough to be asked: the books must also be found damaged, and an unreadable state does
// not count as that.
TEST(DamagedBooks, TheCouldNotStartBoxOffersTheNewestGoodBackup) {
  struct Case {
    const char* name;
    std::string books;
    bool backup, yes;
    bool asked;
    std::string box;  // the OK box, "" for none; a part of it
  };
  const Case cases[] = {
      {"damaged, Yes", damagedBooks, true, true, true, ""},
      {"damaged, No", damagedBooks, true, false, true, ""},
      {"damaged, no good backup", damagedBooks, false, false, false,
       "are damaged, and there is no good backup of them. Please use \"Save a problem report\" "
       "in the tray menu (the Velmo Books icon in the notification area, near the clock) and send "
       "the file it makes to support@velmobooks.com."},
      {"a write cut off (a hot journal) is no damage", "SQLite format 3", true, false, false,
       notAffected},
  };
  for (const auto& c : cases) {
    DamagedInstall t(c.books, c.backup);
    // The case is found by its name, so the words "hot journal" must stay in it.
    if (std::string(c.name).find("hot journal") != std::string::npos) {
      t.fake.databases[books] = {DatabaseState::unreadable, "a write that was cut off"};
    }
    t.fake.answers = {c.yes};
    // What the server wrote before it ended.
    t.fake.onStart = [&t](const ProcessSpec&) {
      std::lock_guard l(t.fake.mu);
      t.fake.files[errorFile] = "cannot open the books: database disk image is malformed\n";
      return Started{};
    };
    // The first server never answers; one started on restored books does.
    t.fake.portAnswers = [&t] {
      // Restored content alone is not enough: with one process started, no server has run on it
      // yet.
      std::lock_guard l(t.fake.mu);
      auto it = t.fake.files.find(books);
      return it != t.fake.files.end() && it->second == goodBooks && t.fake.started.size() > 1;
    };
    // False in all four cases, also when Yes restored the books and the second server answers.
    // What is opened then comes from the restore itself, so false does not mean that no server is
    // running.
    EXPECT_FALSE(ensureServer()) << c.name;
    const std::string opening =
        "Velmo Books could not start.\n\ncannot open the books: database disk image is malformed";
    ASSERT_EQ(t.fake.questions.size(), c.asked ? 1u : 0u) << c.name;
    if (c.asked) {
      EXPECT_EQ(t.fake.questions[0].text, question(opening)) << c.name;
      EXPECT_EQ(t.fake.questions[0].style, 0x50010u) << c.name;
    }
    if (c.box.empty()) {
      EXPECT_TRUE(t.fake.boxes.empty()) << c.name;
    } else {
      ASSERT_EQ(t.fake.boxes.size(), 1u) << c.name;
      EXPECT_NE(t.fake.boxes[0].text.find(c.box), std::string::npos) << t.fake.boxes[0].text;
      EXPECT_EQ(t.fake.boxes[0].text.rfind(opening, 0), 0u) << c.name;
    }
    for (const auto& b : t.fake.boxes) {
      // The hot journal case is left out, as there the phrase is what the box must say.
      if (c.books == damagedBooks) {
        EXPECT_EQ(b.text.find(notAffected), std::string::npos) << c.name;
      }
    }
    const bool restored = c.yes && c.asked;
    EXPECT_EQ(t.fake.files[books], restored ? goodBooks : c.books) << c.name;
    if (restored) {
      EXPECT_EQ(t.fake.files[std::string(dataFolder) + "\\replaced-20261221-090507\\app.db"],
                damagedBooks)
          << c.name << ": the damaged books are kept";
      EXPECT_TRUE(t.fake.waitUntil([&] { return t.fake.opened.size() == 1; })) << c.name;
    }
  }
}

TEST(DamagedBooks, TheUnexpectedEndBoxOffersItToo) {
  DamagedInstall t(damagedBooks, true);
  t.fake.answers = {false};
  ASSERT_EQ(startServer(), std::nullopt);
  // An end before the server has answered is left to ensureServer, and the waiter shows nothing.
  // This call makes it a running server, whose end the waiter reports.
  ASSERT_TRUE(showRunning(currentServer()));  // it answered
  // Written before the process ends, because the end is what sets off the reading of it.
  t.fake.files[errorFile] = "SqliteError: database disk image is malformed\n";
  t.fake.endProcess(t.lastStarted().handle, 1);
  ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.questions.size() == 1; }));
  EXPECT_EQ(t.fake.questions[0].text,
            question("Velmo Books stopped unexpectedly.\n\nSqliteError: database disk image is "
                     "malformed"));
  EXPECT_EQ(t.fake.questions[0].style, 0x50030u);
  // A box would come from another thread, so its absence means something only once all work is
  // done.
  t.fake.waitUntil([&] { return t.fake.quiescent(); });
  EXPECT_TRUE(t.fake.boxes.empty());
}

// The usual way: the server ends on them during its wait. One question, from
// the could-not-start path, and nothing from the server's waiter.
TEST(DamagedBooks, AServerThatEndsOnThemDuringTheWaitGetsOneQuestion) {
  DamagedInstall t(damagedBooks, true);
  t.fake.answers = {false};
  int probes = 0;
  t.fake.onProbe = [&] {
    // Ends the server once: the first two probes come before the wait, and later ones must not end
    // it again.
    if (++probes != 3) return;  // the wait's first probe
    t.fake.files[errorFile] = "SqliteError: database disk image is malformed\n";
    t.fake.endProcess(t.lastStarted().handle, 1);
    // Holding the probe until the end is logged lets the waiter see it first; the wait for the
    // port then finds a server that is already gone.
    t.fake.waitUntil([&] { return t.fake.log().find("server ended") != std::string::npos; });
  };
  EXPECT_FALSE(ensureServer());
  t.fake.waitUntil([&] { return t.fake.quiescent(); });
  ASSERT_EQ(t.fake.questions.size(), 1u);
  EXPECT_EQ(t.fake.questions[0].text,
            question("Velmo Books could not start.\n\nSqliteError: database disk image is "
                     "malformed"));
  EXPECT_TRUE(t.fake.boxes.empty());
}

const std::string fromBackup = "No backup was made: a copy of damaged books would be damaged too.";
const std::string fromAutomatic =
    "No automatic backup was made: a copy of damaged books would be damaged too.";

// A server that answers once it runs on the restored books.
void answerOnRestoredBooks(DamagedInstall& t) {
  t.fake.portAnswers = [&t] {
    std::lock_guard l(t.fake.mu);
    auto it = t.fake.files.find(books);
    bool serverRuns = false;  // the engine with run.js, not with backup.js
    // The backup script is a started process too, so the count of processes used in the first test
    // could be reached before any server ran.
    for (auto& s : t.fake.started) {
      serverRuns |= s.request.commandLine.find("run.js") != std::string::npos;
    }
    return it != t.fake.files.end() && it->second == goodBooks && serverRuns;
  };
}

// The script's copy fails the check and is removed, then the books fail theirs, and only then is
// the good backup offered. The copy goes whatever the answer; on No the books stay as they are.
TEST(DamagedBooks, BackUpNowOffersTheNewestGoodBackupInTheSameQuestion) {
  for (bool yes : {true, false}) {
    DamagedInstall t(damagedBooks, true);
    answerOnRestoredBooks(t);
    t.fake.answers = {yes};
    t.endScriptWith(0);  // the script copies the books, damage and all
    backup();
    ASSERT_EQ(t.fake.questions.size(), 1u) << yes;
    EXPECT_EQ(t.fake.questions[0].text, question(fromBackup)) << yes;
    EXPECT_EQ(t.fake.questions[0].style, 0x50010u) << yes;
    EXPECT_TRUE(t.fake.boxes.empty()) << yes;
    EXPECT_EQ(t.backupFiles().count(destination), 0u) << yes << ": the damaged copy is removed";
    EXPECT_EQ(t.fake.files[books], yes ? goodBooks : damagedBooks) << yes;
    if (yes) {
      EXPECT_EQ(t.fake.files[std::string(dataFolder) + "\\replaced-20261221-090507\\app.db"],
                damagedBooks);
      EXPECT_TRUE(t.fake.waitUntil([&] { return t.fake.opened.size() == 1; }));
    }
    EXPECT_NE(t.fake.log().find("the books C:\\Program Files\\Velmo Books\\data\\app.db failed "
                                "the check: database disk image is malformed"),
              std::string::npos);
  }
}

TEST(DamagedBooks, BackupFromTheCommandLineHandsTheRestoreToALauncher) {
  DamagedInstall t(damagedBooks, true);
  t.fake.answers = {true};
  t.endScriptWith(0);
  backupFromCommandLine();
  ASSERT_EQ(t.fake.questions.size(), 1u);
  EXPECT_EQ(t.fake.questions[0].text, question(fromBackup));
  // Never restored in this process, which runs no server of its own: a launcher
  // started with --restore does it, or hands it to the running one.
  EXPECT_EQ(t.fake.files[books], damagedBooks);
  // The script was started earlier, so the launcher is the last process. It is given the very
  // backup the question named, and the quotes keep a path with spaces in one piece.
  const StartedProcess last = t.lastStarted();
  EXPECT_EQ(last.request.program, t.fake.exe);
  EXPECT_EQ(last.request.commandLine, "\"" + t.fake.exe + "\" --restore \"" + goodBackup + "\"");
  EXPECT_TRUE(t.fake.boxes.empty());
  EXPECT_EQ(t.fake.files.count(std::string(dataFolder) + "\\automatic-backups.txt"), 0u)
      << "only the primary keeps the record of attempts";
}

TEST(DamagedBooks, WithoutAGoodBackupBackUpNowSaysSo) {
  DamagedInstall t(damagedBooks, false);
  t.endScriptWith(0);
  backup();
  EXPECT_TRUE(t.fake.questions.empty());
  ASSERT_EQ(t.fake.boxes.size(), 1u);
  EXPECT_EQ(t.fake.boxes[0].text,
            "The books in C:\\Program Files\\Velmo Books\\data\\app.db are damaged, so no backup "
            "was made of them: a copy would be damaged too.\n\nThere is no good backup of them. "
            "Please write to support@velmobooks.com.");
}

// One balloon takes three clicks: a No, one that finds the books good, and a Yes. A click looks at
// the books anew, so its effect depends on their state at that time and not on what the balloon
// said.
TEST(DamagedBooks, TheAutomaticBackupsBalloonAsksTheQuestionWhenClicked) {
  DamagedInstall t(damagedBooks, true);
  answerOnRestoredBooks(t);
  // The good backup is an automatic one of yesterday evening: one is due again by now.
  t.fake.systemNow += 10 * 3600 * kFileTimePerSecond;
  // It is now 19:05:07 on the 21st, and the last backup is 24 h 50 min 7 s old instead of 14 h 50
  // min 7 s. The books were written at 18:05:07, after that backup, so there is something new to
  // copy.
  t.fake.writeTimes[books] = t.fake.systemNow - 3600 * kFileTimePerSecond;
  // One answer for each question: the click between them shows a box and uses up none.
  t.fake.answers = {false, true};
  t.endScriptWith(0);
  checkAutomaticBackup();
  t.fake.waitUntil([&] { return t.fake.quiescent(); });
  ASSERT_EQ(t.fake.notices.size(), 1u);
  EXPECT_EQ(t.fake.notices[0].title, "The books are damaged");
  EXPECT_EQ(t.fake.notices[0].text,
            "No automatic backup was made: the books in C:\\Program Files\\Velmo "
            "Books\\data\\app.db are damaged. Click here to restore the newest good backup.");
  EXPECT_TRUE(t.fake.questions.empty()) << "never a box of its own";
  // The parameter is the number of questions asked so far, not of clicks. A failed ASSERT leaves
  // only the lambda, and the test goes on after it.
  const auto ask = [&](std::size_t click) {
    ASSERT_TRUE(t.fake.clickBalloon());
    ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.questions.size() == click; }));
    t.fake.waitUntil([&] { return t.fake.quiescent(); });
    // The text still says 090507 although systemNow moved on ten hours: the folder's stamp does
    // not follow systemNow.
    EXPECT_EQ(t.fake.questions.back().text, question(fromAutomatic));
    EXPECT_EQ(t.fake.questions.back().style, 0x50010u);
  };
  // No: nothing changes, and a later click asks again.
  ask(1);
  // Books that pass the check by the time of a click: nothing to restore.
  {
    std::lock_guard l(t.fake.mu);
    // This entry overrules the content, which is still damagedBooks; erasing it below brings the
    // damage back for the last click.
    t.fake.databases[books] = {DatabaseState::good, ""};
  }
  ASSERT_TRUE(t.fake.clickBalloon());
  ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.boxes.size() == 1; }));
  EXPECT_EQ(t.fake.boxes[0].text,
            "The books in C:\\Program Files\\Velmo Books\\data\\app.db pass the check now: "
            "there is nothing to restore.");
  {
    std::lock_guard l(t.fake.mu);
    t.fake.databases.erase(books);
  }
  // Yes restores.
  ask(2);
  EXPECT_EQ(t.fake.files[books], goodBooks);
  EXPECT_TRUE(t.fake.waitUntil([&] { return t.fake.opened.size() == 1; }));
  // The restore's own balloon came after it: a click now is on that one.
  ASSERT_EQ(t.fake.notices.back().title, "Backup restored");
  // The counts stay at two questions and one box, as the newer balloon has taken the click from
  // the one about the damage.
  ASSERT_TRUE(t.fake.clickBalloon());
  t.fake.waitUntil([&] { return t.fake.quiescent(); });
  EXPECT_EQ(t.fake.questions.size(), 2u);
  EXPECT_EQ(t.fake.boxes.size(), 1u);
}

}  // namespace
}  // namespace velmo::testing
