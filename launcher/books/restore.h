#pragma once
// Putting a backup in place of the books: the backup is copied into the data
// folder under a temporary name, flushed and checked while the server still
// runs; then the server stops as on exit, the books and their companions move
// into data\replaced-YYYYMMDD-HHMMSS (which the launcher never deletes), the
// copy is renamed to app.db, and the server starts on it. The books are
// missing only between two renames, and a record in the data folder lets the
// next start finish or undo a restore cut short there (restore_record.h).
// When any step fails, everything done is undone and the server starts on the
// books as they were.

#include <string>

#include "platform/platform.h"

namespace velmo {

enum class RestoreOutcome {
  restored,        // the backup is the books now, and the server answers on it
  nothingChanged,  // undone: the books are as they were
  booksNotBack,    // undone only in part: some of the books' files stay in `replaced`
};

struct RestoreResult {
  RestoreOutcome outcome = RestoreOutcome::nothingChanged;
  std::string replaced;    // the folder the books went to (or were to go to)
  std::string why;         // what failed, for the box
  bool serverUp = false;   // a server answers now
  LocalTime made;          // when the backup was made
  bool cancelled = false;  // the launcher began to end: no box, the log says so
  // The backup is a sync client's online-only file that could not be
  // downloaded: `backup` names it for the box.
  bool onlineOnly = false;
  std::string backup;
};

// How long a restore waits for the backups under way (which hold the books)
// before it gives up and changes nothing.
inline constexpr int kBooksWaitMs = 5 * 60'000;

// Stops the server as the exit handler does and waits until it is gone;
// starts are held meanwhile (`restoring`), and its end is reported as meant.
bool stopForRestore();

// data\replaced-YYYYMMDD-HHMMSS for that moment.
std::string replacedFolder(const LocalTime& stamp);

// When a backup was made: the stamp in a name of ours, else its last write.
LocalTime backupMadeAt(const std::string& file);

// The whole restore, the server's stop included. `backup` passed the check
// already; it is checked again as copied in, so that what becomes the books is
// what was checked.
RestoreResult restoreBooks(const std::string& backup, const LocalTime& stamp);

}  // namespace velmo
