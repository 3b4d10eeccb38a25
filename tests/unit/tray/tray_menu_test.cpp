/*
 * Runs a complete primary launcher on its own thread against the fake platform and drives it from
 * outside, through menu clicks, named events, ending processes and timers. Hooks in the fixture
 * make the port answer once the engine is started, so the path from start to server to window runs
 * without real processes. The fake records what the launcher does, and the test thread reads that
 * under the fake's mutex. As the work goes on in background tasks, tests wait for a condition, or
 * for the fake to be quiescent, before they check that something did not happen.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "report/zip_reader.h"
#include "server/access_key.h"
#include "server/server.h"
#include "startup.h"

namespace velmo::testing {
namespace {

const char* edge = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";

// A whole primary launcher on the test double, stopped through its menu.
class TrayTest : public LauncherTest {
 protected:
  // Says whether the fake server answers on the port. The hooks use it on the launcher's threads,
  // so it is read and written under fake.mu.
  bool listening = false;
  // Must be joined before the fixture goes away, since destroying a joinable std::thread ends the
  // whole test program.
  std::thread launcher;

  TrayTest() {
    fake.env["ProgramFiles(x86)"] = "C:\\Program Files (x86)";
    fake.files[edge] = "MZ";
    // The server answers as soon as it was started.
    fake.portAnswers = [this] {
      std::lock_guard l(fake.mu);
      return listening;
    };
    fake.onStart = [this](const ProcessSpec& request) {
      std::lock_guard l(fake.mu);
      // Starting Edge also comes through this hook and must not make the port answer.
      if (request.program == engine) listening = true;
      return Started{};
    };
  }
  // A failed ASSERT leaves the test early with the launcher still running, so the stop belongs
  // here. Tests that already joined the thread skip the click.
  ~TrayTest() override {
    if (launcher.joinable()) {
      fake.click(fake.itemId("Stop and exit"));
      launcher.join();
    }
    // The answers above use this object: let the tasks finish first.
    fake.waitUntil([&] { return fake.quiescent(); });
  }
  // Returns when the menu is complete, which can be before the server is up. Tests that need a
  // running server wait for the third tooltip as well. A failed ASSERT in here leaves only this
  // helper, not the test that called it.
  void run(const std::string& args = "") {
    fake.line = "v.exe" + args;
    launcher = std::thread([] { runLauncher(); });
    ASSERT_TRUE(fake.waitUntil([&] { return fake.itemId("Stop and exit") != -1; }));
  }
  // Takes fake.mu itself and is also called with it held, as in the test with another program on
  // the port, so that mutex must let the same thread lock it again.
  std::size_t count(const std::string& program) {
    std::lock_guard l(fake.mu);
    std::size_t n = 0;
    for (auto& s : fake.started) n += s.request.program == program;
    return n;
  }
  // Waits for at least n starts. To prove that there were no more, a test must also compare count
  // exactly.
  bool waitForCount(const std::string& program, std::size_t n) {
    return fake.waitUntil([&] { return count(program) >= n; });
  }
  // What a click on "Open in web browser" led to, once n things happened.
  std::vector<std::string> callsOfTheBrowserItem(std::size_t n) {
    // Calls from start-up are already in the list, so its present length marks where the new ones
    // begin.
    std::size_t before = 0;
    {
      std::lock_guard l(fake.mu);
      before = fake.calls.size();
    }
    EXPECT_TRUE(fake.click(fake.itemId("Open in web browser")));
    // Waiting for quiescence too lets an unwanted extra call arrive and be part of the result.
    fake.waitUntil([&] { return fake.calls.size() >= before + n && fake.quiescent(); });
    std::lock_guard l(fake.mu);
    return {fake.calls.begin() + long(before), fake.calls.end()};
  }
};

TEST_F(TrayTest, ReadyBuildsIconTooltipAndTheMenu) {
  fake.registry[std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Velmo Books")] = {
      2, "x"};
  run();
  ASSERT_TRUE(waitForCount(edge, 1));
  // The last backup's line, read in the background.
  ASSERT_TRUE(fake.waitUntil(
      [&] { return fake.menu.size() > 4 && fake.menu[4].title == "No backup yet"; }));
  std::lock_guard l(fake.mu);
  // The size test comes first so that a short or empty icon fails the check instead of being read
  // past its end.
  EXPECT_EQ(fake.icon.size() > 6 && fake.icon[2] == 1, true) << "an ICO file";
  EXPECT_EQ(fake.title, "Velmo Books");
  // The list is in menu order and its blank entries count too. The checks by index below (4, 5, 7
  // and 10) depend on that, so a new item in the middle shifts them.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Open Velmo Books", "Open the program window"},
      {"Open in web browser", "http://localhost:3001"},
      {"", ""},
      {"Back up now", "Save a copy of your books to Documents"},
      {"No backup yet", ""},
      {"Second copy: not known yet", ""},
      {"Restore a backup\u2026", "Put a backup of your books back in place"},
      {"Also keep backups in\u2026", "Keep a checked copy of every backup in a second place"},
      {"Open data folder", dataFolder},
      {"", ""},
      {"Start when Windows starts", "Runs in the background after you sign in to Windows"},
      {"", ""},
      {"Save a problem report",
       "Save the logs and settings for support in one file on the Desktop"},
      {"Stop and exit", "Stop Velmo Books on this computer"}};
  // Must be an ASSERT, because the loop indexes the menu by the length of want.
  ASSERT_EQ(fake.menu.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(fake.menu[i].title, want[i].first);
    EXPECT_EQ(fake.menu[i].tooltip, want[i].second);
  }
  EXPECT_EQ(fake.menu[4].kind, "info");
  EXPECT_EQ(fake.menu[5].kind, "info");
  EXPECT_FALSE(fake.menu[5].visible) << "no second place, no second line";
  EXPECT_EQ(fake.menu[7].kind, "check");
  EXPECT_FALSE(fake.checked[fake.menu[7].id]);
  EXPECT_FALSE(fake.menu[7].greyed);
  EXPECT_EQ(fake.menu[10].kind, "check");
  EXPECT_TRUE(fake.checked[fake.menu[10].id]) << "REG_EXPAND_SZ reads as on";
  // The third tooltip is the one for a running server, which is why other tests wait for a size of
  // 3.
  EXPECT_EQ(fake.tooltips,
            (std::vector<std::string>{"Velmo Books - starting...", "Velmo Books - starting...",
                                      "Velmo Books - running at http://localhost:3001"}));
  EXPECT_EQ(fake.started.back().request.commandLine,
            std::string("\"") + edge + "\" --app=http://localhost:3001/?key=" + accessKey +
                " --no-first-run");
  EXPECT_TRUE(validAccessKey(accessKey)) << "the start made this person's key";
}

TEST_F(TrayTest, BackgroundStartsTheServerButOpensNoWindow) {
  run(" --background");
  // By the third tooltip the server is up, so a window that was due would have had its reason to
  // open.
  ASSERT_TRUE(fake.waitUntil([&] { return fake.tooltips.size() == 3; }));
  EXPECT_EQ(count(engine), 1u);
  EXPECT_EQ(count(edge), 0u);
  EXPECT_TRUE(fake.opened.empty());
}

TEST_F(TrayTest, ThreeQuickOpensStartOneServerAndThreeWindows) {
  run(" --background");
  int open = fake.itemId("Open Velmo Books");
  // run does not wait for the server, so these clicks may come while it is still starting. They
  // have to share that one start.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fake.click(open));
  ASSERT_TRUE(waitForCount(edge, 3));
  EXPECT_EQ(count(engine), 1u);
}

TEST_F(TrayTest, MenuItemsDoWhatTheySay) {
  run(" --background");
  ASSERT_TRUE(fake.click(fake.itemId("Open in web browser")));
  ASSERT_TRUE(fake.click(fake.itemId("Open data folder")));
  ASSERT_TRUE(fake.waitUntil([&] { return fake.opened.size() == 2; }));
  // The two items may finish in either order, so they are compared as a set.
  std::set<std::string> opened(fake.opened.begin(), fake.opened.end());
  EXPECT_EQ(opened, (std::set<std::string>{dataFolder, "http://localhost:3001/?key=" + accessKey}));

  ASSERT_TRUE(fake.click(fake.itemId("Back up now")));
  ASSERT_TRUE(fake.waitUntil([&] { return !fake.boxes.empty(); }));
  EXPECT_EQ(fake.boxes[0].text.rfind("No books found in ", 0), 0u);

  // The report runs beside the menu, which listens again at once.
  fake.dirs.insert("C:\\Users\\ana\\Desktop");
  ASSERT_TRUE(fake.click(fake.itemId("Save a problem report")));
  ASSERT_TRUE(fake.waitUntil([&] { return fake.boxes.size() == 2; }));
  EXPECT_EQ(fake.boxes[1].text.rfind("Problem report saved:\nC:\\Users\\ana\\Desktop\\", 0), 0u);
  std::lock_guard l(fake.mu);
  auto zip = readZip(
      fake.files["C:\\Users\\ana\\Desktop\\Velmo Books problem report 20261221-090507.zip"]);
  ASSERT_TRUE(zip);
  // What this launcher knows of the port: the server it runs, and [::1] that it relays.
  const std::string& summary = zip->at("summary.txt").data;
  // A background start opens no window, so the first process started is the server.
  const std::string server = std::to_string(fake.started[0].pid);
  EXPECT_NE(summary.find("  127.0.0.1:3001: answers; Windows does not say which program listens "
                         "(this launcher runs its server as process " +
                         server + ")\r\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("  [::1]:3001: this launcher, which passes it on to its server\r\n"),
            std::string::npos);
}

// A gate that a hook waits at until the test opens it.
struct Gate {
  // Atomic because the test sets armed and open while a launcher thread reads them, and reached
  // goes the other way.
  std::atomic<bool> armed{false}, reached{false}, open{false};
  void pass() {
    // An unarmed gate lets calls through, so the hooks can be in place during start-up without
    // holding it up. Once opened it stays open for later calls.
    if (!armed) return;
    reached = true;
    while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST_F(TrayTest, MenuListensBesideOpenButNotDuringTheFolderAndNotAfterStop) {
  Gate probe, folder;
  fake.onProbe = [&] { probe.pass(); };
  fake.onShellOpen = [&] { folder.pass(); };
  run(" --background");
  // The menu must be listening before the first clickNow, which returns false when the click is
  // dropped.
  ASSERT_TRUE(fake.waitUntil([&] { return fake.tooltips.size() == 3 && fake.listens == 1; }));
  const int open = fake.itemId("Open Velmo Books"), backup = fake.itemId("Back up now");

  // Armed only now, so that the probes of start-up are not caught and the next one belongs to the
  // click on Open.
  probe.armed = true;
  ASSERT_TRUE(fake.clickNow(open));
  ASSERT_TRUE(fake.waitUntil([&] { return probe.reached.load(); }));
  EXPECT_TRUE(fake.clickNow(backup)) << "Open runs beside the menu";
  // Lets the held task go on; otherwise its thread would loop in the gate for good and the fake
  // would not become quiescent.
  probe.open = true;

  folder.armed = true;
  ASSERT_TRUE(fake.click(fake.itemId("Open data folder")));
  // Once the gate is reached the folder is surely being opened, so the dropped click below does
  // not depend on timing.
  ASSERT_TRUE(fake.waitUntil([&] { return folder.reached.load(); }));
  EXPECT_FALSE(fake.clickNow(open)) << "a click while the folder opens is dropped";
  folder.open = true;
  ASSERT_TRUE(fake.click(open)) << "and the menu listens again after it";

  ASSERT_TRUE(fake.click(fake.itemId("Stop and exit")));
  launcher.join();
  EXPECT_FALSE(fake.clickNow(open)) << "nothing listens after Stop and exit";
}

TEST_F(TrayTest, CheckBoxFollowsTheClickAndTheRegistry) {
  run(" --background");
  const std::string value = "Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Velmo Books";
  int box = fake.itemId("Start when Windows starts");
  EXPECT_FALSE(fake.trayChecked(box));
  ASSERT_TRUE(fake.click(box));
  // The click is handled on the launcher's side, so the box changes some time after click returns.
  ASSERT_TRUE(fake.waitUntil([&] { return fake.checked[box]; }));
  EXPECT_EQ(fake.registry[value],
            (std::pair<std::uint32_t, std::string>{
                1, "\"C:\\Program Files\\Velmo Books\\Velmo Books.exe\" --background"}));
  ASSERT_TRUE(fake.click(box));
  ASSERT_TRUE(fake.waitUntil([&] { return !fake.checked[box]; }));
  EXPECT_EQ(fake.registry.count(value), 0u);
}

TEST_F(TrayTest, SignalsSetBeforeTheWatcherWaitsAreServed) {
  // Both signals arrive before the tray is ready: quit wins, open is not served.
  fake.setEvent(openEvent);
  // Both events are set before the launcher thread exists. A signal must stay pending until
  // somebody waits for it, or an early request would be lost.
  fake.setEvent(quitEvent);
  fake.line = "v.exe --background";
  launcher = std::thread([] { runLauncher(); });
  // No menu click is needed: the pending quit alone has to end runLauncher, or this join would
  // hang.
  launcher.join();
  EXPECT_NE(fake.log().find("quit requested by another program\n"), std::string::npos);
  EXPECT_NE(fake.log().find("launcher stopped\n"), std::string::npos);
  EXPECT_EQ(fake.exitRuns.load(), 1);
}

TEST_F(TrayTest, OpenSignalSetBeforeTheWatcherWaitsOpensASecondWindow) {
  fake.setEvent(openEvent);
  run();
  // The start-up action's window and the signal's.
  ASSERT_TRUE(waitForCount(edge, 2));
  EXPECT_EQ(count(engine), 1u);
}

TEST_F(TrayTest, EverySecondStartOpensAWindowAndAStopStillWorksAfterThem) {
  run(" --background");
  ASSERT_TRUE(fake.waitUntil([&] { return fake.tooltips.size() == 3; }));
  for (std::size_t i = 1; i <= 4; ++i) {
    fake.setEvent(openEvent);
    // Waits for each window before the next signal, since setting an event that is already set
    // adds nothing and two starts could merge into one. The launcher itself was start 1, so the
    // first signal is start 2.
    ASSERT_TRUE(waitForCount(edge, i)) << "start " << i + 1;
  }
  fake.setEvent(quitEvent);
  launcher.join();
  EXPECT_NE(fake.log().find("quit requested by another program\n"), std::string::npos);
  EXPECT_EQ(fake.exitRuns.load(), 1);
  // The waits above prove at least four windows; this proves that there was no fifth.
  EXPECT_EQ(count(edge), 4u);
  EXPECT_EQ(count(engine), 1u);
}

TEST_F(TrayTest, AFailedSignalWaitEndsTheWatcherQuietly) {
  // Makes a wait that includes the quit event fail, which is the watcher's wait.
  fake.failingWaits.insert(quitEvent);
  run(" --background");
  ASSERT_TRUE(fake.waitUntil([&] { return fake.tooltips.size() == 3 && fake.quiescent(); }));
  std::size_t watcherWaits = 0;
  for (const auto& handles : fake.waitedOn) {
    // The comparison adds 1 for each wait whose handles include the quit event. A watcher that
    // tried again after the failure would bring the total above 1.
    watcherWaits += std::find(handles.begin(), handles.end(), quitEvent) != handles.end();
  }
  EXPECT_EQ(watcherWaits, 1u) << "the watcher does not wait again";
  EXPECT_EQ(fake.quits.load(), 0);
  EXPECT_EQ(fake.log().find("quit requested"), std::string::npos);
  EXPECT_EQ(count(edge), 0u) << "a failed wait is no open signal";
  EXPECT_TRUE(boxes().empty());
  // The launcher goes on: its menu still works.
  ASSERT_TRUE(fake.click(fake.itemId("Open Velmo Books")));
  ASSERT_TRUE(waitForCount(edge, 1));
}

TEST_F(TrayTest, OpenInWebBrowserStartsTheServerBeforeTheAddressOpens) {
  run(" --background");
  ASSERT_TRUE(fake.waitUntil([&] { return fake.tooltips.size() == 3 && fake.quiescent(); }));
  {
    std::lock_guard l(fake.mu);
    // The port has to go quiet before the process ends, or the launcher could still find a server
    // answering there.
    listening = false;
  }
  fake.endProcess(lastStarted().handle, 1);
  // Its restart waits: the server is down when the item is chosen.
  ASSERT_NE(restartTimer(), 0u);
  ASSERT_TRUE(fake.waitUntil([&] { return fake.quiescent(); }));
  // The order matters here: the engine is started first and the address opened second, so the
  // browser does not meet a dead port.
  EXPECT_EQ(callsOfTheBrowserItem(2),
            (std::vector<std::string>{std::string("start ") + engine,
                                      "open http://localhost:3001/?key=" + accessKey}));
}

TEST_F(TrayTest, OpenInWebBrowserOpensNothingWhenTheServerCannotStart) {
  fake.files.erase(engine);
  run(" --background");
  // The failed start-up shows the first box. Waiting for it keeps it out of the calls counted for
  // the click.
  ASSERT_TRUE(fake.waitUntil([&] { return fake.boxes.size() == 1 && fake.quiescent(); }));
  EXPECT_EQ(callsOfTheBrowserItem(1), std::vector<std::string>{"box"});
  EXPECT_EQ(boxes().back().text.rfind("Velmo Books could not start:\n\n", 0), 0u);
}

TEST_F(TrayTest, ServerEndingWhileRunningWaitsToRestartButNotAfterStop) {
  run(" --background");
  ASSERT_TRUE(fake.waitUntil([&] { return fake.tooltips.size() == 3; }));
  Handle first = lastStarted().handle;
  {
    std::lock_guard l(fake.mu);
    listening = false;
  }
  fake.endProcess(first, 0xC0000005);
  // Kept so that the same timer can be fired later, after the launcher has stopped.
  const Handle restart = restartTimer();
  ASSERT_NE(restart, 0u);
  EXPECT_EQ(fake.tooltips.back(), "Velmo Books - not running");

  // The user does not wait for it.
  ASSERT_TRUE(fake.click(fake.itemId("Open Velmo Books")));
  ASSERT_TRUE(waitForCount(engine, 2));
  fake.click(fake.itemId("Stop and exit"));
  launcher.join();
  // The restart is no longer wanted by then, so firing its timer must not start a third server.
  fake.fireTimer(restart);  // its time comes after the stop
  ASSERT_TRUE(fake.waitUntil([&] {
    std::string log = fake.log();
    // Looks for a second "server ended" beyond the first. If there is not even one, npos + 1 wraps
    // to 0, and the repeated search finds nothing either.
    return log.find("server ended", log.find("server ended") + 1) != std::string::npos &&
           fake.quiescent();
  }));
  EXPECT_TRUE(boxes().empty()) << "no box for a stopped server, nor for the first one";
  EXPECT_EQ(count(engine), 2u) << "nothing starts once the launcher stops";
}

TEST_F(TrayTest, AnotherProgramOnThePortStartsAndOpensNothingButTheDataFolder) {
  // Another program holds [::1]:3001 before the launcher starts.
  fake.relayAnswer = {RelayOutcome::addressInUse, std::nullopt};
  run(" --background");
  ASSERT_TRUE(fake.waitUntil([&] { return fake.boxes.size() == 1; }));
  ASSERT_TRUE(fake.click(fake.itemId("Open Velmo Books")));
  ASSERT_TRUE(fake.click(fake.itemId("Open in web browser")));
  fake.setEvent(openEvent);  // a second start
  // One box from the background start and one each for the two clicks and the open signal make
  // four.
  ASSERT_TRUE(fake.waitUntil([&] { return fake.boxes.size() == 4; }));
  ASSERT_TRUE(fake.click(fake.itemId("Open data folder")));
  ASSERT_TRUE(fake.waitUntil([&] { return fake.opened.size() == 1; }));
  {
    std::lock_guard l(fake.mu);
    EXPECT_EQ(fake.opened, std::vector<std::string>{dataFolder});
    EXPECT_EQ(count(edge), 0u);
    EXPECT_EQ(count(engine), 0u) << "no server is started either";
    for (const auto& box : fake.boxes) {
      EXPECT_EQ(box.style, 0x50010u);
      EXPECT_EQ(box.text.rfind("Velmo Books did not start, for your safety.\n\nPort 3001", 0), 0u);
    }
    EXPECT_EQ(fake.boxes.size(), 4u) << "none for the data folder";
    // The start and the three actions make four attempts, so an earlier failure is not remembered
    // as final.
    EXPECT_EQ(fake.relays.size(), 4u) << "each action tries to take the address again";
  }

  // Once the other program is gone, the next action takes the address and starts.
  {
    std::lock_guard l(fake.mu);
    fake.relayAnswer = {RelayOutcome::listening, std::nullopt};
  }
  ASSERT_TRUE(fake.click(fake.itemId("Open Velmo Books")));
  ASSERT_TRUE(waitForCount(edge, 1));
  EXPECT_EQ(count(engine), 1u);
  // Still the four from before: the action that succeeds adds no box.
  EXPECT_EQ(boxes().size(), 4u);
}

}  // namespace
}  // namespace velmo::testing
