#include "server/tooltip.h"

#include "constants.h"

namespace velmo {

namespace {

void show(ServerState state) {
  sys().traySetTooltip(tooltipText(state));
}

}  // namespace

std::string tooltipText(ServerState state) {
  const std::string name(appName);
  switch (state) {
    case ServerState::starting:
      return name + " - starting...";
    case ServerState::running:
      return name + " - running at " + url();
    case ServerState::stopped:
      return name + " - stopped";
    case ServerState::notRunning:
      break;
  }
  return name + " - not running";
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
  show(ServerState::stopped);
}

}  // namespace velmo
