#pragma once
// Restoring a backup as the user asks for it: the menu item "Restore a
// backup…" with the Open dialog, and "--restore FILE", which a running
// launcher takes over so that two processes never touch the books at once.

#include <optional>
#include <string>

namespace velmo {

inline constexpr const char* kRestoreTitle = "Restore a backup\u2026";

struct RestoreResult;
// After a restore: the program on success, else the box that says what became of the books.
bool tellRestoreResult(const RestoreResult& result);

// Once, at start-up: what shows the program once a restore is done (the
// menu's "Open", which starts the server when it must).
void whenRestoredShow(void (*show)());

// The menu item: the Open dialog in the backup folder, then restoreFile.
void restoreFromMenu();

// The chosen file is checked; a file that fails is refused with a box. Then
// the user is asked, and the backup put in place. True when it was.
bool restoreFile(const std::string& file);

// The FILE of "--restore FILE" in a whole command line, made absolute from
// the current folder; nothing when it is missing.
std::optional<std::string> restoreArgument(const std::string& commandLine);

// Run by a "--restore" process while a primary launcher runs: hands the file over.
void handOverRestore(const std::string& commandLine);

// In the primary launcher, as soon as it is primary: the event of hand-overs,
// held from then on so that none sent before the tray is up gets lost.
void prepareRestoreRequests();
// Once the tray is up: takes the restores handed over.
void watchRestoreRequests();

// A primary launcher started with "--restore FILE" restores before it starts
// the server; false when nothing was restored, and the start goes on as usual.
// True also when the checks of every start refused (a box said why): the
// start is over then.
void restoreAtStart(const std::string& commandLine);
bool runRestoreAtStart();

}  // namespace velmo
