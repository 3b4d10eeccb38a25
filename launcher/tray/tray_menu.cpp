#include "tray/tray_menu.h"

#include <string>

#include "base/log.h"
#include "books/automatic_backup.h"
#include "books/back_up_now.h"
#include "books/backup_line.h"
#include "books/backup_rules.h"
#include "books/balloons.h"
#include "books/restore_ui.h"
#include "books/second_keeper.h"
#include "constants.h"
#include "server/access_key.h"
#include "server/port_choice.h"
#include "server/quitting.h"
#include "server/readiness.h"
#include "server/restarts.h"
#include "server/tooltip.h"
#include "state.h"
#include "tray/autostart.h"
#include "tray/program_window.h"
#include "tray/second_place_item.h"
#include "tray/tray_notices.h"
#include "updates/update_check.h"
#include "updates/update_install.h"
#include "updates/update_menu.h"

namespace velmo {

namespace {

void (*saveReport)() = nullptr;  // set once at start-up, before any task; only read afterwards

struct MenuItems {
  int open, browser, backup, lastBackup, restore, folder, autostart, report, quit;
  int secondLine, secondPlace;  // the second place for backups
  UpdateItems updates;          // none without a feed
};

MenuItems buildMenu() {
  Platform& p = sys();
  MenuItems m;
  m.open = p.trayAddItem(std::string("Open ") + appName, "Open the program window");
  m.browser = p.trayAddItem("Open in web browser", url());
  p.trayAddSeparator();
  m.backup = p.trayAddItem("Back up now", "Save a copy of your books to Documents");
  m.lastBackup = p.trayAddInfoItem(kBackupLineUnknown);
  m.secondLine = p.trayAddInfoItem("Second copy: not known yet");
  m.restore = p.trayAddItem(kRestoreTitle, "Put a backup of your books back in place");
  m.secondPlace = addSecondPlaceItem();
  startBackupLine(m.lastBackup);
  startSecondPlace(m.secondLine);
  p.trayWhenMenuOpens([place = m.secondPlace] {
    backupLineOnMenuOpen();
    secondPlaceItemOnMenuOpen(place);
    secondLineOnMenuOpen();
  });
  m.folder = p.trayAddItem("Open data folder", dataDir);
  p.trayAddSeparator();
  m.autostart =
      p.trayAddCheckItem("Start when Windows starts",
                         "Runs in the background after you sign in to Windows", autoStartOn());
  p.trayAddSeparator();
  m.report = p.trayAddItem("Save a problem report",
                           "Save the logs and settings for support in one file on the Desktop");
  m.updates = addUpdateItems();
  m.quit = p.trayAddItem("Stop and exit", std::string("Stop ") + appName + " on this computer");
  return m;
}

void onClick(MenuItems m, int clicked);

// The menu loop: listens for the next click; each click runs in a task of its own.
void listen(MenuItems m) {
  std::vector<int> items{m.open,   m.browser,   m.backup, m.restore,
                         m.folder, m.autostart, m.report, m.quit};
  items.push_back(m.secondPlace);
  for (int item : {m.updates.check, m.updates.install}) {
    if (item >= 0) items.push_back(item);
  }
  sys().trayWhenClicked(std::move(items), [m](int clicked) { onClick(m, clicked); });
}

void onClick(MenuItems m, int clicked) {
  if (clicked == m.quit) {
    quitLauncher();  // and the menu listens no more
    return;
  }
  if (clicked == m.folder || clicked == m.autostart) {
    // These finish before the menu listens again: clicks meanwhile are dropped.
    if (clicked == m.folder) {
      shellOpen(dataDir);
    } else {
      // The check mark follows the click even when the registry refused it.
      bool on = !sys().trayChecked(m.autostart);
      setAutoStart(on);
      sys().traySetChecked(m.autostart, on);
    }
    listen(m);
    return;
  }
  // The others run beside the menu, which listens again at once.
  listen(m);
  if (clicked == m.open) {
    openProgram();
  } else if (clicked == m.browser) {
    allowRestarts();
    if (ensureServer()) shellOpen(keyedUrl());
  } else if (clicked == m.backup) {
    backup();
  } else if (clicked == m.restore) {
    restoreFromMenu();
  } else if (clicked == m.secondPlace) {
    secondPlaceClicked(m.secondPlace);
  } else if (clicked == m.report) {
    if (saveReport) saveReport();
  } else if (clicked == m.updates.check) {
    checkForUpdates(false);
  } else if (clicked == m.updates.install) {
    installUpdate();
  }
}

// The signal watcher: another launcher asks to quit or to open the window.
void watchSignals(bool quitOnly = false) {
  std::vector<Handle> signals{quitEvent};
  if (!quitOnly) signals.push_back(openEvent);
  // The lowest index wins when both are set, so quit beats open.
  sys().whenSignalled(signals, [](int signalled) {
    if (signalled == 0) {
      logf("quit requested by another program");
      quitLauncher();
      return;
    }
    if (signalled != 1) return;  // the wait failed: the watcher ends quietly
    if (exiting()) {
      // No server starts now. The start that asked sees this launcher ending,
      // waits for its end and shows the window itself.
      logf("a start while stopping: left to that start");
      watchSignals(true);
      return;
    }
    watchSignals();
    openProgram();
  });
}

}  // namespace

void openProgram() {
  // The user asks for it: the limit of restarts holds no longer.
  allowRestarts();
  if (ensureServer()) openWindow();
}

void whenReportChosen(void (*save)()) {
  saveReport = save;
}

std::function<void()> readyHandler(bool background) {
  return [background] {
    Platform& p = sys();
    p.traySetTitle(appName);
    showStarting(nullptr);  // with the starting look's image
    MenuItems items = buildMenu();
    answerBalloonClicks();
    tellWhereItRuns();
    p.startTask([background] {
      if (std::optional<std::string> moved = takePortMoveNotice()) {
        sys().trayNotify(appName, *moved, false);
        logf("the new address was told in a balloon");
      }
      if (runRestoreAtStart()) {
        startAutomaticBackups(true);
        return;
      }
      const bool up = ensureServer();
      startAutomaticBackups(up);
      if (up && !background) openWindow();
    });
    watchSignals();
    watchRestoreRequests();
    startUpdates(items.updates);
    listen(items);
  };
}

}  // namespace velmo
