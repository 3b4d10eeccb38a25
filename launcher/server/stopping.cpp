#include "server/stopping.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "constants.h"
#include "named_objects.h"
#include "server/quitting.h"
#include "server/readiness.h"
#include "server/server.h"
#include "state.h"

namespace velmo {

namespace {

constexpr int kBooksWorkMs = 15'000;
constexpr int kStopWaitMs = 15'000;
constexpr int kPollMs = 100;
constexpr int kAddressWaitMs = 5'000;

}  // namespace

void awaitAddressFree(std::int64_t deadline) {
  Platform& p = sys();
  const std::int64_t until = std::min(deadline, p.steadyMs() + kAddressWaitMs);
  while (p.tcpConnect("::1", portNumber, 200) && p.steadyMs() < until) p.sleepMs(kPollMs);
}

void onExit() {
  beginExit();
  // A backup, restore or way back under way gives up and undoes what it did:
  // the books are never left half-replaced, and a hung backup script holds
  // nothing up for long.
  if (!awaitBooksWork(kBooksWorkMs)) {
    logf("stopping while work on the books is still under way after %d s", kBooksWorkMs / 1000);
  }
  // A port that no server of ours holds is not ours to wait for: nothing here
  // can close it.
  if (stopServer()) waitPort(false, 10'000);
  logf("launcher stopped");
}

void stopRequest() {
  Platform& p = sys();
  p.setEvent(quitEvent);
  // Without a primary launcher of this user there is nothing to wait for:
  // whatever holds the port, this request cannot stop it.
  if (!primaryRuns()) return;
  // Until that launcher has ended (it waits for its own server's port first),
  // so that a start right after this request finds none.
  const std::int64_t began = p.steadyMs(), deadline = began + kStopWaitMs;
  while (primaryRuns()) {
    if (p.steadyMs() >= deadline) {
      logf("stop request: the launcher had not ended after %d s", kStopWaitMs / 1000);
      return;
    }
    p.sleepMs(100);
  }
  awaitAddressFree(deadline);
  logf("stop request: the launcher has ended after %d ms", int(p.steadyMs() - began));
}

}  // namespace velmo
