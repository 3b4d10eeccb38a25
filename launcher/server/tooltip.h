#pragma once
// The tooltip and the icon's look: the one place that turns what the launcher
// knows of its server and its automatic backups into what the icon says and
// how it looks (starting, running, not running, in trouble). The server's
// waiter, the readiness wait, a restore and the tray report here, in the
// order the server's events happened: each report decides under serverMu,
// where the waiter marks the server's end.

#include <memory>
#include <string>

#include "server/current_server.h"

namespace velmo {

enum class ServerState { starting, running, notRunning };

// The three looks of the icon, each an image of its own.
enum class IconLook { running, starting, trouble };

struct TrayLook {
  IconLook icon;
  std::string tooltip;  // "Velmo Books - running at http://localhost:3001", and so on
};

// The state table: one set of words for each state. Trouble shows while the
// server is not running after a failed start, a refusal or an unexpected
// end, while the last automatic backup failed, and while the second place
// for the backups has had no new copy for a week.
TrayLook trayLook(ServerState server, bool backupFailing, bool secondStale = false);

// "starting...", unless the server has answered or ended already.
void showStarting(const std::shared_ptr<ServerProcess>& server);
// "running at": the server answered. False, and nothing shown, when it has
// ended meanwhile.
bool showRunning(const std::shared_ptr<ServerProcess>& server);
// "not running", unless a newer server has been started since.
void showNotRunning(const std::shared_ptr<ServerProcess>& server);
// "not running": a server that had answered ended unexpectedly. Called by
// its waiter, which holds serverMu, so that a wait that saw the port answer
// just before this end cannot say "running" after it.
void showStopped();

// Whether the last automatic backup failed: the look changes with it.
void showBackupFailing(bool failing);
// Whether the second place's newest copy is a week behind the backups.
void showSecondPlaceStale(bool stale);

// Once, at start-up: what shows a look's image on the icon.
void whenLookChanges(void (*show)(IconLook look));

// Process-wide, reset by tests that run several launchers in one process.
void forgetLook();

}  // namespace velmo
