#pragma once
// The way out. Once the launcher begins to end, it ends for good: other starts
// see it and wait for it to end rather than hand over to it, no server starts,
// a backup script under way is ended, and a backup, restore or way back under
// way gives up at its next step and undoes what it did. The exit handler waits
// for that within a bound.

#include <mutex>
#include <shared_mutex>

#include "platform/platform.h"

namespace velmo {

// The work on the books that the way out waits for. Backups read the books
// side by side (shared); a restore replaces them (alone).
extern std::shared_mutex booksMu;
// Held for the whole of a restore, and of a way back.
extern std::mutex restoreMu;

// The first call marks the end as begun; later ones do nothing.
void beginExit();
// beginExit, then the tray's quit: "Stop and exit" and a quit request.
void quitLauncher();
bool exiting();

// Whether a launcher of this user is ending: it has begun to and still runs.
bool primaryEnding();
// Closes this launcher's own mark of its end, once its "running" mutex is
// closed: a start that waits for it sees it gone in that order.
void closeEndingMark();

// A helper process working on the books (backup.js) that the exit ends.
// False when the exit has begun: the process has been ended already.
bool holdHelper(Handle process);
void releaseHelper(Handle process);

// Waits until no restore, way back or backup is under way, for at most
// timeoutMs: true when none is.
bool awaitBooksWork(int timeoutMs);

// Process-wide, reset by tests that run several launchers in one process.
void forgetExit();

}  // namespace velmo
