#pragma once
// Stopping the launcher: on quit, and on request of a "--stop" process.

#include <cstdint>

namespace velmo {

// The exit handler of the tray loop: stops the server and waits for its port to close.
void onExit();

// Run by a "--stop" process: asks the primary launcher to exit and waits for
// the port to close, or for that launcher to end.
void stopRequest();

// Once no "running" mutex of this user is left, the address that launcher
// held for its last moments ([::1] at the port) is let go: waits for that a
// few seconds at most, never past the deadline.
void awaitAddressFree(std::int64_t deadline);

}  // namespace velmo
