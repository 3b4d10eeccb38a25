/*
 * Offers the previous version when a start fails, and clears its kept files once a server has
 * answered. wayBackMu keeps the two apart: it is held through the whole removal and through the
 * whole question, so a set is not removed while the user is being asked about it. After a
 * successful goBack the launcher only asks to quit; startWentBackLauncher, called at the very end,
 * starts the previous one. lookedAtKept limits the clearing to once per process.
 */
#include "updates/way_back.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/command_line.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/reparse_tags.h"
#include "constants.h"
#include "platform/platform.h"
#include "server/current_server.h"
#include "server/failure_boxes.h"
#include "server/quitting.h"
#include "state.h"
#include "updates/go_back.h"
#include "updates/kept_set.h"
#include "updates/update_folder.h"
#include "updates/update_settings.h"

namespace velmo {

namespace {

// The launcher that went back still holds its own file for a moment after
// it has started the previous one.
constexpr int kRemoveTries = 20;
// Twenty tries have nineteen pauses between them, so the removal gives up after about 9.5 seconds.
constexpr int kRemovePauseMs = 500;

std::atomic<bool> lookedAtKept{false};

void removeKeptFolder() {
  std::lock_guard lock(wayBackMu);
  // After going back, the kept folder is left to the launcher that starts next.
  if (wentBack) return;
  Platform& p = sys();
  const std::string folder = keptFolder();
  // Never through a link to somewhere else.
  if (isLink(folder).value_or(true)) {
    logf("left %s: it is a link, or cannot be looked at", folder);
    return;
  }
  // The version is wanted only for the log line at the end; a record that cannot be read or parsed
  // is removed all the same.
  std::string kept;
  if (p.statFile(keptRecord()).ok) {
    std::string why;
    if (auto text = p.readFileTail(keptRecord(), kKeptRecordLimit)) {
      if (auto set = parseKeptRecord(*text, why)) kept = set->version;
    }
    // The record first: a set that is half removed is never offered.
    if (!p.removeFile(keptRecord())) {
      logf("could not remove %s: the kept files stay", keptRecord());
      return;
    }
  }
  // Only files with known names are collected, so anything else in these folders stays and is
  // reported below.
  std::vector<std::string> left;
  for (const std::string& base : {folder, asideFolder()}) {
    std::vector<std::string> names = programFiles();
    names.push_back("kept.txt");
    for (const auto& name : names) {
      const std::string path = joinPath({base, name});
      const FileStatus s = p.statFile(path);
      if (s.ok && !s.directory) left.push_back(path);
    }
  }
  for (int attempt = 1;; ++attempt) {
    // A file that is already gone counts as removed, whoever removed it.
    left.erase(
        std::remove_if(left.begin(), left.end(),
                       [&](const std::string& f) { return p.removeFile(f) || !p.statFile(f).ok; }),
        left.end());
    if (left.empty() || attempt >= kRemoveTries) break;
    p.sleepMs(kRemovePauseMs);
  }
  // Inner folders come before the ones that hold them, as a folder has to be empty to go.
  for (const std::string& dir : {joinPath({asideFolder(), "runtime"}), asideFolder(),
                                 joinPath({folder, "runtime"}), folder}) {
    p.removeFolder(dir);
  }
  if (p.statFile(folder).ok) {
    logf("could not remove all of %s: %s", folder,
         left.empty() ? std::string("it holds other files") : left.front() + " stays");
  } else if (!kept.empty()) {
    logf("removed the kept program files of %s from %s: this version answered", kept, folder);
  } else {
    logf("removed what was left in %s", folder);
  }
}

// The setups of this version and of older ones.
void removeSetups() {
  if (updateFeed.empty()) return;
  const std::string folder = updateFolder();
  if (folder.empty() || !sys().statFile(folder).ok) return;
  sys().startTask([] { removeSetupsUpTo(version); });
}

}  // namespace

bool offerWayBack(const std::string& opening) {
  // Another task that asks, or a launcher that went back already, says the rest.
  std::unique_lock lock(wayBackMu, std::try_to_lock);
  if (!lock.owns_lock() || wentBack) return false;
  {
    // serverMu is taken inside wayBackMu and released before the question, so server work is not
    // blocked while the user decides.
    std::lock_guard server(serverMu);
    if (restoring) return false;  // the books are being restored: that is why nothing started
  }
  std::string why;
  const auto kept = readKeptSet(why);
  if (!kept) {
    if (!why.empty()) logf("no way back to the version before: %s", why);
    return false;
  }
  const std::string previous = std::string(appName) + " " + kept->version;
  if (!sys().askYesNo(opening + "\n\nThis is its first start since an update. Go back to " +
                          previous +
                          ", the version that ran before it? Your books stay as they are.\n\nIf "
                          "it does not start either, " +
                          problemReportStep(),
                      appName, iconError | 0x50000)) {
    logf("going back to %s: not chosen", kept->version);
    // True even on No: the question has already told of the failure, and a second box would repeat
    // it.
    return true;
  }
  if (Error e = goBack(*kept)) {
    // While the launcher is exiting, a message about the failed way back would only hold it up.
    if (exiting()) return true;
    msg(std::string(appName) + " could not go back to " + kept->version + ": " + *e, iconError);
    return true;
  }
  quitLauncher();
  return true;
}

void serverAnswered() {
  // The exchange lets exactly one caller through, even when two answers arrive at once. The setups
  // are handled before the kept folder is looked at, since they can be there without one.
  if (lookedAtKept.exchange(true)) return;
  removeSetups();
  if (!sys().statFile(keptFolder()).ok) return;
  sys().startTask(removeKeptFolder);
}

void startWentBackLauncher(bool background) {
  // The version is copied under the lock, so that neither the process start nor a message box runs
  // while holding it.
  std::string to;
  {
    std::lock_guard lock(wayBackMu);
    if (!wentBack) return;
    to = wentBackTo;
  }
  ProcessSpec request;
  // The path is this launcher's own, where the swap has put the previous version's file.
  request.program = sys().exePath();
  request.commandLine =
      buildCommandLine(request.program, background ? std::vector<std::string>{"--background"}
                                                   : std::vector<std::string>{});
  request.workDir = appDir;
  logf("starting the launcher of %s", to);
  const Started started = sys().startProcess(request);
  if (started.error) {
    logf("could not start %s: %v", request.program, started.error);
    msg(std::string(appName) + " " + to + " is back in " + appDir +
            ", but it could not be started (" + *started.error + "). Start it from the Start menu.",
        iconError);
    return;
  }
  // Closing the handle does not end the new process; it only gives up this launcher's hold on it.
  sys().closeHandle(started.process);
}

void forgetWayBack() {
  std::lock_guard lock(wayBackMu);
  lookedAtKept = false;
  wentBack = false;
  wentBackTo.clear();
}

}  // namespace velmo
