/*
 * Looks for a newer version, downloads and checks its setup, and installs it when the user agrees.
 * A check, from the timer or the menu, fetches the manifest and its signature, has both verified,
 * downloads the setup and stores it in `ready`, which brings up the install item. Installing takes
 * a copy of `ready`, asks, backs up the books, checks the setup once more and starts it. updateMu
 * guards the menu ids, `ready` and the record file, and is let go before downloads, questions and
 * waits. startUpdates must have the menu items before a check can offer anything.
 */
#include "updates.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "backup.h"
#include "backup_rules.h"
#include "command_line.h"
#include "constants.h"
#include "log.h"
#include "paths.h"
#include "platform/platform.h"
#include "reparse_tags.h"
#include "update_config.h"
#include "update_record.h"

namespace velmo {

// An empty feed turns everything here off: no menu items, no timer, and checkForUpdates returns at
// once.
std::string updateFeed = VELMO_UPDATE_FEED;
std::vector<std::string> updateKeys = {VELMO_UPDATE_KEYS};

namespace {

// The manifest stays with the file it vouches for, since installUpdate checks the file against it
// again.
struct Ready {
  Manifest manifest;
  std::string path;
};

std::mutex updateMu;  // guards the values below and the record file
UpdateItems items;
std::optional<Ready> ready;
// Each flag admits one caller: exchange(true) gives false to the first and true to those who come
// while it works, and they return.
std::atomic<bool> checking{false}, installing{false};

std::string userAgent() {
  return std::string(appName) + "/" + version;
}

// Empty when the update folder is not known; loadRecord then gives an empty record and saveRecord
// does nothing, so updates work without a memory.
std::string recordFile() {
  const std::string folder = updateFolder();
  return folder.empty() ? "" : joinPath({folder, "updates.txt"});
}

// Callers hold updateMu from the load to the save, or two tasks could overwrite each other's
// change. The mutex is not recursive, so neither function may lock it itself.
UpdateRecord loadRecord() {
  const std::string file = recordFile();
  if (file.empty()) return {};
  return parseUpdateRecord(sys().readFileTail(file, 4096).value_or(""));
}

void saveRecord(const UpdateRecord& r) {
  const std::string file = recordFile();
  if (file.empty()) return;
  sys().makeDirs(updateFolder());
  // Losing it costs at most a check more, or a balloon more.
  sys().removeFile(file);
  // The old file was removed just above, so appending writes the whole record anew.
  if (!sys().appendFile(file, updateRecordText(r))) {
    logf("updates: %s could not be written", file);
  }
}

std::int64_t today() {
  const LocalTime t = sys().localTime();
  return dayNumber(t.year, t.month, t.day);
}

// What the user asked for gets an answer; automatic checks stay quiet.
void tell(bool automatic, const std::string& title, const std::string& text) {
  if (!automatic) sys().trayNotify(title, text, false);
}

std::string setupName(const Manifest& m) {
  return std::string(appName) + " Setup " + m.version + ".exe";
}

// The verified setup in the update folder, or "" (the reason logged).
std::string download(const Manifest& m) {
  Platform& p = sys();
  const std::string folder = updateFolder();
  const std::string who = "update " + m.version + ": ";
  if (folder.empty()) {
    logf("%sthe user's local application data folder is not known; nothing downloaded", who);
    return "";
  }
  p.makeDirs(folder);
  // Never written through a link to somewhere else.
  if (isLink(folder).value_or(true) || !p.statFile(folder).directory) {
    logf("%s%s is not a folder of its own; nothing downloaded", who, folder);
    return "";
  }
  const std::string final = joinPath({folder, setupName(m)});
  const std::string partial = joinPath({folder, "download.partial"});
  // A leftover from an interrupted download goes first, so the new bytes start in an empty file.
  p.removeFile(partial);
  // A setup from an earlier check is used again if it still passes, which saves the download; one
  // that fails is deleted and fetched anew.
  if (p.statFile(final).ok) {
    if (setupProblem(final, m).empty()) return final;
    p.removeFile(final);
  }
  // The manifest's size is also the limit of the download. With a size of 1000, a longer answer
  // sets tooLong, and 990 bytes give "990 bytes came, the manifest says 1000"; only an exact match
  // goes on to the digest and signature checks.
  const HttpResult r = p.httpDownload(m.url, userAgent(), partial, m.size);
  std::string problem;
  if (r.error) {
    problem = "the download failed: " + *r.error;
  } else if (r.tooLong) {
    problem = "more bytes came than the manifest's " + std::to_string(m.size);
  } else if (r.bytes != m.size) {
    problem = std::to_string(r.bytes) + " bytes came, the manifest says " + std::to_string(m.size);
  } else {
    problem = setupProblem(partial, m);
  }
  if (problem.empty()) {
    // The final name is given only after every check, so a half-finished download never bears it.
    // A failed rename counts as a problem as well, and the partial file is then deleted below.
    if (Error e = p.renameToNew(partial, final).error) problem = *e;
  }
  if (!problem.empty()) {
    const bool gone = !p.statFile(partial).ok || p.removeFile(partial);
    logf("%srefused the download: %s; %s", who, problem,
         gone ? "it was deleted" : "it could not be deleted");
    return "";
  }
  return final;
}

// Shows the install item in either case; only the balloon depends on who asked. An automatic check
// first asks offerOnItsOwn, which can hold the balloon back, with the reason in `why` for the log.
void offer(const Ready& r, bool automatic) {
  const std::string& v = r.manifest.version;
  UpdateRecord record;
  {
    std::lock_guard lock(updateMu);
    ready = r;
    record = loadRecord();
    sys().traySetItemTitle(items.install, "Install update " + v);
    sys().traySetItemVisible(items.install, true);
  }
  std::string why;
  if (!automatic || offerOnItsOwn(record, v, &why)) {
    sys().trayNotify(std::string(appName) + " " + v + " is ready to install",
                     r.manifest.note.empty() ? "Choose \"Install update " + v + "\" in the menu."
                                             : r.manifest.note,
                     false);
    logf("update %s is ready to install (told in a balloon)", v);
  } else {
    logf("update %s is ready to install; not offered again on its own: %s", v, why);
  }
}

// Clears the offer only while it still names this path: a check may have put another setup in
// `ready` since installUpdate took its copy, and that one must stay on offer.
void forget(const std::string& path) {
  std::lock_guard lock(updateMu);
  if (ready && ready->path == path) {
    ready.reset();
    sys().traySetItemVisible(items.install, false);
  }
}

// A value other than 0 in either place turns updates off; a missing one counts as 0.
bool policyOff() {
  for (bool machine : {true, false}) {
    if (sys().registryDword(machine, kPolicyKey, kPolicyValue).value_or(0) != 0) return true;
  }
  return false;
}

// A signalled value other than 0 means that the wait failed. The wait is then not set up again, so
// automatic checks end until the next start, while the menu's check still works.
void onTimer(Handle timer, int signalled) {
  if (signalled != 0) {
    logf("updates: the timer's wait failed");
    return;
  }
  // Waits for the next tick before checking, since each wait serves one signal and the check may
  // return early at many points.
  sys().whenSignalled({timer}, [timer](int s) { onTimer(timer, s); });
  checkForUpdates(true);
}

}  // namespace

bool updatesOn() {
  return !updateFeed.empty() && allowedAddress(updateFeed) && !policyOff();
}

// Only names the folder; download and saveRecord create it when they need it. A path that is not
// absolute is refused, as it would depend on the current directory.
std::string updateFolder() {
  const auto local = sys().localAppDataFolder();
  if (!local || !isAbsolutePath(*local)) return "";
  return joinPath({*local, appName, "Updates"});
}

UpdateItems addUpdateItems() {
  UpdateItems made;
  if (!updatesOn()) return made;
  Platform& p = sys();
  made.check = p.trayAddItem("Check for updates", "Look for a newer version now");
  made.install = p.trayAddItem("Install update", "Back up the books and install the new version");
  // Hidden until offer has a verified setup to install.
  p.traySetItemVisible(made.install, false);
  return made;
}

void startUpdates(const UpdateItems& made) {
  {
    std::lock_guard lock(updateMu);
    items = made;
  }
  if (!updateFeed.empty() && !allowedAddress(updateFeed)) {
    logf("updates: the feed %s is not https; no checks", updateFeed);
    return;
  }
  // A negative id means that addUpdateItems added nothing because updates are off, so no timer is
  // made either.
  if (made.check < 0) return;
  {
    std::lock_guard lock(updateMu);
    // installUpdate notes the version it attempts before the setup replaces this launcher; here
    // the next start compares that note with the version now running. The record is written back
    // only when there was something to log.
    Settled s = settleAttempt(loadRecord(), version);
    if (!s.logLine.empty()) {
      logf("%s", s.logLine);
      saveRecord(s.record);
    }
  }
  const Handle timer = sys().createTimer(kFirstUpdateCheckMs, kUpdateCheckPeriodMs);
  if (timer == 0) {
    logf("updates: no timer could be made; checks only from the menu");
    return;
  }
  sys().whenSignalled({timer}, [timer](int s) { onTimer(timer, s); });
}

void checkForUpdates(bool automatic) {
  if (updateFeed.empty()) return;
  // Asked at each check and not just at start-up, so a policy set while the launcher runs takes
  // effect at the next check.
  if (policyOff()) {
    if (!automatic) logf("update check: updates are turned off by policy");
    return;
  }
  if (checking.exchange(true)) return;  // one check at a time
  // Clears the flag on every return below. It is declared after the exchange, so a caller turned
  // away there cannot clear the flag of the check under way.
  struct Done {
    ~Done() { checking = false; }
  } done;
  Platform& p = sys();
  if (automatic) {
    std::lock_guard lock(updateMu);
    UpdateRecord r = loadRecord();
    if (!checkDue(r, today())) return;
    // Noted before the request goes out, so an automatic check that fails still counts as the one
    // made that day. A check from the menu neither reads nor sets the day.
    r.checkedOnDay = today();
    saveRecord(r);
  }
  const char* failedTitle = "Could not check for updates";
  const HttpResult m = p.httpGet(updateFeed, userAgent(), kMaxManifestBytes);
  if (m.error || m.tooLong) {
    const std::string why = m.error ? *m.error : "its answer is longer than any manifest";
    logf("update check: the feed %s did not answer with a manifest: %s", updateFeed, why);
    tell(automatic, failedTitle, "The update feed did not answer. Try again later.");
    return;
  }
  const HttpResult s = p.httpGet(updateFeed + ".sig", userAgent(), kMaxSignatureBytes);
  if (s.error || s.tooLong) {
    const std::string why = s.error ? *s.error : "it is longer than any signature";
    logf("update check: refused the manifest: its signature did not come: %s", why);
    tell(automatic, failedTitle, "The update feed did not answer. Try again later.");
    return;
  }
  const ManifestCheck c = checkManifest(m.body, s.body, updateKeys, version, p.systemTimeNow());
  // Being up to date is a good answer and is told as such; any other verdict but an offer refuses
  // the manifest, and nothing is downloaded.
  if (c.verdict == Verdict::notNewer) {
    logf("update check: %s is up to date (the feed offers %s)", version, c.manifest.version);
    tell(automatic, std::string(appName) + " is up to date",
         std::string(appName) + " " + version + " is the latest version.");
    return;
  }
  if (c.verdict != Verdict::offer) {
    logf("update check: refused the manifest: %s", c.why);
    tell(automatic, failedTitle, "The update feed's answer did not pass its checks.");
    return;
  }
  const std::string path = download(c.manifest);
  if (path.empty()) {
    tell(automatic, failedTitle, "The update could not be downloaded, or failed its checks.");
    return;
  }
  offer({c.manifest, path}, automatic);
}

// Gives "" for a setup that may be used, else the reason, worded to follow a colon in the log. The
// cheap tests come first: a file of 900 bytes against a manifest's 1000 is refused before any
// digest is computed. It runs on a setup found from before, on a fresh download, and again just
// before the start, as the file may have changed in between.
std::string setupProblem(const std::string& path, const Manifest& m) {
  Platform& p = sys();
  const FileStatus st = p.statFile(path);
  if (!st.ok || st.directory) return "it is not there";
  if (st.size != m.size) {
    return "its size is " + std::to_string(st.size) + ", the manifest says " +
           std::to_string(m.size);
  }
  const auto digest = p.sha256File(path);
  if (!digest) return "its SHA-256 could not be computed";
  if (*digest != m.sha256) return "its SHA-256 is not the manifest's";
  const CodeSignature own = p.codeSignature(p.exePath());
  if (own.state == SignatureState::none) return "";  // an unsigned launcher: the manifest's word
  // Without a known publisher of its own the launcher has nothing to compare the setup with, so it
  // refuses instead of passing for unsigned.
  if (own.state == SignatureState::unknown || own.publisher.empty()) {
    return "the launcher's own signature could not be read (" + own.detail + ")";
  }
  const CodeSignature setup = p.codeSignature(path);
  if (setup.state == SignatureState::none) return "it is not signed, and this launcher is";
  if (setup.state != SignatureState::valid) {
    return "its signature is not valid (" + setup.detail + ")";
  }
  // A valid signature is not enough: it must come from the publisher who signed the running
  // launcher.
  if (setup.publisher != own.publisher) {
    return "it is signed by " + setup.subject + ", not by this launcher's publisher";
  }
  return "";
}

void installUpdate() {
  std::optional<Ready> chosen;
  {
    std::lock_guard lock(updateMu);
    // A copy, so that a check which replaces `ready` while the question is open cannot change what
    // the user agreed to.
    chosen = ready;
  }
  if (!chosen) return;
  if (installing.exchange(true)) return;
  struct Done {
    ~Done() { installing = false; }
  } done;
  Platform& p = sys();
  const Manifest& m = chosen->manifest;
  const std::string who = "update " + m.version + ": ";
  std::string text = "Install " + std::string(appName) + " " + m.version + " now?\n\n";
  if (!m.note.empty()) text += m.note + "\n\n";
  text += std::string(appName) +
          " closes for a moment while the update installs and then opens again. Your books "
          "are backed up first.";
  if (!p.askYesNo(text, appName, iconInformation)) {
    logf("%snot installed now: the user said no", who);
    return;
  }
  const BackupResult b = makeBackup(backupFolder(), false);
  if (b.problem == BackupProblem::none) {
    // Having no books yet is no obstacle, as nothing could be lost; any other backup problem stops
    // the installation before the setup is touched.
    logf("%sthe books were backed up to %s", who, b.path);
  } else if (b.problem == BackupProblem::noBooks) {
    logf("%sno books to back up", who);
  } else {
    logf("%snot installed: the books could not be backed up: %s", who, problemLine(b));
    msg("The update was not installed: your books could not be backed up first.\n\n" +
            problemLine(b) + "\n\n" + appName + " " + version + " goes on as before.",
        iconError);
    return;
  }
  // Held from its last check until it runs: what is checked is what starts.
  const Handle held = p.holdFile(chosen->path);
  std::string problem = held == 0 ? "it could not be opened" : setupProblem(chosen->path, m);
  if (!problem.empty()) {
    p.closeHandle(held);
    const bool gone = p.removeFile(chosen->path);
    forget(chosen->path);
    logf("%snot installed: the setup failed its check before the start: %s; %s", who, problem,
         gone ? "it was deleted" : "it could not be deleted");
    msg("The update was not installed: the downloaded setup did not pass its check and was "
        "deleted. " +
            std::string(appName) + " " + version + " goes on as before.",
        iconError);
    return;
  }
  {
    std::lock_guard lock(updateMu);
    UpdateRecord r = loadRecord();
    // Saved before the start, because a setup that works stops this launcher and leaves it no
    // later chance to write.
    r.attempted = m.version;
    saveRecord(r);
  }
  ProcessSpec request;
  request.program = chosen->path;
  request.commandLine = buildCommandLine(chosen->path, {"/S", kOpenAfterInstall});
  request.workDir = updateFolder();
  const Started started = p.startProcess(request);
  p.closeHandle(held);
  if (started.error) {
    std::lock_guard lock(updateMu);
    // No exit code exists when the setup never ran, so 0 stands in its place.
    saveRecord(setupFailed(loadRecord(), m.version, 0));
    logf("%snot installed: the setup could not be started: %v", who, started.error);
    msg("The update could not be started: " + *started.error, iconError);
    return;
  }
  logf("%sthe setup was started (pid %d)", who, started.pid);
  // A good setup stops this launcher before it ends: an exit code that comes
  // while this one still runs is the setup's failure.
  const ExitResult end = p.waitProcess(started.process);
  p.closeHandle(started.process);
  if (end.waitError) {
    logf("%sthe setup's end could not be awaited: %v", who, end.waitError);
    return;
  }
  // The attempt stays in the record without being marked as failed, and settleAttempt deals with
  // it at the next start.
  if (end.code == 0) {
    logf("%sthe setup ended without stopping this launcher", who);
    return;
  }
  {
    std::lock_guard lock(updateMu);
    saveRecord(setupFailed(loadRecord(), m.version, end.code));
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
