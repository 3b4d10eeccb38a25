/*
 * Tells the user that the books are damaged and, when a good backup is left, asks whether to
 * restore the newest. One entry point checks the books first and ends with a plain box when no
 * backup can be offered; the other takes the damage as already found. On Yes the restore runs in
 * this process, or another launcher is started for it.
 */
#include "books/damaged_books.h"

#include <shared_mutex>

#include "base/command_line.h"
#include "base/log.h"
#include "books/backup_rules.h"
#include "books/good_backups.h"
#include "books/restore.h"
#include "books/restore_ui.h"
#include "constants.h"
#include "platform/platform.h"
#include "server/failure_boxes.h"
#include "server/quitting.h"
#include "state.h"

namespace velmo {

namespace {

// A launcher other than the primary never restores itself: a launcher of its
// own does ("--restore FILE" hands over to a running one, or restores first).
void restoreInPrimary(const std::string& backup) {
  ProcessSpec request;
  request.program = sys().exePath();
  request.commandLine = buildCommandLine(request.program, {"--restore", backup});
  const Started started = sys().startProcess(request);
  if (started.error) {
    logf("restore of %s could not be handed on: %v", backup, started.error);
    msg("The backup could not be restored: " + std::string(appName) + " could not be started (" +
            *started.error + ").\n\nNothing was changed.",
        iconError);
    return;
  }
  sys().closeHandle(started.process);
}

}  // namespace

bool offerRestoreOfDamagedBooks(const std::string& opening, unsigned icon) {
  DatabaseCheck books;
  {
    // Not while a restore replaces them.
    std::shared_lock lock(booksMu);
    // The shared lock ends with this block, before a box opens. restoreBooks, which may run
    // further down on this thread, needs booksMu alone and would otherwise wait out its five
    // minutes and give up.
    books = sys().checkDatabase(booksPath(), false);
  }
  if (books.state != DatabaseState::damaged) return false;
  logf("the books %s failed the check: %s", booksPath(), books.detail);
  if (offerNewestGoodBackup(opening, icon)) return true;
  msg(opening + "\n\nThe books in " + booksPath() +
          " are damaged, and there is no good backup of them. Please " + problemReportStep(),
      icon);
  return true;
}

bool offerNewestGoodBackup(const std::string& opening, unsigned icon, bool primary) {
  const std::string damaged = opening + "\n\nThe books in " + booksPath() + " are damaged";
  const auto good = newestGoodBackup();
  if (!good) return false;
  // Taken once, before the question, so that the folder named in the box is the one restoreBooks
  // starts from; it adds a number if that folder exists.
  const LocalTime stamp = sys().localTime();
  if (!sys().askYesNo(damaged + ". Restore the newest good backup, from " +
                          dateText(sys().localTimeAt(good->lastWrite)) + "?\n\nIt is " +
                          good->path + ". The damaged books will be kept in " +
                          replacedFolder(stamp) + ".",
                      appName, icon | 0x50000)) {
    // No counts as told too, so the caller shows no second box.
    return true;
  }
  if (primary) {
    tellRestoreResult(restoreBooks(good->path, stamp));
  } else {
    restoreInPrimary(good->path);
  }
  return true;
}

}  // namespace velmo
