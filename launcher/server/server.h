#pragma once
// The application server: started hidden in a kill-on-close job, made the
// current server, watched by a waiter until it ends, and stopped on exit.

#include <memory>

#include "platform/platform.h"
#include "server/current_server.h"

namespace velmo {

void makeJob();
bool portOpen();

// What startServer hands back besides its error.
struct StartedServer {
  // The server of ours that runs now: started by this call, or running
  // already. None when something else answers on the port.
  std::shared_ptr<ServerProcess> server;
  bool engineFailed = false;  // the system would not run the engine (the error says why)
};
// None when a server runs or something answers on the port after the call.
Error startServer(StartedServer* started = nullptr);
// True when it stopped a server of ours.
bool stopServer();

// Once, at start-up: what the waiter does when a server that had answered
// ended without being stopped, once the tooltip says so (else the box).
void whenServerEndsUnexpectedly(void (*then)(const std::shared_ptr<ServerProcess>&, const Error&));

// The text of a process's end: none for exit code 0.
Error exitError(const ExitResult& result);

}  // namespace velmo
