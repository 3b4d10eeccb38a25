#pragma once
// The server this launcher runs now, and the lock that orders its events:
// what the waiter, the readiness wait, the relay, the tooltip and a restore
// all look at.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace velmo {

// A started server. The process handle is closed when the last holder lets go,
// so a stop that races with the waiter never uses a closed handle.
struct ServerProcess {
  Handle process = 0;
  std::uint32_t pid = 0;
  Handle out = 0;          // server.log, closed once the process has its own
  Handle err = 0;          // server-errors.log, likewise
  bool stopMeant = false;  // stopped on purpose (under serverMu): its end is no surprise
  // server-errors.log was made anew for it: its lines are this server's own.
  // Set before it becomes the current server, only read afterwards.
  bool errorsFresh = false;
  // Under serverMu. Its port answered a readiness wait: from then on its end
  // is an unexpected exit, before that a failed start.
  bool answered = false;
  bool ended = false;              // its waiter saw it end
  std::uint64_t failuresTold = 0;  // could-not-start boxes shown for it
  // On the steady clock; set once by the start and by the waiter.
  std::int64_t startedMs = 0, endedMs = 0;
  // The server before it, not stopped on purpose either, ended within
  // kQuickEndMs of its start. Set before it becomes the current server.
  bool afterQuickEnd = false;
  ~ServerProcess();
};

// A server that ends this soon after its start is one that cannot run.
inline constexpr std::int64_t kQuickEndMs = 5000;

// Guards serverCmd and stopping; taken before logMu, never after it.
extern std::mutex serverMu;
extern std::shared_ptr<ServerProcess> serverCmd;
extern bool stopping;
// Set while a restore replaces the books: no server starts meanwhile.
extern bool restoring;
// Whether the last server that was not stopped on purpose ended within
// kQuickEndMs of its start.
extern bool lastEndQuick;
// Set when a restore that failed could not put all of the books back: no server starts.
extern bool booksAway;

// The server that runs now, if any.
std::shared_ptr<ServerProcess> currentServer();

std::string url();  // http://localhost:3001: where the program window finds the server

}  // namespace velmo
