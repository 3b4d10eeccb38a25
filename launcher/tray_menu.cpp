/*
 * Builds the tray menu once the tray is up and then serves its clicks and two events that other
 * programs can set. The ready handler adds the items first, because the click loop needs their
 * ids, and then starts separate tasks for the server, the event watcher and the click loop. Work
 * that may take long, such as starting the server or a backup, runs in a further task, so the
 * loops can take the next click or event meanwhile. Both loops stop the launcher through trayQuit.
 */
#include "tray_menu.h"

#include <string>

#include "app_icon.h"
#include "autostart.h"
#include "backup.h"
#include "constants.h"
#include "log.h"
#include "program_window.h"
#include "readiness.h"
#include "state.h"

namespace velmo {

namespace {

struct MenuItems {
  int open, browser, backup, folder, autostart, quit;
};

MenuItems buildMenu() {
  Platform& p = sys();
  MenuItems m;
  m.open = p.trayAddItem(std::string("Open ") + appName, "Open the program window");
  m.browser = p.trayAddItem("Open in web browser", url());
  p.trayAddSeparator();
  m.backup = p.trayAddItem("Back up now", "Save a copy of your books to Documents");
  m.folder = p.trayAddItem("Open data folder", dataDir);
  p.trayAddSeparator();
  m.autostart =
      p.trayAddCheckItem("Start when Windows starts",
                         "Runs in the background after you sign in to Windows", autoStartOn());
  p.trayAddSeparator();
  m.quit = p.trayAddItem("Stop and exit", std::string("Stop ") + appName + " on this computer");
  return m;
}

void menuLoop(MenuItems m) {
  const std::vector<int> all = {m.open, m.browser, m.backup, m.folder, m.autostart, m.quit};
  for (;;) {
    int clicked = sys().trayWaitClick(all);
    if (clicked == m.open) {
      sys().startTask(openProgram);
    } else if (clicked == m.browser) {
      sys().startTask([] {
        if (ensureServer()) shellOpen(url());
      });
    } else if (clicked == m.backup) {
      sys().startTask(backup);
    } else if (clicked == m.folder) {
      shellOpen(dataDir);
    } else if (clicked == m.autostart) {
      // The check mark follows the click even when the registry refused it.
      bool on = !sys().trayChecked(m.autostart);
      setAutoStart(on);
      sys().traySetChecked(m.autostart, on);
    } else if (clicked == m.quit) {
      sys().trayQuit();
      return;
    }
  }
}

void signalWatcher() {
  for (;;) {
    // The lowest index wins when both are set, so quit beats open.
    int signalled = sys().waitAny({quitEvent, openEvent});
    if (signalled == 0) {
      logf("quit requested by another program");
      sys().trayQuit();
      return;
    }
    // Any result but 0 or 1 ends the watcher without quitting the tray, so the menu goes on
    // working; looping on could spin.
    if (signalled != 1) return;
    sys().startTask(openProgram);
  }
}

}  // namespace

void openProgram() {
  if (ensureServer()) openWindow();
}

std::function<void()> readyHandler(bool background) {
  return [background] {
    Platform& p = sys();
    p.traySetIcon(appIcon());
    p.traySetTitle(appName);
    p.traySetTooltip(std::string(appName) + " - starting...");
    MenuItems items = buildMenu();
    p.startTask([background] {
      // ensureServer stands first in the condition, so a background start brings the server up too
      // and only leaves out the window.
      if (ensureServer() && !background) openWindow();
    });
    p.startTask(signalWatcher);
    // The ids are copied into the task, since the local items is gone once this handler returns.
    p.startTask([items] { menuLoop(items); });
  };
}

}  // namespace velmo
