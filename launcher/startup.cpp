#include "startup.h"

#include "base/command_line.h"
#include "base/log.h"
#include "base/paths.h"
#include "books/back_up_now.h"
#include "books/damaged_books.h"
#include "books/restore_record.h"
#include "books/restore_ui.h"
#include "constants.h"
#include "hand_over.h"
#include "named_objects.h"
#include "report/problem_report.h"
#include "server/access_key.h"
#include "server/failure_boxes.h"
#include "server/port_choice.h"
#include "server/quitting.h"
#include "server/readiness.h"
#include "server/restarts.h"
#include "server/server.h"
#include "server/stopping.h"
#include "server/tooltip.h"
#include "state.h"
#include "tray/app_icon.h"
#include "tray/tray_menu.h"
#include "tray/tray_notices.h"
#include "updates/way_back.h"

namespace velmo {

void connectRooms() {
  static const bool connected = [] {
    // Asked in turn. Damaged books are no fault of an update, and going back
    // would not mend them; a start refused before any server ran says nothing
    // of the books; a server that had answered is no failed update.
    offerWaysOut({
        [](const Trouble& t) {
          return t.kind != Trouble::Kind::notStarted &&
                 offerRestoreOfDamagedBooks(t.opening, t.icon);
        },
        [](const Trouble& t) {
          return t.kind != Trouble::Kind::endedUnexpectedly && offerWayBack(t.opening);
        },
    });
    whenServerAnswers(serverAnswered);
    whenServerEndsUnexpectedly(onUnexpectedEnd);
    whenRestartedTell(tellRestartInBalloon);
    whenLookChanges(showIconLook);
    whenRestoredShow(openProgram);
    whenReportChosen(saveProblemReport);
    return true;
  }();
  (void)connected;
}

void runLauncher() {
  connectRooms();
  Platform& p = sys();
  appDir = dirOf(p.exePath());
  dataDir = joinPath({appDir, "data"});
  p.makeDirs(dataDir);
  nodeExe = joinPath({appDir, "runtime", "node.exe"});
  const std::string mode = modeArgument(p.commandLine());
  // The named objects carry the port: it is settled first. Only a start that
  // may become the primary chooses; the others follow the record.
  const bool oneShot = mode == "--stop" || mode == "--backup" || mode == "--report";
  if (oneShot) {
    useRecordedPort();
  } else {
    settlePort();
  }

  const NamedObject quit = makeEvent(objName("quit"));
  const NamedObject open = makeEvent(objName("open"));
  if (refusedForeign(quit, "quit") || refusedForeign(open, "open")) return;
  quitEvent = quit.handle;
  openEvent = open.handle;
  if (mode == "--stop") {
    stopRequest();
    return;
  }
  if (mode == "--backup") {
    if (!restoreUnsettled()) backupFromCommandLine();
    return;
  }
  if (mode == "--report") {
    saveProblemReport();
    return;
  }

  NamedObject running = makeMutex(objName("running"));
  if (refusedForeign(running, "running")) return;
  if (running.alreadyExists) {
    std::optional<NamedObject> own = handOver(mode, p.commandLine(), running);
    if (!own) return;
    running = *own;  // the launcher before this one has ended
  }
  prepareRestoreRequests();
  logf("launcher %s started (%s)", version, mode);
  // Before anything touches the books: a restore cut short is put right first.
  if (!settleInterruptedRestore()) {
    p.closeHandle(running.handle);
    return;
  }
  loadAccessKey();
  makeJob();
  if (mode == "--restore") restoreAtStart(p.commandLine());
  const bool background = mode == "--background";
  if (Error e = p.runTray(readyHandler(background), onExit)) {
    // Without a window there is no icon and no server: end rather than hold the name.
    logf("tray: %v", e);
  }
  p.closeHandle(running.handle);
  closeEndingMark();
  // Only once this one is no longer primary can the previous launcher be.
  startWentBackLauncher(background);
}

}  // namespace velmo
