#include "stopping.h"

#include <string>

#include "constants.h"
#include "damaged_books.h"
#include "log.h"
#include "readiness.h"
#include "restore.h"
#include "server.h"
#include "state.h"

namespace velmo {

void reportUnexpectedExit() {
  sys().traySetTooltip(std::string(appName) + " - stopped");
  const std::string opening = std::string(appName) + " stopped unexpectedly.\n\n" + tailErrors();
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
  stopServer();
  waitPort(false, 10'000);
  logf("launcher stopped");
}

void stopRequest() {
  sys().setEvent(quitEvent);
  waitPort(false, 15'000);
}

}  // namespace velmo
