#include "restore.h"

#include <cstdio>
#include <vector>

#include "backup.h"
#include "constants.h"
#include "log.h"
#include "paths.h"
#include "readiness.h"
#include "reparse_tags.h"
#include "server.h"
#include "state.h"

namespace velmo {

std::mutex restoreMu;

namespace {

constexpr int kStopWaitMs = 10'000;
constexpr int kStartWaitMs = 90'000;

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
    sys().waitProcess(old->process);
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
  if (Error e = startServer()) {
    logf("restore: the server could not start: %v", e);
    showNotRunning(nullptr);
    return false;
  }
  const std::shared_ptr<ServerProcess> server = currentServer();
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

RestoreResult restoreBooks(const std::string& backup, const LocalTime& stamp) {
  std::lock_guard restore(restoreMu);
  std::unique_lock books(booksMu);
  RestoreResult r;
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
    logf("restore of %s failed: %s", backup, why);
    r.why = std::move(why);
    if (installed) {
      // The copy of the backup, which stands where the books were, and only that.
      if (!stopForRestore()) logf("restore: the server on the backup did not stop");
      sys().removeFile(target);
    }
    sys().removeFile(temporary);
    const std::vector<std::string> stuck = moveBack(moved);
    r.outcome = stuck.empty() ? RestoreOutcome::nothingChanged : RestoreOutcome::booksNotBack;
    r.serverUp = startAfterRestore();
    return r;
  };

  if (!stopForRestore()) return undo("the server did not stop");
  if (!sys().makeDirs(r.replaced) || isLink(r.replaced).value_or(true)) {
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
  // Left by a restore that was cut off: only ever a copy of a backup.
  sys().removeFile(temporary);
  const CopyResult copy = sys().copyFile(backup, temporary);
  if (copy.error) return undo("the backup could not be copied (" + *copy.error + ")");
  const DatabaseCheck check = sys().checkDatabase(temporary, false);
  if (check.state != DatabaseState::good && check.state != DatabaseState::notSqlite) {
    return undo("the copy of the backup did not pass the check (" + check.detail + ")");
  }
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
