/*
 * Decides at each check whether a backup is due, makes it, and then either clears the failure
 * record and prunes old backups or records the failure and perhaps queues a balloon. The backup
 * record carries failures and the last day told over to later runs. Two atomics hold what matters
 * only within this process: whether a check is under way and which day's balloon is still waiting.
 * The balloon's callbacks come later and settle whether that day counts as told.
 */
#include "books/automatic_backup.h"

#include <atomic>

#include "base/log.h"
#include "base/paths.h"
#include "base/reparse_tags.h"
#include "base/shared_timer.h"
#include "books/backup.h"
#include "books/backup_line.h"
#include "books/backup_record.h"
#include "books/backup_rules.h"
#include "books/balloons.h"
#include "books/damaged_books.h"
#include "books/good_backups.h"
#include "books/second_keeper.h"
#include "constants.h"
#include "platform/platform.h"
#include "server/tooltip.h"
#include "state.h"

namespace velmo {

namespace {

// Set by the check that is running. Every way out of checkAutomaticBackup after the exchange must
// clear it, or no later check would do anything.
std::atomic<bool> checking{false};
// The local day whose balloon waits to be shown: the next check does not ask again.
std::atomic<std::int64_t> balloonDay{0};

constexpr const char* kDamagedOpening =
    "No automatic backup was made: a copy of damaged books would be damaged too.";

// The problem's line with one step the user can take. Damaged books do not come here, as
// balloonFor words them itself.
std::string advice(const BackupResult& r) {
  switch (r.problem) {
    case BackupProblem::diskFull:
      return problemLine(r) + " " + fullDiskAdvice(r.folder);
    case BackupProblem::notWritable:
      return problemLine(r) + " Check that the folder is there and can be written.";
    case BackupProblem::link:
      return problemLine(r) + " Move the link away.";
    default:
      return problemLine(r) + " The launcher tries again within the hour.";
  }
}

// A click on the balloon about damaged books: the could-not-start box's question.
void offerRestore() {
  if (offerRestoreOfDamagedBooks(kDamagedOpening, iconError)) return;
  msg("The books in " + booksPath() + " pass the check now: there is nothing to restore.",
      iconInformation);
}

// A click on any other failure's balloon: the backup folder, or the nearest
// folder above it that is there.
void openBackupFolder() {
  // Tried from the innermost outwards. A plain file of that name is passed over, and when none of
  // the three is a folder the click does nothing.
  for (const std::string& folder : {automaticFolder(), backupFolder(), dirOf(backupFolder())}) {
    const FileStatus there = sys().statFile(folder);
    if (there.ok && there.directory) {
      sys().shellOpen(folder);
      return;
    }
  }
}

// `quiet` changes the title and text of ordinary failures only: damaged books get the same balloon
// however long backups have been failing.
Balloon balloonFor(const BackupResult& r, bool quiet) {
  Balloon b;
  b.warning = true;
  if (r.problem == BackupProblem::damagedBooks) {
    b.title = "The books are damaged";
    b.text = "No automatic backup was made: the books in " + booksPath() + " are damaged. " +
             (newestGoodBackup() ? "Click here to restore the newest good backup."
                                 : "There is no good backup of them. Click here for what to do.");
    b.clicked = offerRestore;
    return b;
  }
  b.clicked = openBackupFolder;
  b.title = quiet ? "No automatic backup for a week" : "Automatic backup failed";
  b.text = (quiet ? "No good automatic backup has been made for " + std::to_string(kQuietDays) +
                        " days. "
                  : std::string()) +
           advice(r);
  return b;
}

void failed(const BackupResult& r, std::uint64_t now) {
  BackupRecord record;
  updateBackupRecord([&](BackupRecord& f) {
    // Kept from the first failure of a row, so that its length can be measured. A start later than
    // `now`, as after the clock was set back, is replaced: the unsigned subtraction below would
    // wrap to a huge number and count as a quiet week.
    if (f.failingSince == 0 || f.failingSince > now) f.failingSince = now;
    f.failedAt = now;
    f.failedWhy = shortReason(r.problem);
    record = f;
  });
  refreshBackupLine();
  showBackupFailing(true);
  const LocalTime local = sys().localTimeAt(now);
  const std::int64_t today = dayNumber(local.year, local.month, local.day);
  // Told once a day; a day counts as told once its balloon was with the shell.
  const bool tell = record.toldOnDay != today && balloonDay != today;
  // Both times count units of 100 nanoseconds: a day is 864,000,000,000 of them, so seven days are
  // reached at 6,048,000,000,000.
  const bool quiet = now - record.failingSince >= kQuietDays * kDayInFileTime;
  logf("automatic backup failed: %s%s",
       r.problem == BackupProblem::damagedBooks ? "the books " + booksPath() + " are damaged"
                                                : problemLine(r),
       tell ? " (told in a balloon)" : "");
  if (!tell) return;
  Balloon b = balloonFor(r, quiet);
  // The record is written before the waiting day is cleared, so there is no moment at which a
  // check finds the day neither told nor waiting.
  b.shown = [today] {
    updateBackupRecord([today](BackupRecord& f) { f.toldOnDay = today; });
    std::int64_t waiting = today;
    // Clears only its own day: if day 101's balloon already waits when day 100's is settled, 101
    // stays.
    balloonDay.compare_exchange_strong(waiting, 0);
  };
  // A balloon that was never shown leaves toldOnDay alone, so the next failed check may tell the
  // user that same day.
  b.dropped = [today] {
    std::int64_t waiting = today;
    balloonDay.compare_exchange_strong(waiting, 0);
  };
  // Set before queueing, because a callback may run before queueBalloon returns; set afterwards,
  // the day would stay marked as waiting.
  balloonDay = today;
  if (!queueBalloon(std::move(b))) balloonDay = 0;
}

// toldOnDay is left as it is: if backups fail again later the same day, no second balloon comes.
void succeeded() {
  updateBackupRecord([](BackupRecord& f) {
    f.failingSince = 0;
    f.failedAt = 0;
    f.failedWhy.clear();
  });
  refreshBackupLine();
  showBackupFailing(false);
}

}  // namespace

std::string automaticFolder() {
  return joinPath({backupFolder(), "Automatic"});
}

// With `serverAnswered` the first check comes after 15 seconds, otherwise after a full hour; from
// then on they come hourly.
void startAutomaticBackups(bool serverAnswered) {
  // Failures of an earlier run count until a backup succeeds.
  if (loadBackupRecord().failingSince != 0) showBackupFailing(true);
  // On the timer the update checks share: one for both, for as long as the launcher runs.
  if (!runEvery("automatic backups", serverAnswered ? kFirstCheckMs : kCheckPeriodMs,
                kCheckPeriodMs, checkAutomaticBackup)) {
    logf("automatic backups: no timer could be made");
  }
}

void checkAutomaticBackup() {
  // A check that runs long (huge books, a slow disk) is not joined by the next.
  if (checking.exchange(true)) return;
  const FileStatus books = sys().statFile(booksPath());
  const auto newest = newestGoodBackup(true);
  DueFacts facts;
  facts.booksThere = books.ok && !books.directory;
  facts.booksWritten = booksLastWrite();
  // Without a good backup the two fields keep their defaults.
  if (newest) {
    facts.backupMade = newest->lastWrite;
    facts.booksWrittenThen = newest->booksWritten;
  }
  facts.now = sys().systemTimeNow();
  if (backupDue(facts)) {
    const BackupResult r = makeBackup(automaticFolder(), true);
    if (r.problem == BackupProblem::none) {
      logf("automatic backup saved: %s", r.path);
      succeeded();
      pruneAutomaticBackups(r.path);
      // Queued after pruning, with the path of the new backup, which pruning keeps.
      queueSecondCopy(r.path, true);
    } else if (r.problem != BackupProblem::noBooks && r.problem != BackupProblem::cancelled) {
      failed(r, facts.now);
    }
  }
  // Done at every check, whether a backup was due or not.
  checkSecondPlace();
  checking = false;
}

// A folder whose tag can't be read is treated like a link, and nothing is deleted.
void pruneAutomaticBackups(const std::string& made) {
  const std::string folder = automaticFolder();
  // Never deletes through a folder that is not ours.
  if (isLink(folder).value_or(true)) return;
  const auto entries = sys().listFolder(folder);
  if (!entries) {
    logf("automatic backups: %s could not be listed; nothing deleted", folder);
    return;
  }
  std::vector<std::string> names;
  for (const FolderEntry& e : *entries) {
    if (!e.status.directory) names.push_back(e.name);
  }
  std::set<std::string> keep;
  // The new backup and the newest good one are named as ones to keep. The latter may lie in
  // another folder and is then left out, since names here are relative to this one.
  for (const std::string& path : {made, newestGoodBackup().value_or(GoodBackup{}).path}) {
    if (!path.empty() && samePath(dirOf(path), folder)) keep.insert(path.substr(folder.size() + 1));
  }
  CleanUp done;
  std::set<std::string> removed;
  for (const std::string& name : backupsToDelete(names, sys().localTime(), keep)) {
    const std::string path = joinPath({folder, name});
    if (sys().removeFile(path)) {
      removed.insert(name);
    } else {
      logf("automatic backups: %s could not be deleted; tried again next time", path);
      ++done.stuck;
    }
  }
  done.removed = removed.size();
  // Counts what is still there, including files that could not be deleted: of 10 backups with 3 to
  // delete and 1 stuck, 2 are removed and 8 kept. Names that do not parse as a backup's are not
  // counted.
  for (const std::string& name : names) {
    const auto at = parseBackupName(name);
    if (!at || removed.count(name)) continue;
    ++done.kept;
    if (!done.oldestKept || earlier(*at, *done.oldestKept)) {
      done.oldestKept = at;
      done.oldestName = name;
    }
  }
  const std::string line = cleanUpLine(done);
  const bool tell = done.removed > kRemovedUntold;
  logf("%s%s", line, tell ? " (told in a balloon)" : "");
  const std::uint64_t now = sys().systemTimeNow();
  updateBackupRecord([&](BackupRecord& f) {
    f.cleanedAt = now;
    f.cleanUp = line;
  });
  if (tell) {
    Balloon b;
    b.title = "Old automatic backups removed";
    b.text = cleanUpBalloonText(done);
    // The result is not needed: the log and the record already hold the same clean-up.
    queueBalloon(std::move(b));
  }
}

}  // namespace velmo
