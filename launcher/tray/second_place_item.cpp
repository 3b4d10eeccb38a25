/*
 * Runs the menu item that sets a second folder for backups. A click leads, by the stored setting,
 * to the folder dialog or to the question that ends the copies; both store the new value, redraw
 * the item from the setting and then call secondPlaceChanged. The busy flag lets one click through
 * at a time and keeps an opening menu from redrawing the item meanwhile.
 */
#include "tray/second_place_item.h"

#include <atomic>

#include "base/log.h"
#include "books/backup.h"
#include "books/second_keeper.h"
#include "books/second_place.h"
#include "constants.h"
#include "platform/platform.h"

namespace velmo {

namespace {

constexpr unsigned kQuestion = 0x20;        // MB_ICONQUESTION
constexpr unsigned kDefaultSecond = 0x100;  // MB_DEFBUTTON2: No unless Yes is chosen
constexpr unsigned kForegroundTopmost = 0x50000;

std::atomic<bool> busy{false};  // one dialog or question at a time

void showSetting(int item, const SecondPlace& place) {
  Platform& p = sys();
  p.traySetItemTitle(item, secondPlaceItemTitle(place.folder));
  p.traySetChecked(item, !place.folder.empty());
  p.traySetItemGreyed(item, place.policy);
}

void choose(int item) {
  Platform& p = sys();
  const std::optional<std::string> chosen =
      p.chooseFolder("Also keep backups in", p.documentsFolder().value_or(""));
  if (!chosen) return;
  const std::string why = refusedSecondPlace(*chosen);
  if (!why.empty()) {
    logf("second place refused: %s: %s", *chosen, why);
    msg("Backups cannot be kept in " + *chosen + ": " + why +
            ".\n\nChoose another folder, such as one on a USB drive or a network share.",
        iconWarning);
    return;
  }
  // A policy set while the dialog was open wins.
  if (secondPlaceSetting().policy) return;
  setSecondPlace(*chosen);
  logf("second place set: %s", *chosen);
  showSetting(item, secondPlaceSetting());
  secondPlaceChanged();
}

void stopKeeping(int item, const std::string& folder) {
  const bool yes = sys().askYesNo(
      "Stop keeping backups in " + folder + "?\n\nThe copies already there stay as they are.",
      appName, kQuestion | kDefaultSecond | kForegroundTopmost);
  // A policy that arrived while the question stood open wins even over Yes: nothing is stored.
  if (!yes || secondPlaceSetting().policy) return;
  // An empty folder is how "no second place" is stored; the next click then opens the folder
  // dialog instead of the question.
  setSecondPlace("");
  logf("second place no longer kept: %s; its copies stay there", folder);
  showSetting(item, secondPlaceSetting());
  secondPlaceChanged();
}

}  // namespace

std::string secondPlaceItemTitle(const std::string& folder) {
  return folder.empty() ? kSecondPlaceTitle : "Also keep backups in " + folder;
}

int addSecondPlaceItem() {
  const SecondPlace place = secondPlaceSetting();
  const int item = sys().trayAddCheckItem(secondPlaceItemTitle(place.folder),
                                          "Keep a checked copy of every backup in a second place",
                                          !place.folder.empty());
  if (place.policy) sys().traySetItemGreyed(item, true);
  return item;
}

void secondPlaceItemOnMenuOpen(int item) {
  if (!busy) showSetting(item, secondPlaceSetting());
}

void secondPlaceClicked(int item) {
  // The exchange tests and sets in one step, so of two clicks arriving together only one goes on;
  // the other is dropped, not queued.
  if (busy.exchange(true)) return;
  const SecondPlace place = secondPlaceSetting();
  if (place.policy) {
    // Greyed: the administrator's place stands.
    showSetting(item, place);
  } else if (place.folder.empty()) {
    choose(item);
  } else {
    stopKeeping(item, place.folder);
  }
  // Covers the paths that return early, such as a cancelled dialog or a refused folder, and shows
  // a policy set meanwhile.
  showSetting(item, secondPlaceSetting());
  busy = false;
}

}  // namespace velmo
