/*
 * Checks the books database and, when it is damaged, tells the user and offers to put the newest
 * good backup in its place.
 */
#include "damaged_books.h"

#include <shared_mutex>

#include "backup.h"
#include "backup_rules.h"
#include "constants.h"
#include "good_backups.h"
#include "log.h"
#include "platform/platform.h"
#include "readiness.h"
#include "restore.h"
#include "restore_ui.h"

namespace velmo {

// True means that damage was found and the user was told, whether or not a restore followed; any
// other result of the check gives false without a box.
bool offerRestoreOfDamagedBooks(const std::string& opening, unsigned icon) {
  DatabaseCheck books;
  {
    // Not while a restore replaces them.
    std::shared_lock lock(booksMu);
    books = sys().checkDatabase(booksPath(), false);
  }
  if (books.state != DatabaseState::damaged) return false;
  logf("the books %s failed the check: %s", booksPath(), books.detail);
  const std::string damaged = opening + "\n\nThe books in " + booksPath() + " are damaged";
  const auto good = newestGoodBackup();
  if (!good) {
    msg(damaged + ", and there is no good backup of them. Please " + problemReportStep(), icon);
    return true;
  }
  // Taken once, so that the folder named in the question and the restore itself go by the same
  // time.
  const LocalTime stamp = sys().localTime();
  if (!sys().askYesNo(damaged + ". Restore the newest good backup, from " +
                          dateText(sys().localTimeAt(good->lastWrite)) + "?\n\nIt is " +
                          good->path + ". The damaged books will be kept in " +
                          replacedFolder(stamp) + ".",
                      appName, icon | 0x50000)) {
    return true;
  }
  tellRestoreResult(restoreBooks(good->path, stamp));
  return true;
}

}  // namespace velmo
