#pragma once
// A dated copy of the books in the user's Documents, checked by SQLite before
// it counts as a backup.

#include <cstdint>
#include <string>

#include "books/backup_names.h"
#include "platform/platform.h"

namespace velmo {

// Documents\Velmo Books Backups
std::string backupFolder();

// Why a backup was not made.
enum class BackupProblem {
  none,
  noBooks,  // there is no app.db
  link,     // the folder, or a name in it, is a link or junction
  diskFull,
  notWritable,   // the folder cannot be written
  inUse,         // the books are in use and could not be copied at rest
  damagedBooks,  // the copy failed the check, and so do the books themselves
  copyDamaged,   // the copy failed the check (and was removed); the books pass it
  notChecked,    // the copy could not be checked (and was removed)
  failed,        // the books could not be copied
  cancelled,     // the launcher began to end: nothing was kept
};

// backup.js may take this long; then it is ended and the plain copy is made.
inline constexpr std::int64_t kBackupScriptMs = 15 * 60'000;

struct BackupResult {
  std::string path;    // the backup, when one was made
  std::string folder;  // where it was to go
  BackupProblem problem = BackupProblem::none;
};

// Makes one backup into `folder` (made when missing) under the free-name rule,
// through the bundle's script or else the plain copy, and checks it: a copy
// that fails the check is removed. A good one is recorded. No box.
BackupResult makeBackup(const std::string& folder, bool automatic);

// Why, in plain words, with the folder: the line before the failure sentence.
std::string problemLine(const BackupResult& result);
// Why, in a few words, for the menu's line: "the disk is full".
std::string shortReason(BackupProblem problem);
// The drive of a folder as a person names it: "C:", or the share "\\server\share".
std::string driveOf(const std::string& folder);
// What to do when the disk is full: "Free some space on C:, or choose ...".
std::string fullDiskAdvice(const std::string& folder);

// The books' last write: app.db's, or that of its write-ahead log when later.
std::uint64_t booksLastWrite();

}  // namespace velmo
