#pragma once
// Telling the user that the server ended without being stopped, and stopping
// the launcher: on quit, and on request of a "--stop" process.

#include <memory>

namespace velmo {

struct ServerProcess;

// For a server that had answered; its waiter has set the tooltip.
void reportUnexpectedExit(const std::shared_ptr<ServerProcess>& server);

// The exit handler of the tray loop: stops the server and waits for its port to close.
void onExit();

// Run by a "--stop" process: asks the primary launcher to exit and waits for
// the port to close, or for that launcher to end.
void stopRequest();

}  // namespace velmo
