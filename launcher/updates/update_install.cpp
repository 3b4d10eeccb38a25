#include "updates/update_install.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "base/command_line.h"
#include "base/log.h"
#include "books/backup.h"
#include "books/second_keeper.h"
#include "constants.h"
#include "platform/platform.h"
#include "server/restarts.h"
#include "updates/update_download.h"
#include "updates/update_folder.h"
#include "updates/update_menu.h"
#include "updates/update_record.h"

namespace velmo {

namespace {

constexpr unsigned kForegroundTopmost = 0x50000;  // MB_SETFOREGROUND | MB_TOPMOST, as every box

std::atomic<bool> installing{false};

void refuseByPolicy(const std::string& who) {
  logf("%snot installed: updates are turned off by policy", who);
  msg("The update was not installed: a policy setting on this computer turns off updates of " +
          std::string(appName) + ". " + appName + " " + version + " goes on as before.",
      iconInformation);
}

}  // namespace

void installUpdate() {
  const std::optional<ReadyUpdate> chosen = readyUpdate();
  if (!chosen) return;
  if (installing.exchange(true)) return;
  struct Done {
    ~Done() { installing = false; }
  } done;
  Platform& p = sys();
  const Manifest& m = chosen->manifest;
  const std::string who = "update " + m.version + ": ";
  if (offByPolicy()) {
    refuseByPolicy(who);
    return;
  }
  std::string text = "Install " + std::string(appName) + " " + m.version + " now?\n\n";
  if (!m.note.empty()) text += m.note + "\n\n";
  text += std::string(appName) +
          " closes for a moment while the update installs and then opens again. Your books "
          "are backed up first.";
  if (!p.askYesNo(text, appName, iconInformation | kForegroundTopmost)) {
    logf("%snot installed now: the user said no", who);
    return;
  }
  const BackupResult b = makeBackup(backupFolder(), false);
  if (b.problem == BackupProblem::none) {
    logf("%sthe books were backed up to %s", who, b.path);
    // The install stops this launcher: the copy to the second place goes first.
    queueSecondCopy(b.path, false);
    if (!waitSecondCopies(kSecondCopyBeforeInstallMs)) {
      logf("%sthe copy to the second place had not ended after %d s; installing", who,
           int(kSecondCopyBeforeInstallMs / 1000));
    }
  } else if (b.problem == BackupProblem::noBooks) {
    logf("%sno books to back up", who);
  } else if (b.problem == BackupProblem::cancelled) {
    logf("%snot installed: %s is stopping", who, appName);
    return;
  } else {
    logf("%snot installed: the books could not be backed up: %s", who, problemLine(b));
    msg("The update was not installed: your books could not be backed up first.\n\n" +
            problemLine(b) + "\n\n" + appName + " " + version + " goes on as before.",
        iconError);
    return;
  }
  // Held from its last check until the setup has ended: what is checked is
  // what starts, and what an NSIS setup reads of itself again by name.
  const Handle held = p.holdFile(chosen->path);
  std::string problem = held == 0 ? "it could not be opened" : setupProblem(chosen->path, m);
  if (!problem.empty()) {
    p.closeHandle(held);
    const bool gone = p.removeFile(chosen->path);
    forgetReady(chosen->path);
    logf("%snot installed: the setup failed its check before the start: %s; %s", who, problem,
         gone ? "it was deleted" : "it could not be deleted");
    msg("The update was not installed: the downloaded setup did not pass its check and was "
        "deleted. " +
            std::string(appName) + " " + version + " goes on as before.",
        iconError);
    return;
  }
  // The question may have stayed open for long: the policy is read again.
  if (offByPolicy()) {
    p.closeHandle(held);
    refuseByPolicy(who);
    return;
  }
  {
    std::lock_guard lock(updateMu);
    UpdateRecord r = loadUpdateRecord();
    r.attempted = m.version;
    saveUpdateRecord(r);
  }
  ProcessSpec request;
  request.program = chosen->path;
  request.commandLine = buildCommandLine(chosen->path, {"/S", kOpenAfterInstall});
  request.workDir = updateFolder();
  // While the setup runs, a server that ends is not started again: the setup
  // stops this launcher and starts the new one.
  updating = true;
  const Started started = p.startProcess(request);
  if (started.error) {
    updating = false;
    p.closeHandle(held);
    std::lock_guard lock(updateMu);
    saveUpdateRecord(setupFailed(loadUpdateRecord(), m.version, 0));
    logf("%snot installed: the setup could not be started: %v", who, started.error);
    msg("The update could not be started: " + *started.error, iconError);
    return;
  }
  logf("%sthe setup was started (pid %d)", who, started.pid);
  // A good setup stops this launcher before it ends: an exit code that comes
  // while this one still runs is the setup's failure.
  const ExitResult end = p.waitProcess(started.process);
  updating = false;
  p.closeHandle(started.process);
  p.closeHandle(held);
  if (end.waitError) {
    logf("%sthe setup's end could not be awaited: %v", who, end.waitError);
    return;
  }
  if (end.code == 0) {
    logf("%sthe setup ended without stopping this launcher", who);
    return;
  }
  {
    std::lock_guard lock(updateMu);
    saveUpdateRecord(setupFailed(loadUpdateRecord(), m.version, end.code));
  }
  logf(
      "update %s did not install: its setup ended with exit code %d; not offered again on its "
      "own",
      m.version, end.code);
  msg(std::string(appName) + " " + m.version + " could not be installed: its setup ended with " +
          "exit code " + std::to_string(end.code) + ". " + appName + " " + version +
          " goes on as before, and your books are as they were.",
      iconWarning);
}

}  // namespace velmo
