#include "books/restore.h"

#include <cstdio>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "base/reparse_tags.h"
#include "books/backup_rules.h"
#include "books/restore_record.h"
#include "constants.h"
#include "server/loopback_relay.h"
#include "server/own_listener.h"
#include "server/quitting.h"
#include "server/readiness.h"
#include "server/server.h"
#include "server/tooltip.h"
#include "state.h"

namespace velmo {

namespace {

constexpr int kStopWaitMs = 10'000;
constexpr int kStartWaitMs = 90'000;
constexpr int kBooksPollMs = 100;

}  // namespace

bool stopForRestore() {
  std::shared_ptr<ServerProcess> old;
  {
    std::lock_guard lock(serverMu);
    restoring = true;
    old = serverCmd;
    if (old) old->stopMeant = true;
  }
  stopServer();
  if (old) {
    // Terminated: its end comes at once. Its waiter may not have looked yet.
    sys().waitProcessFor(old->process, kStopWaitMs);
    std::lock_guard lock(serverMu);
    if (serverCmd == old) serverCmd.reset();
  }
  return waitPort(false, kStopWaitMs);
}

namespace {

enum class Restart {
  up,       // a server of ours answers
  failed,   // it did not start, or did not answer
  refused,  // another program holds the port or [::1]: nothing was started (a box said so)
};

// Lets servers start again and starts one, with the checks of every start: a
// listener that is not this launcher's server is never taken for it.
Restart startAfterRestore() {
  {
    std::lock_guard lock(serverMu);
    stopping = false;
    restoring = false;
  }
  if (!loopbackRelayed()) {
    showNotRunning(nullptr);
    return Restart::refused;
  }
  StartedServer started;
  if (Error e = startServer(&started)) {
    logf("restore: the server could not start: %v", e);
    showNotRunning(nullptr);
    return Restart::failed;
  }
  const std::shared_ptr<ServerProcess> server = started.server;
  showStarting(server);
  // A server that ended will not answer: no need to wait the rest.
  if (awaitServer(server, kStartWaitMs) == Readiness::answered) {
    if (!listenerIsOurs()) {
      showNotRunning(server);
      return Restart::refused;
    }
    if (showRunning(server)) return Restart::up;
  }
  showNotRunning(server);
  return Restart::failed;
}

// The last part of a path.
std::string folderName(const std::string& path) {
  return path.substr(dirOf(path).size() + (dirOf(path).empty() ? 0 : 1));
}

}  // namespace

std::string replacedFolder(const LocalTime& t) {
  char name[40];
  std::snprintf(name, sizeof name, "replaced-%04d%02d%02d-%02d%02d%02d", t.year % 10000,
                t.month % 100, t.day % 100, t.hour % 100, t.minute % 100, t.second % 100);
  return joinPath({dataDir, name});
}

LocalTime backupMadeAt(const std::string& file) {
  if (auto b = parseBackupName(folderName(file))) return b->stamp;
  return sys().localTimeAt(sys().statFile(file).lastWrite);
}

// The books alone, once the backups under way are done: false when that takes
// longer than a backup may, or the launcher begins to end meanwhile.
bool takeBooks(std::unique_lock<std::shared_mutex>& books) {
  const std::int64_t deadline = sys().steadyMs() + kBooksWaitMs;
  while (!books.try_lock()) {
    if (exiting() || sys().steadyMs() >= deadline) return false;
    sys().sleepMs(kBooksPollMs);
  }
  if (!exiting()) return true;
  books.unlock();  // the backup gave way because the launcher is ending
  return false;
}

RestoreResult restoreBooks(const std::string& backup, const LocalTime& stamp) {
  std::lock_guard restore(restoreMu);
  RestoreResult r;
  r.made = backupMadeAt(backup);
  std::unique_lock books(booksMu, std::defer_lock);
  // Once the launcher is ending, none may begin.
  if (!takeBooks(books)) {
    r.cancelled = exiting();
    r.why = r.cancelled ? std::string(appName) + " is stopping"
                        : "a backup of the books was still under way after " +
                              std::to_string(kBooksWaitMs / 60'000) + " minutes";
    logf("restore of %s not begun: %s", backup, r.why);
    r.serverUp = currentServer() != nullptr;
    return r;
  }
  // A folder of its own: one of the same second gets a number.
  r.replaced = replacedFolder(stamp);
  for (int n = 2; sys().statFile(r.replaced).ok && n < 100; ++n) {
    r.replaced = replacedFolder(stamp) + "-" + std::to_string(n);
  }
  const std::string incoming = incomingBooksPath();
  const std::string target = booksPath();
  RestoreRecord record;
  record.backup = backup;
  record.made = r.made;
  record.replaced = folderName(r.replaced);
  bool recorded = false, placed = false;

  const auto undo = [&](std::string why, Restart start = Restart::failed) {
    r.cancelled = exiting();
    if (!r.cancelled) logf("restore of %s failed: %s", backup, why);
    r.why = std::move(why);
    if (placed) {
      // The copy of the backup, which stands where the books were, goes back
      // to its own name: app.db is missing only between two renames.
      if (!stopForRestore()) logf("restore: the server on the backup did not stop");
      if (sys().renameToNew(target, incoming).error) sys().removeFile(target);
    }
    std::vector<std::string> stuck;
    if (recorded) {
      stuck = putBooksBack(record);
    } else {
      sys().removeFile(incoming);
    }
    if (r.cancelled) {
      logf("restore of %s cancelled: %s is stopping; %s", backup, appName,
           stuck.empty() ? "undone" : "some of the books' files could not be put back");
    }
    if (!stuck.empty()) {
      // The record stays, and no server starts on a folder without its books.
      {
        std::lock_guard lock(serverMu);
        booksAway = true;
        restoring = false;
      }
      showNotRunning(nullptr);
      r.outcome = RestoreOutcome::booksNotBack;
      return r;
    }
    if (recorded) removeRestoreRecord();
    r.outcome = RestoreOutcome::nothingChanged;
    if (r.cancelled) {
      // No server starts once the launcher is ending; one never stopped runs on.
      r.serverUp = currentServer() != nullptr;
      return r;
    }
    if (start == Restart::refused) {
      // Another program holds the port still: one box of that is enough.
      std::lock_guard lock(serverMu);
      stopping = false;
      restoring = false;
      return r;
    }
    r.serverUp = startAfterRestore() == Restart::up;
    return r;
  };
  // Checked between the steps: once the launcher is ending, what was done is undone.
  const std::string stoppingWhy = std::string(appName) + " is stopping";

  // The copy and its check first, while the server still runs on the books.
  // Left by a restore that was cut short: only ever a copy of a backup.
  sys().removeFile(incoming);
  if (Error e = writeRestoreRecord(record)) {
    return undo("the record of the restore could not be written (" + *e + ")");
  }
  recorded = true;
  const CopyResult copy = sys().copyFile(backup, incoming);
  if (copy.error) {
    // A sync client keeps the file's size and date while its data is online
    // only; Windows fetches it as it is read, or fails when it cannot.
    const std::optional<std::uint32_t> tag = sys().reparseTag(backup);
    r.onlineOnly = copy.sourceFailed && tag && (*tag & 0xFFFF0FFFu) == kTagCloud;
    r.backup = backup;
    return undo("the backup could not be copied (" + *copy.error + ")");
  }
  if (exiting()) return undo(stoppingWhy);
  const DatabaseCheck check = sys().checkDatabase(incoming, false);
  if (check.state != DatabaseState::good && check.state != DatabaseState::notSqlite) {
    return undo("the copy of the backup did not pass the check (" + check.detail + ")");
  }
  if (exiting()) return undo(stoppingWhy);
  if (!stopForRestore()) return undo("the server did not stop");
  if (exiting()) return undo(stoppingWhy);
  if (!sys().makeDirs(r.replaced) || isLink(r.replaced).value_or(true)) {
    return undo("the folder " + r.replaced + " could not be made");
  }
  record.moving = true;
  for (const char* name : kBooksFiles) {
    if (sys().statFile(joinPath({dataDir, name})).ok) record.moved.push_back(name);
  }
  // Before the first move: a start after a crash from here on puts things right.
  if (Error e = writeRestoreRecord(record)) {
    return undo("the record of the restore could not be written (" + *e + ")");
  }
  for (const std::string& name : record.moved) {
    const std::string from = joinPath({dataDir, name}), to = joinPath({r.replaced, name});
    if (NewName m = sys().renameToNew(from, to); m.error) {
      return undo(name + " could not be moved (it may be open in another program)");
    }
  }
  if (exiting()) return undo(stoppingWhy);
  if (NewName moved = sys().renameToNew(incoming, target); moved.error) {
    return undo("the copy of the backup could not be renamed to app.db");
  }
  placed = true;
  if (const Restart start = startAfterRestore(); start != Restart::up) {
    return undo(start == Restart::refused ? "another program uses the port " + std::string(port)
                                          : "the server did not start on the backup",
                start);
  }
  removeRestoreRecord();
  logf("books restored from %s; the books before are in %s", backup, r.replaced);
  r.outcome = RestoreOutcome::restored;
  r.serverUp = true;
  return r;
}

}  // namespace velmo
