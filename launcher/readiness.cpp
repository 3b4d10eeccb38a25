/*
 * Gets a server of ours answering on the port, or reports why not. ensureServer needs the loopback
 * relay first, accepts an open port only when the listener is ours, and otherwise starts the
 * server and polls for up to 90 seconds. If the port stays shut, it offers restoring damaged
 * books, then the way back, and shows the plain box only when neither offer was made.
 */
#include "readiness.h"

#include "constants.h"
#include "damaged_books.h"
#include "log.h"
#include "loopback_relay.h"
#include "own_listener.h"
#include "server.h"
#include "way_back.h"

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

bool ensureServer() {
  if (!loopbackRelayed()) return false;
  if (portOpen()) {
    if (!listenerIsOurs()) return false;
    serverAnswered();
    return true;
  }
  if (Error e = startServer()) {
    const std::string opening = std::string(appName) + " could not start:\n\n" + *e;
    if (!offerWayBack(opening)) msg(opening, iconError);
    return false;
  }
  sys().traySetTooltip(std::string(appName) + " - starting...");
  if (waitPort(true, 90'000)) {
    // An open port proves only that something listens; another program may have taken it during
    // the wait.
    if (!listenerIsOurs()) return false;
    sys().traySetTooltip(std::string(appName) + " - running at " + url());
    serverAnswered();
    return true;
  }
  const std::string opening = std::string(appName) + " could not start.\n\n" + tailErrors();
  // Damaged books are no fault of the update, and going back would not mend them.
  if (offerRestoreOfDamagedBooks(opening, iconError)) return false;
  if (offerWayBack(opening)) return false;
  msg(opening +
          "\n\nPlease run the latest setup again. Your books are not affected. If it still does "
          "not start, send the file " +
          errorFilePath() + " to " + supportAddress + ".",
      iconError);
  return false;
}

}  // namespace velmo
