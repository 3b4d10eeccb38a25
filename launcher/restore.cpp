#include "restore.h"

#include <cstdio>
#include <vector>

#include "backup.h"
#include "constants.h"
#include "log.h"
#include "paths.h"
#include "quitting.h"
#include "readiness.h"
#include "server.h"
#include "state.h"

namespace velmo {

std::mutex restoreMu;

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

// Lets servers start again and starts one: true once it answers.
bool startAfterRestore() {
  {
    std::lock_guard lock(serverMu);
    stopping = false;
    restoring = false;
  }
  StartedServer started;
  if (Error e = startServer(&started)) {
    logf("restore: the server could not start: %v", e);
    showNotRunning(nullptr);
    return false;
  }
  const std::shared_ptr<ServerProcess> server = started.server;
  showStarting(server);
  // A server that ended will not answer: no need to wait the rest.
  if (awaitServer(server, kStartWaitMs) == Readiness::answered && showRunning(server)) return true;
  showNotRunning(server);
  return false;
}

struct Moved {
  std::string from, to;
};

// Puts back what was moved, newest first; the files that could not go back.
std::vector<std::string> moveBack(std::vector<Moved>& moved) {
  std::vector<std::string> stuck;
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (NewName back = sys().renameToNew(it->to, it->from); back.error) {
      logf("restore: could not put back %s: %v", it->to, back.error);
      stuck.push_back(it->to);
    }
  }
  moved.clear();
  return stuck;
}

}  // namespace

std::string replacedFolder(const LocalTime& t) {
  char name[40];
  std::snprintf(name, sizeof name, "replaced-%04d%02d%02d-%02d%02d%02d", t.year % 10000,
                t.month % 100, t.day % 100, t.hour % 100, t.minute % 100, t.second % 100);
  return joinPath({dataDir, name});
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
  const std::string temporary = joinPath({dataDir, "app.db.restoring"});
  const std::string target = booksPath();
  std::vector<Moved> moved;
  bool installed = false;

  const auto undo = [&](std::string why) {
    r.cancelled = exiting();
    if (!r.cancelled) logf("restore of %s failed: %s", backup, why);
    r.why = std::move(why);
    if (installed) {
      // The copy of the backup, which stands where the books were, and only that.
      if (!stopForRestore()) logf("restore: the server on the backup did not stop");
      sys().removeFile(target);
    }
    sys().removeFile(temporary);
    const std::vector<std::string> stuck = moveBack(moved);
    r.outcome = stuck.empty() ? RestoreOutcome::nothingChanged : RestoreOutcome::booksNotBack;
    if (r.cancelled) {
      // No server starts once the launcher is ending.
      logf("restore of %s cancelled: %s is stopping; %s", backup, appName,
           stuck.empty() ? "undone" : "some of the books' files could not be put back");
      return r;
    }
    r.serverUp = startAfterRestore();
    return r;
  };
  // Checked between the steps: once the launcher is ending, what was done is undone.
  const std::string stoppingWhy = std::string(appName) + " is stopping";

  if (!stopForRestore()) return undo("the server did not stop");
  if (exiting()) return undo(stoppingWhy);
  if (!sys().makeDirs(r.replaced) || sys().isReparsePoint(r.replaced).value_or(true)) {
    return undo("the folder " + r.replaced + " could not be made");
  }
  for (const char* name : kBooksFiles) {
    const std::string from = joinPath({dataDir, name});
    if (!sys().statFile(from).ok) continue;
    const std::string to = joinPath({r.replaced, name});
    if (NewName m = sys().renameToNew(from, to); m.error) {
      return undo(name + std::string(" could not be moved (it may be open in another program)"));
    }
    moved.push_back({from, to});
  }
  if (exiting()) return undo(stoppingWhy);
  // Left by a restore that was cut off: only ever a copy of a backup.
  sys().removeFile(temporary);
  const CopyResult copy = sys().copyFile(backup, temporary);
  if (copy.error) return undo("the backup could not be copied (" + *copy.error + ")");
  if (exiting()) return undo(stoppingWhy);
  const DatabaseCheck check = sys().checkDatabase(temporary, false);
  if (check.state != DatabaseState::good && check.state != DatabaseState::notSqlite) {
    return undo("the copy of the backup did not pass the check (" + check.detail + ")");
  }
  if (exiting()) return undo(stoppingWhy);
  if (NewName placed = sys().renameToNew(temporary, target); placed.error) {
    return undo("the copy of the backup could not be renamed to app.db");
  }
  installed = true;
  if (!startAfterRestore()) return undo("the server did not start on the backup");
  logf("books restored from %s; the books before are in %s", backup, r.replaced);
  r.outcome = RestoreOutcome::restored;
  r.serverUp = true;
  return r;
}

}  // namespace velmo
