/*
 * Turns reports about the server and the backups into one tooltip and one icon image. A report
 * that changes something stores its fact under lookMu, and showNow then works out the look from
 * all three facts together, so a backup report leaves the server's state as it was. Reports tied
 * to a server decide under serverMu first and take lookMu inside it. The image callback is written
 * without a lock, so it must be set before tasks begin to report.
 */
#include "server/tooltip.h"

#include <mutex>

#include "constants.h"

namespace velmo {

namespace {

// Taken after serverMu, never before it: what the icon shows now.
std::mutex lookMu;
ServerState shownState = ServerState::starting;
bool backupTrouble = false;
bool secondStale = false;
int lookShown = -1;                    // the IconLook handed to the tray last, if any
void (*showLook)(IconLook) = nullptr;  // set once at start-up

void showNow() {
  TrayLook look;
  {
    std::lock_guard lock(lookMu);
    look = trayLook(shownState, backupTrouble, secondStale);
    // The tray keeps the order of the calls: hand both under the lock, the
    // image only when it changes.
    if (showLook && lookShown != int(look.icon)) {
      // From a failed backup while running to not running, the look stays trouble: the tooltip
      // changes, but the image is not sent again.
      lookShown = int(look.icon);
      showLook(look.icon);
    }
    sys().traySetTooltip(look.tooltip);
  }
}

// lookMu is let go before showNow, which locks it again: one thread must not lock a std::mutex
// twice.
void show(ServerState state) {
  {
    std::lock_guard lock(lookMu);
    shownState = state;
  }
  showNow();
}

}  // namespace

TrayLook trayLook(ServerState server, bool backupFailing, bool secondStaleNow) {
  const std::string name(appName);
  switch (server) {
    case ServerState::starting:
      return {IconLook::starting, name + " - starting..."};
    case ServerState::running:
      // A failed backup wins over a stale second place: with both true, the text names only the
      // failure. Neither shows while the server is starting or down.
      if (backupFailing) {
        return {IconLook::trouble,
                name + " - running at " + url() + " - the last automatic backup failed"};
      }
      if (secondStaleNow) {
        return {IconLook::trouble, name + " - running at " + url() +
                                       " - no new copy in the second backup place for a week"};
      }
      return {IconLook::running, name + " - running at " + url()};
    case ServerState::notRunning:
      break;
  }
  return {IconLook::trouble, name + " - not running"};
}

void showStarting(const std::shared_ptr<ServerProcess>& server) {
  std::lock_guard lock(serverMu);
  if (server && (server->ended || server->answered)) return;
  show(ServerState::starting);
}

bool showRunning(const std::shared_ptr<ServerProcess>& server) {
  std::lock_guard lock(serverMu);
  if (server) {
    if (server->ended) return false;
    if (server->answered) return true;  // shown already
    server->answered = true;
  }
  show(ServerState::running);
  return true;
}

void showNotRunning(const std::shared_ptr<ServerProcess>& server) {
  std::lock_guard lock(serverMu);
  if (serverCmd && serverCmd != server) return;
  show(ServerState::notRunning);
}

void showStopped() {
  show(ServerState::notRunning);
}

void showBackupFailing(bool failing) {
  {
    std::lock_guard lock(lookMu);
    if (backupTrouble == failing) return;
    backupTrouble = failing;
  }
  showNow();
}

void showSecondPlaceStale(bool stale) {
  {
    std::lock_guard lock(lookMu);
    if (secondStale == stale) return;
    secondStale = stale;
  }
  showNow();
}

void whenLookChanges(void (*show)(IconLook look)) {
  showLook = show;
}

void forgetLook() {
  std::lock_guard lock(lookMu);
  shownState = ServerState::starting;
  backupTrouble = false;
  secondStale = false;
  // No look has this value, so the next report hands its image over even if it is the same as
  // before.
  lookShown = -1;
}

}  // namespace velmo
