#pragma once
// The record of a restore under way, data\restore-under-way.txt: written
// before the backup is copied in, written again with the names that will move
// before the books first move, removed once nothing more will move. A restore
// cut short (a crash, a power cut, a forced sign-out) leaves it behind, and the
// next start of the launcher finishes that restore or puts the books back
// before anything else touches them; it never starts a server on a data folder
// whose books went away that way.

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace velmo {

// The books and the files in which SQLite keeps writes under way.
inline constexpr const char* kBooksFiles[] = {"app.db", "app.db-wal", "app.db-shm",
                                              "app.db-journal"};

struct RestoreRecord {
  std::string backup;    // the backup being restored, for the log
  LocalTime made;        // when that backup was made, for the box
  std::string replaced;  // the folder's own name, in the data folder
  // False while the backup is copied and checked: nothing of the books has
  // moved. True from just before the first move on.
  bool moving = false;
  std::vector<std::string> moved;  // then: the books' files there were, in kBooksFiles' order
};

std::string restoreRecordPath();
// data\app.db.restoring: the checked copy of the backup before it becomes app.db.
std::string incomingBooksPath();

std::string formatRestoreRecord(const RestoreRecord& record);
// Nothing for a text that is not a whole record of ours.
std::optional<RestoreRecord> parseRestoreRecord(const std::string& text);

// Whole or not at all: written under another name, flushed, then renamed
// (in place of the record before).
Error writeRestoreRecord(const RestoreRecord& record);
void removeRestoreRecord();

// Whether the copy of the backup stands as app.db, with the books it
// replaced in their folder: the restore's last move was made.
bool backupPlaced(const RestoreRecord& record);

// Puts the books back from their folder, once the copy of the backup no longer
// stands as app.db: what a server made beside that copy is removed first, then
// every file moves back, and the copy goes. The names that could not go back.
std::vector<std::string> putBooksBack(const RestoreRecord& record);

// At the start of a primary launcher, before anything else touches the books:
// a restore that was cut short is finished or undone, and a box says which;
// a leftover copy of a backup is removed. False, after a box, when the books
// could not be put right: the launcher then ends, and the record stays for the
// next start.
bool settleInterruptedRestore();

// For "--backup": true, after a box, when a restore is under way or was cut
// short, so that the books may not all be in place.
bool restoreUnsettled();

}  // namespace velmo
