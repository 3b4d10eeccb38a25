#include "stopping.h"

#include <string>

#include "constants.h"
#include "damaged_books.h"
#include "log.h"
#include "named_objects.h"
#include "readiness.h"
#include "restore.h"
#include "server.h"
#include "state.h"

namespace velmo {

void reportUnexpectedExit(const std::shared_ptr<ServerProcess>& server) {
  const std::string opening =
      std::string(appName) + " stopped unexpectedly.\n\n" + serverTail(server);
  if (offerRestoreOfDamagedBooks(opening, iconWarning)) return;
  msg(opening + "\n\nUse \"Open " + appName +
          "\" in the tray menu to start it again. Your books are not affected. If it keeps "
          "happening, send the file " +
          errorFilePath() + " to " + supportAddress + ".",
      iconWarning);
}

void onExit() {
  // A restore under way finishes first: the books are never left half-replaced.
  std::lock_guard restore(restoreMu);
  // A port that no server of ours holds is not ours to wait for: nothing here
  // can close it.
  if (stopServer()) waitPort(false, 10'000);
  logf("launcher stopped");
}

void stopRequest() {
  sys().setEvent(quitEvent);
  // Until the port closes or the primary launcher has ended (it waits for its
  // own server's port first). Without a primary launcher of this user there is
  // nothing to wait for: whatever holds the port, this request cannot stop it.
  const std::int64_t deadline = sys().steadyMs() + 15'000;
  while (primaryRuns() && portOpen()) {
    if (sys().steadyMs() >= deadline) return;
    sys().sleepMs(300);
  }
}

}  // namespace velmo
