#include "hand_over.h"

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "books/restore_ui.h"
#include "constants.h"
#include "named_objects.h"
#include "server/quitting.h"
#include "server/stopping.h"
#include "state.h"

namespace velmo {

namespace {

constexpr int kPollMs = 100;
// A primary that goes on takes an "open" signal within milliseconds; one that
// is still starting takes it with its first wait, later.
constexpr int kTakenWithinMs = 2'000;
constexpr int kTakenPollMs = 20;

std::string seconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", double(ms) / 1000.0);
  return text;
}

// Tells the primary what this start was for; false when it turned out to be
// ending before it took the request, which then falls to this start.
bool tellPrimary(const std::string& mode, const std::string& commandLine) {
  if (mode == "--restore") {
    handOverRestore(commandLine);  // the primary restores: it owns the books
    return true;
  }
  if (mode == "--background") return true;  // nothing to show
  Platform& p = sys();
  p.setEvent(openEvent);
  const std::int64_t until = p.steadyMs() + kTakenWithinMs;
  while (p.steadyMs() < until) {
    p.sleepMs(kTakenPollMs);
    // Taken: by a primary that goes on, unless it has begun to end meanwhile.
    if (!p.takeSignal(openEvent)) return !primaryEnding();
    // Not taken yet, and now back with this start: an ending primary never takes it.
    if (primaryEnding()) return false;
    p.setEvent(openEvent);
  }
  return true;  // its first wait takes it
}

enum class Ended { gone, another, timedOut };

// Until the ending primary is gone, or another primary that is not ending runs.
Ended awaitEnd(std::int64_t deadline) {
  Platform& p = sys();
  for (;;) {
    if (!primaryRuns()) {
      awaitAddressFree(deadline);
      return Ended::gone;
    }
    if (!primaryEnding()) return Ended::another;
    if (p.steadyMs() >= deadline) return Ended::timedOut;
    p.sleepMs(kPollMs);
  }
}

}  // namespace

std::optional<NamedObject> handOver(const std::string& mode, const std::string& commandLine,
                                    NamedObject running) {
  Platform& p = sys();
  std::int64_t began = -1;  // when the wait for an ending launcher began
  for (;;) {
    if (!primaryEnding() && tellPrimary(mode, commandLine)) {
      p.closeHandle(running.handle);
      if (began >= 0) logf("handed over to the launcher that started meanwhile");
      return std::nullopt;
    }
    p.closeHandle(running.handle);
    if (began < 0) {
      began = p.steadyMs();
      logf("a start (%s) waits for the launcher that is stopping to end", mode);
    }
    const Ended ended = awaitEnd(began + kEndWaitMs);
    if (ended == Ended::timedOut) {
      logf("not started: the launcher that was stopping had not ended after %d s",
           kEndWaitMs / 1000);
      msg(std::string(appName) + " could not start:\n\nThe " + appName +
              " that was stopping had not ended after " + std::to_string(kEndWaitMs / 1000) +
              " seconds. Wait a moment, and then start " + appName +
              " again. If it still does not start, restart the computer. Your books are not "
              "affected.",
          iconError);
      return std::nullopt;
    }
    running = makeMutex(objName("running"));
    if (refusedForeign(running, "running")) return std::nullopt;
    if (!running.alreadyExists) {
      logf("the launcher that was stopping has ended after %s s", seconds(p.steadyMs() - began));
      return running;
    }
    // Another start was quicker: this one hands over to it.
  }
}

}  // namespace velmo
