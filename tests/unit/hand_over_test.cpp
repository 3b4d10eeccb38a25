// A start that finds a primary launcher: it hands over, or, when that one is
// ending, waits for its end within a bound and becomes the primary; and the
// ending launcher's side: its mark, and no open signal served on the way out.

#include "hand_over.h"

#include <algorithm>

#include "books/restore_ui.h"
#include "fixture.h"
#include "server/quitting.h"
#include "server/readiness.h"
#include "server/server.h"
#include "startup.h"

namespace velmo::testing {
namespace {

const std::string endingName = "Local\\VelmoBooks-ending-3001";
const std::string openName = "Local\\VelmoBooks-open-3001";
const std::string waits = "a start (%s) waits for the launcher that is stopping to end";

std::string waitLine(const std::string& mode) {
  std::string line = waits;
  return line.replace(line.find("%s"), 2, mode);
}

// The launcher that runs already, as the start sees it: its "running" mutex,
// its mark once it is ending, its signal watcher and the [::1] it holds.
struct Primary {
  std::int64_t endsAt = -1;    // the mutex goes (and the mark with it); -1: never
  std::int64_t markAt = -1;    // it begins to end (the mark appears); 0: before the start
  std::int64_t addressTo = 0;  // its [::1] answers until then
  bool watches = true;         // its watcher takes an "open" signal at once
  bool anotherAfter = false;   // once it has ended, another primary runs (not ending)
};

struct Case {
  const char* name;
  const char* args;
  Primary primary;
  std::vector<std::string> logged;  // the log's lines, without their time
  bool becomesPrimary;
  bool signalled;    // the "open" event was signalled
  bool openLeftSet;  // a signal left for the primary's first wait
  std::int64_t least, most;
  bool box = false;
};

std::vector<std::string> logLines(FakePlatform& f) {
  std::vector<std::string> lines;
  const std::string log = f.log();
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find('\n', at);
    lines.push_back(log.substr(at + 20, end - at - 20));
    at = end + 1;
  }
  return lines;
}

TEST(HandOver, AStartWaitsForALauncherThatIsEndingAndBecomesThePrimary) {
  const Case cases[] = {
      {"a primary that goes on: handed over at once", "", {}, {}, false, true, false, 0, 20},
      {"a primary still starting: the signal waits for its first wait",
       "",
       {.watches = false},
       {},
       false,
       true,
       true,
       2'000,
       2'020},
      {"a primary that is ending: waited for, and this start takes over",
       "",
       {.endsAt = 2'000, .markAt = 0, .addressTo = 2'500, .watches = false},
       {waitLine(""), "the launcher that was stopping has ended after 2.5 s",
        "launcher 10.86 started ()", "tray: stop here"},
       true,
       false,
       false,
       2'500,
       2'600},
      {"one that begins to end before it takes the signal: the signal is taken back",
       "",
       {.endsAt = 1'000, .markAt = 10, .watches = false},
       {waitLine(""), "the launcher that was stopping has ended after 1.0 s",
        "launcher 10.86 started ()", "tray: stop here"},
       true,
       true,
       false,
       1'000,
       1'100},
      {"a start in the background waits too",
       " --background",
       {.endsAt = 700, .markAt = 0},
       {waitLine("--background"), "the launcher that was stopping has ended after 0.7 s",
        "launcher 10.86 started (--background)", "tray: stop here"},
       true,
       false,
       false,
       700,
       800},
      {"a restore waits, and this launcher restores",
       " --restore C:\\backup.db",
       {.endsAt = 300, .markAt = 0},
       {waitLine("--restore"), "the launcher that was stopping has ended after 0.3 s",
        "launcher 10.86 started (--restore)", "tray: stop here"},
       true,
       false,
       false,
       300,
       400},
      {"another start took over meanwhile: handed over to that one",
       "",
       {.endsAt = 500, .markAt = 0, .anotherAfter = true},
       {waitLine(""), "handed over to the launcher that started meanwhile"},
       false,
       true,
       false,
       500,
       620},
      {"one that never ends: 30 s, then a box",
       "",
       {.markAt = 0},
       {waitLine(""), "not started: the launcher that was stopping had not ended after 30 s"},
       false,
       false,
       false,
       30'000,
       30'100,
       true},
  };
  for (const auto& c : cases) {
    Install t;
    FakePlatform& f = t.fake;
    appDir = dataDir = nodeExe = "";
    const Primary p = c.primary;
    const std::int64_t start = f.clock;
    f.mutexTaken = true;
    if (p.markAt == 0) f.otherMutexes.insert(endingName);
    const Handle open = f.createEvent(openName).handle;
    if (p.watches) f.whenSignalled({open}, [](int) {});
    f.onSleep = [&] {
      std::lock_guard l(f.mu);
      const std::int64_t now = f.clock - start;
      if (p.markAt > 0 && now >= p.markAt && (p.endsAt < 0 || now < p.endsAt)) {
        f.otherMutexes.insert(endingName);
      }
      if (p.endsAt >= 0 && now >= p.endsAt) {
        f.mutexTaken = p.anotherAfter;  // the running mutex first, then the mark
        f.otherMutexes.erase(endingName);
      }
    };
    f.answersAt = [&](const std::string& address) {
      return address == "::1" && f.clock - start < p.addressTo;
    };
    f.line = "\"" + f.exe + "\"" + c.args;
    f.trayError = "stop here";
    runLauncher();

    EXPECT_EQ(logLines(f), c.logged) << c.name;
    EXPECT_EQ(std::count(f.setEvents.begin(), f.setEvents.end(), open) > 0, c.signalled) << c.name;
    EXPECT_EQ(f.eventSet[open], c.openLeftSet) << c.name;
    EXPECT_GE(f.clock - start, c.least) << c.name;
    EXPECT_LE(f.clock - start, c.most) << c.name;
    const std::size_t runningMade = std::count(f.mutexNames.begin(), f.mutexNames.end(),
                                               std::string("Local\\VelmoBooks-running-3001"));
    EXPECT_EQ(runningMade, c.becomesPrimary || p.anotherAfter ? 2u : 1u) << c.name;
    ASSERT_EQ(f.boxes.size(), c.box ? 1u : 0u) << c.name;
    if (c.box) {
      EXPECT_EQ(f.boxes[0].text,
                "Velmo Books could not start:\n\nThe Velmo Books that was stopping had not ended "
                "after 30 seconds. Wait a moment, and then start Velmo Books again. If it still "
                "does not start, restart the computer. Your books are not affected.");
      EXPECT_EQ(f.boxes[0].style, 0x50010u);
    }
    // Every handle of the running mutex that this start made is let go.
    for (Handle h : f.mutexHandles) {
      EXPECT_NE(std::find(f.closed.begin(), f.closed.end(), h), f.closed.end()) << c.name;
    }
    // The restore this primary was to make at its tray's start: not for later tests.
    if (std::string(c.args).find("--restore") != std::string::npos) runRestoreAtStart();
  }
}

TEST(HandOver, AMarkOfAnotherAccountIsNeverTakenForAnEndingLauncher) {
  Install t;
  FakePlatform& f = t.fake;
  f.mutexTaken = true;
  f.foreignNames.insert(endingName);
  const Handle open = f.createEvent(openName).handle;
  f.whenSignalled({open}, [](int) {});
  f.line = "v.exe";
  runLauncher();
  EXPECT_EQ(f.setEvents, std::vector<Handle>{open}) << "handed over as to any primary";
  EXPECT_EQ(f.log(), "");
  EXPECT_TRUE(f.boxes.empty());
}

// The ending launcher's side: its mark from its quit on, no "open" signal
// served on the way out, and the mark closed only after the running mutex.
TEST(HandOver, AnEndingLauncherMarksItselfAndServesNoOpenSignal) {
  Install t;
  FakePlatform& f = t.fake;
  f.line = "\"" + f.exe + "\" --background";
  bool up = false;
  f.portAnswers = [&] { return up; };
  f.onStart = [&](const ProcessSpec&) {
    up = true;
    return Started{};
  };
  std::thread launcher([] { runLauncher(); });
  int quit = -1;
  ASSERT_TRUE(f.waitUntil([&] { return (quit = f.itemId("Stop and exit")) != -1; }));
  ASSERT_TRUE(f.waitUntil([&] { return f.started.size() == 1 && f.waitedOn.size() >= 2; }));
  Handle open = 0;
  {
    std::lock_guard l(f.mu);
    open = f.events[openName];
  }
  // A second start signals while the exit waits for the server's port.
  bool signalled = false;
  f.onProbe = [&] {
    {
      std::lock_guard l(f.mu);
      if (signalled || std::count(f.mutexNames.begin(), f.mutexNames.end(), endingName) == 0) {
        return;
      }
    }
    signalled = true;
    f.setEvent(open);
    f.waitUntil([&] {
      return f.log().find("a start while stopping: left to that start") != std::string::npos;
    });
    up = false;
  };
  ASSERT_TRUE(f.click(quit));
  launcher.join();
  EXPECT_TRUE(signalled);
  EXPECT_EQ(f.started.size(), 1u) << "no server started on the way out";
  EXPECT_TRUE(f.opened.empty());
  // The watcher listens for a quit request only from then on.
  EXPECT_NE(std::find(f.waitedOn.begin(), f.waitedOn.end(), std::vector<Handle>{quitEvent}),
            f.waitedOn.end());
  ASSERT_EQ(f.mutexNames, (std::vector<std::string>{"Local\\VelmoBooks-running-3001", endingName}));
  const auto at = [&](Handle h) { return std::find(f.closed.begin(), f.closed.end(), h); };
  ASSERT_NE(at(f.mutexHandles[0]), f.closed.end());
  ASSERT_NE(at(f.mutexHandles[1]), f.closed.end());
  EXPECT_LT(at(f.mutexHandles[0]), at(f.mutexHandles[1]))
      << "the running mutex first: a waiting start never sees it without the mark";
}

}  // namespace
}  // namespace velmo::testing
