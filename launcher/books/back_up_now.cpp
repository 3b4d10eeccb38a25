/*
 * Makes a backup at the user's request and turns each outcome into a message box. The menu and the
 * command line share one path, and `primary` tells them apart: only the primary launcher records
 * the attempt. After a good backup the second copy is queued before the box opens, so it can run
 * while the user reads; the command line then waits for it, as its process is about to end.
 */
#include "books/back_up_now.h"

#include "base/box_text.h"
#include "base/explorer.h"
#include "base/log.h"
#include "base/paths.h"
#include "books/backup.h"
#include "books/backup_line.h"
#include "books/backup_record.h"
#include "books/backup_rules.h"
#include "books/damaged_books.h"
#include "books/good_backups.h"
#include "books/second_keeper.h"
#include "constants.h"
#include "state.h"

namespace velmo {

namespace {

const char* kFailed =
    "The backup failed. Please try again or use Backup & Restore inside the program.";

}  // namespace

// Looks up the newest good backup at the time of the call. If its file name does not parse, the
// date is left out and the path still given.
std::string damagedBooksText() {
  std::string text = "The books in " + booksPath() +
                     " are damaged, so no backup was made of them: a copy would be damaged too.";
  if (auto good = newestGoodBackup()) {
    const std::string name = good->path.substr(dirOf(good->path).size() + 1);
    const auto when = parseBackupName(name);
    text += "\n\nThe newest good backup is " + good->path +
            (when ? ", from " + dateText(when->stamp) : std::string()) +
            ". To bring it back, use \"Restore a backup\u2026\" in " + trayMenu() + ".";
  } else {
    text +=
        std::string("\n\nThere is no good backup of them. Please write to ") + supportAddress + ".";
  }
  return text;
}

namespace {

// For the menu's line: the newest attempt and how it went.
void rememberAttempt(const BackupResult& r) {
  // A backup the exit cancelled is no failed attempt.
  if (r.problem == BackupProblem::noBooks || r.problem == BackupProblem::cancelled) return;
  const std::uint64_t now = sys().systemTimeNow();
  // Success stores 0 and an empty reason, which clears an earlier failure. failingSince is not
  // touched, so a backup made by hand neither starts nor ends the row of automatic failures.
  updateBackupRecord([&](BackupRecord& record) {
    record.failedAt = r.problem == BackupProblem::none ? 0 : now;
    record.failedWhy = shortReason(r.problem);
  });
  refreshBackupLine();
}

void backUp(bool primary) {
  const BackupResult r = makeBackup(backupFolder(), false);
  if (primary) rememberAttempt(r);
  switch (r.problem) {
    case BackupProblem::none:
      // Beside the box, never before it.
      queueSecondCopy(r.path, false);
      selectInExplorer(r.path);
      msg("Backup saved:\n" + r.path +
              "\n\nCopy this file to a USB drive or cloud folder for safe keeping.",
          iconInformation);
      return;
    case BackupProblem::noBooks:
      msg("No books found in " + dataDir + ". Nothing to back up.", iconInformation);
      return;
    case BackupProblem::damagedBooks:
      // The plain box comes only when the offer returns false, so the user does not get both.
      if (!offerNewestGoodBackup(
              "No backup was made: a copy of damaged books would be damaged too.", iconError,
              primary)) {
        msg(damagedBooksText(), iconError);
      }
      return;
    case BackupProblem::diskFull:
      msg(problemLine(r) + "\n\n" + fullDiskAdvice(r.folder), iconError);
      return;
    case BackupProblem::cancelled:
      return;  // the launcher is ending: the log says so
    // Takes the remaining problems, such as a link, an unwritable folder or books in use: the
    // particular reason first, then the general advice.
    default:
      msg(problemLine(r) + "\n\n" + kFailed, iconError);
  }
}

}  // namespace

void backup() {
  backUp(true);
}

// The wait comes after the box is closed and has a limit, so a slow second place can't keep this
// process alive for good.
void backupFromCommandLine() {
  backUp(false);
  // The process ends with its last box: the copy to the second place is let finish.
  if (!waitSecondCopies(kSecondCopyAfterBackupMs)) {
    logf("second copy: not done after %d minutes; left to the running launcher",
         int(kSecondCopyAfterBackupMs / 60'000));
  }
}

}  // namespace velmo
