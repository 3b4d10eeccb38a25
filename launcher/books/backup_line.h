#pragma once
// The menu's line about the last backup. Its facts (the record of good
// backups, whose files may sit in a slow or unreachable redirected Documents,
// and the newest failed attempt) are read in a task; the menu, as it opens,
// shows at once the text of the last facts known, with the clock of now.

namespace velmo {

// The menu's info item: shown with a first text, then read in the background.
void startBackupLine(int item);

// Run by the menu just before it opens, on the window thread: never touches a
// disk; a fresh read of the facts starts beside it.
void backupLineOnMenuOpen();

// After a backup attempt: the facts are read anew in the background.
void refreshBackupLine();

// Process-wide, reset by tests that run several launchers in one process: no
// menu line, and no facts read yet.
void forgetBackupLine();

}  // namespace velmo
