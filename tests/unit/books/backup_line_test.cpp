// The menu's line about the last backup: read in the background, shown at
// once as last known, and saying so when the newest attempt failed.

#include "books/backup_line.h"

#include <condition_variable>

#include "backup_fixture.h"
#include "books/backup_rules.h"
#include "books/good_backups.h"

namespace velmo::testing {
namespace {

const char* record = "C:\\Program Files\\Velmo Books\\data\\good-backups.txt";
const std::string good = std::string(backups) + "\\velmo-books-20261221-081200.db";

struct LineInstall : BackupInstall {
  int item = fake.trayAddInfoItem("set by the launcher");
  LineInstall() {
    fake.files[good] = "SQLite format 3";
    // 2026-12-21 08:12:00 UTC, the fake's zone.
    fake.writeTimes[good] = fake.systemNow - (53 * 60 + 7) * kFileTimePerSecond;
    fake.files[record] = goodBackupLine({good, 15, fake.writeTimes[good], 0, false});
  }
  std::string line() { return fake.entry(item).title; }
  bool lineBecomes(const std::string& text) {
    return fake.waitUntil([&] { return line() == text; });
  }
};

// The disk, held while a test looks at what the menu shows meanwhile.
struct SlowDisk {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::set<std::thread::id> readers;
  void pass() {
    std::unique_lock l(mu);
    readers.insert(std::this_thread::get_id());
    cv.wait(l, [&] { return open; });
  }
  void set(bool to) {
    {
      std::lock_guard l(mu);
      open = to;
    }
    cv.notify_all();
  }
};

TEST(BackupLine, TheMenuShowsTheLastKnownTextAtOnceAndNeverWaitsForTheDisk) {
  LineInstall t;
  startBackupLine(t.item);
  ASSERT_TRUE(t.lineBecomes("Last backup: today at 08:12"));

  auto disk = std::make_shared<SlowDisk>();
  t.fake.onDisk = [disk](const std::string&) { disk->pass(); };
  disk->set(false);  // Documents on a share that does not answer
  t.fake.files.erase(good);
  // A day later, the menu opens: at once, with the last facts on today's clock.
  {
    std::lock_guard l(t.fake.mu);
    t.fake.now = {2026, 12, 22, 9, 0, 0};
  }
  backupLineOnMenuOpen();
  EXPECT_EQ(t.line(), "Last backup: yesterday at 08:12");
  {
    std::lock_guard l(disk->mu);
    EXPECT_FALSE(disk->readers.count(std::this_thread::get_id())) << "the window thread read";
  }
  // Opened again while the first read still waits: still at once, and no second read.
  backupLineOnMenuOpen();
  EXPECT_EQ(t.line(), "Last backup: yesterday at 08:12");
  disk->set(true);
  // The read finds the backup gone (removed by hand): it no longer counts.
  ASSERT_TRUE(t.lineBecomes("No backup yet"));
  t.fake.waitUntil([&] { return t.fake.quiescent(); });
  std::lock_guard l(disk->mu);
  EXPECT_EQ(disk->readers.size(), 1u) << "one task read, twice";
}

TEST(BackupLine, AFailedAttemptAfterTheNewestGoodBackupIsTold) {
  LineInstall t;
  startBackupLine(t.item);
  ASSERT_TRUE(t.lineBecomes("Last backup: today at 08:12"));
  // "Back up now" on a full disk.
  t.fake.onCopy = [](const std::string&, const std::string& to) {
    return noSpace({"write " + to + ": There is not enough space on the disk.", 22, 0, false});
  };
  t.endScriptWith(1);
  backup();
  ASSERT_TRUE(
      t.lineBecomes("Last backup failed: the disk is full (last good one: today at 08:12)"));
  // Without any good backup: the reason alone.
  t.fake.files.erase(good);
  backupLineOnMenuOpen();
  ASSERT_TRUE(t.lineBecomes("Last backup failed: the disk is full"));
  // The next one goes well: the line says when.
  t.fake.onCopy = nullptr;
  {
    std::lock_guard l(t.fake.mu);
    t.fake.started.clear();
    t.fake.writeTimes[destination] = t.fake.systemNow;  // as the system stamps it
  }
  t.endScriptWith(0);
  backup();
  ASSERT_TRUE(t.lineBecomes("Last backup: today at 09:05"));
}

TEST(BackupLine, ItShowsNotKnownUntilItsFactsWereRead) {
  LineInstall t;
  EXPECT_EQ(std::string(kBackupLineUnknown), "Last backup: not known yet");
  auto disk = std::make_shared<SlowDisk>();
  disk->set(false);
  t.fake.onDisk = [disk](const std::string&) { disk->pass(); };
  t.fake.traySetItemTitle(t.item, kBackupLineUnknown);
  startBackupLine(t.item);
  backupLineOnMenuOpen();
  EXPECT_EQ(t.line(), "Last backup: not known yet");
  disk->set(true);
  ASSERT_TRUE(t.lineBecomes("Last backup: today at 08:12"));
  t.fake.onDisk = nullptr;
}

}  // namespace
}  // namespace velmo::testing
