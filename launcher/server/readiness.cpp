#include "server/readiness.h"

#include "base/log.h"
#include "constants.h"
#include "server/access_key.h"
#include "server/error_tail.h"
#include "server/failure_boxes.h"
#include "server/loopback_relay.h"
#include "server/own_listener.h"
#include "server/quitting.h"
#include "server/server.h"
#include "server/tooltip.h"

namespace velmo {

bool waitPort(bool want, int timeoutMs) {
  const std::int64_t deadline = sys().steadyMs() + timeoutMs;
  while (sys().steadyMs() < deadline) {
    if (portOpen() == want) return true;
    sys().sleepMs(300);
  }
  return portOpen() == want;
}

Readiness awaitServer(const std::shared_ptr<ServerProcess>& server, int timeoutMs) {
  const std::int64_t deadline = sys().steadyMs() + timeoutMs;
  for (;;) {
    const bool last = sys().steadyMs() >= deadline;
    if (exiting()) return Readiness::stopping;
    if (portOpen()) return Readiness::answered;
    if (server) {
      std::lock_guard lock(serverMu);
      if (server->ended) return Readiness::ended;
    }
    if (last) return Readiness::timedOut;
    sys().sleepMs(300);
  }
}

namespace {

void (*answered)() = nullptr;  // set once at start-up, before any task; only read afterwards

void tellAnswered() {
  if (answered) answered();
}

std::uint64_t failuresTold(const std::shared_ptr<ServerProcess>& server) {
  std::lock_guard lock(serverMu);
  return server ? server->failuresTold : 0;
}

// Whether this wait tells of the failure: not when another wait for the same
// server has told of it since this one began, not for a server that had
// answered, whose end its waiter tells of, and not for one stopped on purpose
// (the launcher is exiting, or a restore replaces the books).
bool claimFailure(const std::shared_ptr<ServerProcess>& server, std::uint64_t toldBefore) {
  if (exiting()) return false;
  {
    std::lock_guard lock(serverMu);
    if (server) {
      if (server->answered || server->failuresTold != toldBefore) return false;
      if (stopping || server->stopMeant) return false;
      ++server->failuresTold;
    }
  }
  showNotRunning(server);
  return true;
}

}  // namespace

void whenServerAnswers(void (*then)()) {
  answered = then;
}

bool ensureServer() {
  // A refusal says why in its box; the tooltip then no longer says starting.
  if (!loopbackRelayed()) {
    showNotRunning(nullptr);
    return false;
  }
  if (portOpen()) {
    if (!listenerIsOurs()) {
      showNotRunning(nullptr);
      return false;
    }
    // One that answered only after its wait ran out runs after all.
    if (auto late = currentServer()) showRunning(late);
    tellAnswered();
    return true;
  }
  StartedServer started;
  if (Error e = startServer(&started)) {
    if (exiting()) return false;  // nothing to tell: the launcher is ending
    logf("could not start: %v", e);
    showNotRunning(nullptr);
    tellNotStarted(*e, started.engineFailed);
    return false;
  }
  // The server this start waits for, even when it has ended meanwhile: never the port alone.
  const std::shared_ptr<ServerProcess> server = started.server;
  const std::uint64_t told = failuresTold(server);
  showStarting(server);
  const Readiness ready = awaitServer(server, 90'000);
  const char* why = ready == Readiness::timedOut ? "the server did not answer within 90 s"
                                                 : "the server ended before it answered";
  if (ready == Readiness::answered) {
    if (!listenerIsOurs()) {
      showNotRunning(server);
      return false;
    }
    if (showRunning(server)) {
      // In a task of its own: the window need not wait for it.
      sys().startTask([] { checkKeyAsked(); });
      tellAnswered();
      return true;
    }
    // It answered and ended at once: still a start that failed.
    why = "the server ended as it began to answer";
  }
  if (claimFailure(server, told)) {
    logf("could not start: %s", why);
    tellCouldNotStart(serverTail(server));
  }
  return false;
}

}  // namespace velmo
