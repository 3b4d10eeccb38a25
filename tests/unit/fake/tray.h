#pragma once
// The tray of the double: the menu as entries, clicks handed out as a user
// makes them, balloons taken by the shell at once unless held, and the loop
// that runs until quit.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake/core.h"
#include "fake/processes.h"
#include "platform/click_hub.h"

namespace velmo::testing {

struct MenuEntry {
  std::string kind;  // "item", "check", "info" or "separator"
  std::string title, tooltip;
  int id = -1;
  bool visible = true;
  bool greyed = false;
};

struct Notice {
  std::string title, text;
  bool warning = false;
};

class FakeTray : public virtual FakeCore, public virtual FakeProcesses {
 public:
  Error trayError;
  std::vector<unsigned char> icon;
  std::string title;
  std::vector<std::string> tooltips;
  std::vector<MenuEntry> menu;
  std::map<int, bool> checked;
  std::atomic<int> quits{0};
  std::atomic<int> exitRuns{0};
  std::atomic<int> listens{0};  // trayWhenClicked calls
  ClickHub hub;
  std::vector<Notice> notices;  // trayNotify and trayNotifyThen calls
  // The shell takes each balloon at once, unless they are held: then
  // trayNotifyThen's wait here, oldest first, until handBalloon.
  bool holdBalloons = false;
  std::vector<std::function<void(int)>> heldBalloons;
  int balloonsShown = 0;  // and the number of the one shown last
  std::function<void(int)> balloonClicked;
  std::function<void()> menuOpens;   // the refresh run before the menu opens
  std::atomic<int> menuOpenings{0};  // trayOpenMenu calls

  // Clicks the item as soon as something listens for it.
  bool click(int item) {
    ClickHub::Then then;
    if (!waitUntil([&] { return bool(then = hub.take(item)); })) return false;
    startTask([then, item] { then(item); });
    return true;
  }
  // Clicks the item only if something listens for it right now, as a user does.
  bool clickNow(int item) {
    ClickHub::Then then = hub.take(item);
    if (then) startTask([then, item] { then(item); });
    return bool(then);
  }
  // What happens on the window thread as the user opens the menu.
  void openMenu() {
    std::function<void()> refresh;
    {
      std::lock_guard l(mu);
      refresh = menuOpens;
    }
    if (refresh) refresh();
  }
  // The shell takes the oldest balloon held back (or refuses it).
  bool handBalloon(bool taken = true) {
    std::function<void(int)> handed;
    int number = 0;
    {
      std::lock_guard l(mu);
      if (heldBalloons.empty()) return false;
      handed = std::move(heldBalloons.front());
      heldBalloons.erase(heldBalloons.begin());
      if (taken) number = ++balloonsShown;
    }
    if (handed) startTask([handed, number] { handed(number); });
    return true;
  }
  // A click on a balloon: the shell reports the one shown last.
  bool clickBalloon() {
    std::function<void(int)> then;
    int number = 0;
    {
      std::lock_guard l(mu);
      then = balloonClicked;
      number = balloonsShown;
    }
    if (!then || number == 0) return false;
    startTask([then, number] { then(number); });
    return true;
  }
  MenuEntry entry(int item) {
    std::lock_guard l(mu);
    for (auto& e : menu) {
      if (e.id == item) return e;
    }
    return {};
  }
  int itemId(const std::string& title) {
    std::lock_guard l(mu);
    for (auto& e : menu) {
      if (e.title == title) return e.id;
    }
    return -1;
  }
  Error runTray(std::function<void()> onReady, std::function<void()> onExit) override {
    if (trayError) return trayError;
    {
      std::lock_guard l(mu);
      exitHandler = std::move(onExit);
    }
    startTask(std::move(onReady));
    std::unique_lock l(mu);
    cv.wait(l, [&] { return loopEnded; });
    return std::nullopt;
  }
  void traySetIcon(const std::vector<unsigned char>& ico) override {
    std::lock_guard l(mu);
    icon = ico;
  }
  void traySetTitle(const std::string& t) override {
    std::lock_guard l(mu);
    title = t;
  }
  void traySetTooltip(const std::string& text) override {
    std::lock_guard l(mu);
    tooltips.push_back(text);
  }
  int trayAddItem(const std::string& t, const std::string& tip) override {
    return addEntry("item", t, tip);
  }
  int trayAddCheckItem(const std::string& t, const std::string& tip, bool on) override {
    int id = addEntry("check", t, tip);
    std::lock_guard l(mu);
    checked[id] = on;
    return id;
  }
  void trayAddSeparator() override { addEntry("separator", "", ""); }
  bool trayChecked(int item) override {
    std::lock_guard l(mu);
    return checked[item];
  }
  void traySetChecked(int item, bool on) override {
    std::lock_guard l(mu);
    checked[item] = on;
  }
  void trayWhenClicked(std::vector<int> items, std::function<void(int)> then) override {
    hub.listen(std::move(items), std::move(then));
    ++listens;
  }
  void trayQuit() override {
    ++quits;
    runExitOnce();
  }
  int trayAddInfoItem(const std::string& t) override { return addEntry("info", t, ""); }
  void traySetItemTitle(int item, const std::string& t) override {
    std::lock_guard l(mu);
    for (auto& e : menu) {
      if (e.id == item) e.title = t;
    }
  }
  void traySetItemVisible(int item, bool visible) override {
    std::lock_guard l(mu);
    for (auto& e : menu) {
      if (e.id == item) e.visible = visible;
    }
  }
  void traySetItemGreyed(int item, bool greyed) override {
    std::lock_guard l(mu);
    for (auto& e : menu) {
      if (e.id == item) e.greyed = greyed;
    }
  }
  void trayWhenMenuOpens(std::function<void()> refresh) override {
    std::lock_guard l(mu);
    menuOpens = std::move(refresh);
  }
  void trayNotify(const std::string& t, const std::string& text, bool warning) override {
    std::lock_guard l(mu);
    notices.push_back({t, text, warning});
    ++balloonsShown;
  }
  void trayNotifyThen(const std::string& t, const std::string& text, bool warning,
                      std::function<void(int)> handed) override {
    std::lock_guard l(mu);
    notices.push_back({t, text, warning});
    if (holdBalloons) {
      heldBalloons.push_back(std::move(handed));
      return;
    }
    const int number = ++balloonsShown;
    if (handed) startTask([handed, number] { handed(number); });
  }
  void trayWhenBalloonClicked(std::function<void(int)> then) override {
    std::lock_guard l(mu);
    balloonClicked = std::move(then);
  }
  void trayOpenMenu() override {
    ++menuOpenings;
    openMenu();
  }

 protected:
  std::function<void()> exitHandler;
  std::once_flag exitOnce;
  bool loopEnded = false;
  int addEntry(const std::string& kind, const std::string& t, const std::string& tip) {
    std::lock_guard l(mu);
    int id = kind == "separator" ? -1 : int(menu.size()) + 1;
    menu.push_back({kind, t, tip, id});
    return id;
  }
  void runExitOnce() {
    std::call_once(exitOnce, [this] {
      std::function<void()> handler;
      {
        std::lock_guard l(mu);
        handler = exitHandler;
      }
      if (handler) handler();
      ++exitRuns;
      std::lock_guard l(mu);
      loopEnded = true;
      cv.notify_all();
    });
  }
};

}  // namespace velmo::testing
