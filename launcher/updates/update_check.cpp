#include "updates/update_check.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/shared_timer.h"
#include "books/backup_rules.h"
#include "books/balloons.h"
#include "constants.h"
#include "platform/platform.h"
#include "updates/update_download.h"
#include "updates/update_folder.h"
#include "updates/update_install.h"
#include "updates/update_manifest.h"
#include "updates/update_record.h"
#include "updates/update_settings.h"

namespace velmo {

namespace {

// A check that has run this long when the user asks again is told to be still under way.
constexpr std::int64_t kSlowCheckMs = 5'000;

// The check under way, one at a time: a click meanwhile is answered when it ends.
struct Running {
  bool on = false;
  bool asked = false;       // the user asked for a check while it ran
  std::int64_t since = 0;   // steadyMs at its start
  std::int64_t until = 0;   // the end of its fetch (or of the download)
  std::string downloading;  // the version whose setup is coming, once it is
};
std::mutex checkMu;  // guards `running`; never held while anything else is taken
Running running;

// What a check found: told at its end to a user who asked.
struct Outcome {
  bool skipped = false;  // an automatic check that was not due
  std::string title, text;
  std::optional<ReadyUpdate> offered;  // a verified setup, ready to install
};

std::string userAgent() {
  return std::string(appName) + "/" + version;
}

std::int64_t today() {
  const LocalTime t = sys().localTime();
  return dayNumber(t.year, t.month, t.day);
}

// The time left of the check's fetch or download, for the next request.
std::int64_t timeLeft() {
  std::lock_guard lock(checkMu);
  return std::max<std::int64_t>(0, running.until - sys().steadyMs());
}

// "a minute", "5 minutes": a time still to come, rounded up.
std::string within(std::int64_t ms) {
  const std::int64_t minutes = (ms + 59'999) / 60'000;
  return minutes <= 1 ? std::string("a minute") : std::to_string(minutes) + " minutes";
}

// Takes the check's place, or, for a click while a check runs, asks that
// check to answer when it ends. True when the caller makes the check.
bool claimCheck(bool automatic) {
  Platform& p = sys();
  std::unique_lock lock(checkMu);
  const std::int64_t now = p.steadyMs();
  if (!running.on) {
    running = {true, false, now, now + updateCheckLimitMs, ""};
    return true;
  }
  if (automatic) return false;
  running.asked = true;
  const std::int64_t ran = now - running.since,
                     left = std::max<std::int64_t>(0, running.until - now);
  const std::string coming = running.downloading;
  lock.unlock();
  logf("update check: asked for while a check runs (for %d s); answered when it ends", ran / 1000);
  if (ran < kSlowCheckMs) return false;
  if (!coming.empty()) {
    p.trayNotify("Downloading " + std::string(appName) + " " + coming,
                 std::string(appName) + " tells you when the update is ready to install, within " +
                     within(left) + ".",
                 false);
  } else {
    p.trayNotify("Still checking for updates",
                 "The update server has not answered yet. " + std::string(appName) +
                     " tells you the answer within " + within(left) + ".",
                 false);
  }
  return false;
}

// Ends the check: true when the user asked for an answer meanwhile. With
// `unlessAsked`, a check that was asked for stays claimed for another round.
bool releaseCheck(bool unlessAsked) {
  std::lock_guard lock(checkMu);
  const bool asked = running.asked;
  if (unlessAsked && asked) {
    running.asked = false;
    running.since = sys().steadyMs();
    running.until = running.since + updateCheckLimitMs;
    return true;
  }
  running = {};
  return asked;
}

Outcome runCheck(bool automatic) {
  Platform& p = sys();
  Outcome o;
  if (automatic) {
    std::lock_guard lock(updateMu);
    UpdateRecord r = loadUpdateRecord();
    if (!checkDue(r, today())) {
      o.skipped = true;
      return o;
    }
    r.checkedOnDay = today();
    saveUpdateRecord(r);
  }
  o.title = "Could not check for updates";
  const std::string unreachable = std::string(appName) +
                                  " could not reach its update server. Check the internet "
                                  "connection, and try again later.";
  const std::string refused = "The update feed's answer did not pass its checks.";
  const HttpResult m = p.httpGet(updateFeed, userAgent(), kMaxManifestBytes, timeLeft());
  if (m.error || m.tooLong) {
    const std::string why = m.error ? *m.error : "its answer is longer than any manifest";
    logf("update check: the feed %s did not answer with a manifest: %s", updateFeed, why);
    o.text = m.error ? unreachable : refused;
    return o;
  }
  const HttpResult s = p.httpGet(updateFeed + ".sig", userAgent(), kMaxSignatureBytes, timeLeft());
  if (s.error || s.tooLong) {
    const std::string why = s.error ? *s.error : "it is longer than any signature";
    logf("update check: refused the manifest: its signature did not come: %s", why);
    o.text = s.error ? unreachable : refused;
    return o;
  }
  const ManifestCheck c = checkManifest(m.body, s.body, updateKeys, version, p.systemTimeNow());
  if (c.verdict == Verdict::offer || c.verdict == Verdict::notNewer ||
      c.verdict == Verdict::expired) {
    // Signed by us and well formed: an older one than seen before is a replay.
    std::lock_guard lock(updateMu);
    UpdateRecord r = loadUpdateRecord();
    if (olderThanSeen(r, c.manifest.version)) {
      logf(
          "update check: refused the manifest: it offers %s, older than %s from an earlier "
          "manifest; an old manifest was sent again",
          c.manifest.version, r.newestSeen);
      o.text = refused;
      return o;
    }
    if (noteSeen(r, c.manifest.version)) saveUpdateRecord(r);
  }
  if (c.verdict == Verdict::notNewer) {
    logf("update check: %s is up to date (the feed offers %s)", version, c.manifest.version);
    o.title = std::string(appName) + " is up to date";
    o.text = std::string(appName) + " " + version + " is the latest version.";
    return o;
  }
  if (c.verdict != Verdict::offer) {
    logf("update check: refused the manifest: %s", c.why);
    o.text = refused;
    return o;
  }
  const std::string path = downloadSetup(c.manifest, userAgent(), updateDownloadLimitMs, [&c] {
    std::lock_guard lock(checkMu);
    running.downloading = c.manifest.version;
    running.until = sys().steadyMs() + updateDownloadLimitMs;
  });
  if (path.empty()) {
    o.text = "The update could not be downloaded, or failed its checks.";
    return o;
  }
  o.offered = ReadyUpdate{c.manifest, path};
  makeReady(*o.offered);
  return o;
}

// What the user asked for gets an answer; automatic checks stay quiet, but
// for a new version that may be offered on its own.
void tell(const Outcome& o, bool asked) {
  if (!o.offered) {
    if (asked && !o.title.empty()) sys().trayNotify(o.title, o.text, false);
    return;
  }
  const Manifest& m = o.offered->manifest;
  UpdateRecord record;
  {
    std::lock_guard lock(updateMu);
    record = loadUpdateRecord();
  }
  std::string why;
  if (asked || offerOnItsOwn(record, m.version, &why)) {
    Balloon b;
    b.title = std::string(appName) + " " + m.version + " is ready to install";
    b.text = m.note.empty() ? "Choose \"Install update " + m.version + "\" in the menu." : m.note;
    b.clicked = installUpdate;  // the click asks the install question
    queueBalloon(std::move(b));
    logf("update %s is ready to install (told in a balloon)", m.version);
  } else {
    logf("update %s is ready to install; not offered again on its own: %s", m.version, why);
  }
}

}  // namespace

void startUpdates(const UpdateItems& made) {
  takeUpdateItems(made);
  if (updateFeed.empty()) return;
  if (!allowedAddress(updateFeed)) {
    logf("updates: the feed %s is not https; no checks", updateFeed);
    return;
  }
  removePartialDownload();
  if (made.check < 0) {
    const std::string by = policyOffBy();
    if (!by.empty()) {
      logf(
          "updates: turned off by policy (%s\\%s is not 0): no checks and no menu items until "
          "the next start",
          by, kPolicyValue);
    }
    return;
  }
  notePolicyOn();
  {
    std::lock_guard lock(updateMu);
    Settled s = settleAttempt(loadUpdateRecord(), version);
    if (!s.logLine.empty()) {
      logf("%s", s.logLine);
      saveUpdateRecord(s.record);
    }
  }
  // On the timer the automatic backups share.
  if (!runEvery("updates", kFirstUpdateCheckMs, kUpdateCheckPeriodMs,
                [] { checkForUpdates(true); })) {
    logf("updates: no timer could be made; checks only from the menu");
  }
}

void checkForUpdates(bool automatic) {
  if (updateFeed.empty()) return;
  if (offByPolicy()) {
    if (!automatic) {
      logf("update check: not made: updates are turned off by policy");
      sys().trayNotify(
          "Updates are turned off",
          "A policy setting on this computer turns off updates of " + std::string(appName) + ".",
          false);
    }
    return;
  }
  if (!claimCheck(automatic)) return;
  Outcome o = runCheck(automatic);
  bool asked = !automatic;
  if (o.skipped) {
    // Not due; but a click that came meanwhile gets a check of its own.
    if (!releaseCheck(true)) return;
    o = runCheck(false);
    asked = true;
  }
  asked = releaseCheck(false) || asked;
  tell(o, asked);
}

}  // namespace velmo
