#include "server/readiness.h"

#include "base/log.h"
#include "books/damaged_books.h"
#include "constants.h"
#include "server/loopback_relay.h"
#include "server/own_listener.h"
#include "server/quitting.h"
#include "server/server.h"
#include "updates/way_back.h"

namespace velmo {

std::string url() {
  return std::string("http://localhost:") + port;
}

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

void showStarting(const std::shared_ptr<ServerProcess>& server) {
  std::lock_guard lock(serverMu);
  if (server && (server->ended || server->answered)) return;
  sys().traySetTooltip(std::string(appName) + " - starting...");
}

bool showRunning(const std::shared_ptr<ServerProcess>& server) {
  std::lock_guard lock(serverMu);
  if (server) {
    if (server->ended) return false;
    if (server->answered) return true;  // shown already
    server->answered = true;
  }
  sys().traySetTooltip(std::string(appName) + " - running at " + url());
  return true;
}

void showNotRunning(const std::shared_ptr<ServerProcess>& server) {
  std::lock_guard lock(serverMu);
  if (serverCmd && serverCmd != server) return;
  sys().traySetTooltip(std::string(appName) + " - not running");
}

namespace {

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

// The could-not-start box: each offer, in turn, may tell the user instead of
// the plain box, and then ends the sequence.
void tellCouldNotStart(const std::string& tail) {
  const std::string opening = std::string(appName) + " could not start.\n\n" + tail;
  // Damaged books are no fault of the update, and going back would not mend them.
  if (offerRestoreOfDamagedBooks(opening, iconError)) return;
  if (offerWayBack(opening)) return;
  msg(opening + "\n\n" + setupAdvice(), iconError);
}

// The system's text of a failed process start, as a sentence.
std::string sentence(std::string text) {
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

}  // namespace

std::string problemReportStep() {
  return std::string(
             "use \"Save a problem report\" in the tray menu and send the file it makes to ") +
         supportAddress + ".";
}

std::string setupAdvice() {
  return "Please run the latest setup again. Your books are not affected. If it still does not "
         "start, " +
         problemReportStep();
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
    serverAnswered();
    return true;
  }
  StartedServer started;
  if (Error e = startServer(&started)) {
    if (exiting()) return false;  // nothing to tell: the launcher is ending
    logf("could not start: %v", e);
    showNotRunning(nullptr);
    const std::string opening =
        std::string(appName) + " could not start:\n\n" + (started.engineFailed ? sentence(*e) : *e);
    if (!offerWayBack(opening)) {
      msg(started.engineFailed ? opening + "\n\n" + setupAdvice() : opening, iconError);
    }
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
      serverAnswered();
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
