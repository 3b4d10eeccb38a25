#pragma once
// The application server: started hidden in a kill-on-close job, tracked as the
// current server, watched by a waiter until it ends, and stopped on exit.

#include <memory>
#include <mutex>

#include "platform/platform.h"

namespace velmo {

// A started server. The process handle is closed when the last holder lets go,
// so a stop that races with the waiter never uses a closed handle.
struct ServerProcess {
  Handle process = 0;
  std::uint32_t pid = 0;
  Handle out = 0;          // server.log, closed by the waiter
  Handle err = 0;          // server-errors.log, closed by the waiter
  bool stopMeant = false;  // stopped on purpose (under serverMu): its end is no surprise
  // server-errors.log was made anew for it: its lines are this server's own.
  // Set before it becomes the current server, only read afterwards.
  bool errorsFresh = false;
  // Under serverMu. Its port answered a readiness wait: from then on its end
  // is an unexpected exit, before that a failed start.
  bool answered = false;
  bool ended = false;              // its waiter saw it end
  std::uint64_t failuresTold = 0;  // could-not-start boxes shown for it
  ~ServerProcess();
};

// Guards serverCmd and stopping; taken before logMu, never after it.
extern std::mutex serverMu;
extern std::shared_ptr<ServerProcess> serverCmd;
extern bool stopping;
// Set while a restore replaces the books: no server starts meanwhile.
extern bool restoring;
// Set when a restore that failed could not put all of the books back: no server starts.
extern bool booksAway;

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

// The server that runs now, if any.
std::shared_ptr<ServerProcess> currentServer();

// The last lines of the server's error output for a box about this server:
// when its error file could not be made anew, the lines there are an earlier
// server's, and the box says that the file could not be written instead.
std::string serverTail(const std::shared_ptr<ServerProcess>& server);

// The text of a process's end: none for exit code 0.
Error exitError(const ExitResult& result);

}  // namespace velmo
