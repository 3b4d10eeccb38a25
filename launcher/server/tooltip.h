#pragma once
// The tooltip: the one place that turns what the launcher knows of its server
// into what the icon says (starting, running, stopped, not running). The
// server's waiter, the readiness wait, a restore and the tray report here, in
// the order the server's events happened: each report decides under serverMu,
// where the waiter marks the server's end.

#include <memory>
#include <string>

#include "server/current_server.h"

namespace velmo {

enum class ServerState { starting, running, stopped, notRunning };

// "Velmo Books - running at http://localhost:3001", and so on.
std::string tooltipText(ServerState state);

// "starting...", unless the server has answered or ended already.
void showStarting(const std::shared_ptr<ServerProcess>& server);
// "running at": the server answered. False, and nothing shown, when it has
// ended meanwhile.
bool showRunning(const std::shared_ptr<ServerProcess>& server);
// "not running", unless a newer server has been started since.
void showNotRunning(const std::shared_ptr<ServerProcess>& server);
// "stopped": a server that had answered ended unexpectedly. Called by its
// waiter, which holds serverMu, so that a wait that saw the port answer just
// before this end cannot say "running" after it.
void showStopped();

}  // namespace velmo
