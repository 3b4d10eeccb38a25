/*
 * Drives what follows when a server that had answered ends by itself. One table test feeds facts
 * straight to the decision function. The others run the whole path on a fake system:
 * ensureServer() starts a server, crash() ends it, a timer appears with the chosen delay, and
 * firing it leads to a new start, a box or nothing. Outcomes are awaited with waitUntil() before
 * anything is counted, and checks that something did not happen come after settled(). Every test
 * or table case builds its own Restarts object.
 */
#include "server/restarts.h"

#include <atomic>

#include "fixture.h"
#include "server/quitting.h"
#include "server/readiness.h"
#include "server/server.h"

namespace velmo::testing {
namespace {

// Pins both the delays and the precedence of the facts. Zero, one and two recent restarts give 2,
// 10 and 30 s; three reach the limit. Every verdict other than restart carries a delay of 0.
TEST(AfterUnexpectedEnd, DecidesByTheFacts) {
  struct Case {
    const char* name;
    EndFacts facts;
    AfterEnd what;
    int delayMs;
  };
  // Starts from default facts, so a row names just what differs from a first, ordinary end; the
  // plain {} in the first row is that same state.
  auto facts = [](auto change) {
    EndFacts f;
    change(f);
    return f;
  };
  // The last two rows set several facts at once to fix their order: replaced books win over
  // damaged ones, and damaged ones win over two quick ends and the hold.
  const Case cases[] = {
      {"the first end", {}, AfterEnd::restart, 2000},
      {"after one restart", facts([](EndFacts& f) { f.recentRestarts = 1; }), AfterEnd::restart,
       10'000},
      {"after two", facts([](EndFacts& f) { f.recentRestarts = 2; }), AfterEnd::restart, 30'000},
      {"after three: the limit", facts([](EndFacts& f) { f.recentRestarts = 3; }), AfterEnd::limit,
       0},
      {"held since the limit", facts([](EndFacts& f) { f.held = true; }), AfterEnd::limit, 0},
      {"one quick end is tried again", facts([](EndFacts& f) { f.quickEnd = true; }),
       AfterEnd::restart, 2000},
      {"a quick end after a long run", facts([](EndFacts& f) { f.lastQuickEnd = true; }),
       AfterEnd::restart, 2000},
      {"two quick ends in a row", facts([](EndFacts& f) { f.quickEnd = f.lastQuickEnd = true; }),
       AfterEnd::cannotStart, 0},
      {"damaged books come before all but a restore",
       facts([](EndFacts& f) { f.booksDamaged = f.quickEnd = f.lastQuickEnd = f.held = true; }),
       AfterEnd::damaged, 0},
      {"books being replaced",
       facts([](EndFacts& f) { f.booksReplaced = f.booksDamaged = f.held = true; }),
       AfterEnd::quiet, 0},
  };
  for (const Case& c : cases) {
    const EndVerdict v = afterUnexpectedEnd(c.facts);
    EXPECT_EQ(v.what, c.what) << c.name;
    EXPECT_EQ(v.delayMs, c.delayMs) << c.name;
  }
}

// Has to be the same path that the damaged-books box quotes, because the test puts the bad file
// there.
const char* kBooks = "C:\\Program Files\\Velmo Books\\data\\app.db";

// Created inside the test bodies rather than used as the gtest fixture, so that a table test can
// have a new install for each case.
struct Restarts : Install {
  std::atomic<int> told{0};

  Restarts() {
    // The port answers while the server started last runs.
    fake.portAnswers = [this] {
      std::lock_guard l(fake.mu);
      // The emptiness check guards back() before the first start. Later the port follows the
      // newest server: once its handle is in exits the port is silent, so crash() need not touch
      // portAnswers.
      return !fake.started.empty() && fake.exits.count(fake.started.back().handle) == 0;
    };
  }
  // The server of ours runs for a while, then ends by itself.
  void crash(std::int64_t ranMs = 60'000) {
    // The clock moves before the process ends, so the run time is what the end is judged by. The
    // default of 60 s is far above the quick-end limit, so repeated plain crashes count only
    // towards the restart limit.
    fake.clock += ranMs;
    {
      std::lock_guard l(fake.mu);
      // Written before the end, so that the tail is in place when the end is handled. The indented
      // second line is the one the log quotes.
      fake.files[errorFile] = "Error: disk I/O error\n    at run.js:42\n";
    }
    fake.endProcess(lastStarted().handle, 1);
  }
  bool anyTimer() {
    std::lock_guard l(fake.mu);
    return !fake.timers.empty();
  }
  // Compares the whole text, so other tray notices do not count as restarts.
  std::size_t restartNotices() {
    std::lock_guard l(fake.mu);
    std::size_t n = 0;
    for (auto& notice : fake.notices) n += notice.text == kRestartedText;
    return n;
  }
  // Call this before checking that there is no timer, box or further start: until the work has
  // come to rest, their absence proves nothing.
  bool settled() {
    return fake.waitUntil([&] { return fake.quiescent(); });
  }
};

using RestartsTest = ::testing::Test;

TEST_F(RestartsTest, RestartsAfter2Then10Then30SecondsAndThenShowsTheBoxUntilOpen) {
  Restarts t;
  // Sends the restart message to the fake tray, where restartNotices() counts it.
  whenRestartedTell([](const std::string& text) { sys().trayNotify("Velmo Books", text, false); });
  ASSERT_TRUE(ensureServer());
  // Counts the first server too, so servers - 1 is the number of restarts: 4 servers and 3 notices
  // after the loop.
  std::size_t servers = 1;
  for (int delay : {2000, 10'000, 30'000}) {
    t.crash();
    const Handle timer = t.restartTimer(delay);
    ASSERT_NE(timer, 0u) << delay;
    // The five spaces after "its last line:" are one separator and the line's own indent of four;
    // the log does not trim it.
    EXPECT_NE(t.fake.log().find("server restarts in " + std::to_string(delay / 1000) +
                                " s after an unexpected end: exit status 1; its last line:     "
                                "at run.js:42\n"),
              std::string::npos)
        << t.fake.log();
    EXPECT_EQ(t.tooltips().back(), "Velmo Books - not running");
    EXPECT_EQ(t.startedCount(), servers) << "nothing starts before the delay";
    t.fake.fireTimer(timer);
    ++servers;
    // Waits for the notice, not merely for the new process, before looking at the tooltip, which
    // changes only once the server has answered.
    ASSERT_TRUE(t.fake.waitUntil([&] { return t.restartNotices() == servers - 1; }));
    EXPECT_EQ(t.startedCount(), servers);
    EXPECT_EQ(t.tooltips().back(), "Velmo Books - running at http://localhost:3001");
    EXPECT_TRUE(t.settled());
    EXPECT_FALSE(t.anyTimer()) << "each timer is closed once it served";
  }
  EXPECT_TRUE(t.boxes().empty());

  // The fourth end within 10 minutes: the box with the tail, and no restart.
  t.crash();
  ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.boxes.size() == 1; }));
  EXPECT_EQ(t.boxes()[0].text,
            "Velmo Books stopped unexpectedly.\n\nError: disk I/O error\n    at run.js:42\n\n"
            "Use \"Open Velmo Books\" in the tray menu (the Velmo Books icon in the notification "
            "area, near the clock) to start it again. Your books are not "
            "affected. If it keeps happening, use \"Save a problem report\" in the same menu and "
            "send the file it makes to support@velmobooks.com.");
  EXPECT_EQ(t.boxes()[0].style, 0x50030u);
  EXPECT_TRUE(t.settled());
  EXPECT_FALSE(t.anyTimer());
  EXPECT_EQ(t.startedCount(), servers);
  EXPECT_EQ(t.restartNotices(), 3u);

  // A server started otherwise (an automatic backup's) is not restarted either...
  ASSERT_TRUE(ensureServer());
  t.crash();
  ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.boxes.size() == 2; }));
  EXPECT_TRUE(t.settled());
  EXPECT_FALSE(t.anyTimer());
  // ... until the user opens the program.
  allowRestarts();
  ASSERT_TRUE(ensureServer());
  t.crash();
  // 2 s again shows that allowRestarts() forgets the earlier restarts as well as the hold: they
  // are still less than 10 minutes old and would otherwise reach the limit.
  EXPECT_NE(t.restartTimer(2000), 0u);
  // The callback is registered outside t, so it is taken back before t goes away.
  whenRestartedTell(nullptr);
}

TEST_F(RestartsTest, RestartsOlderThanTenMinutesNoLongerCount) {
  Restarts t;
  ASSERT_TRUE(ensureServer());
  for (int delay : {2000, 10'000}) {
    t.crash();
    const Handle timer = t.restartTimer(delay);
    ASSERT_NE(timer, 0u);
    t.fake.fireTimer(timer);
    // The comparison adds 1 in the second round: 2 servers after the first restart, 3 after the
    // second.
    ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.started.size() == 2 + (delay > 2000); }));
    ASSERT_TRUE(t.settled());
  }
  // The first restart is 10 minutes old now, the second one not quite.
  t.crash(kRestartWindowMs - 60'000);
  // The second server ran 1 minute and the third 9, so the first restart has left the window and
  // the second is still in it. One recent restart gives 10 s; counting both would give 30 s,
  // counting none 2 s.
  EXPECT_NE(t.restartTimer(10'000), 0u);
}

TEST_F(RestartsTest, EachExceptionTellsOrStaysQuietAndNeverRestarts) {
  struct Case {
    const char* name;
    std::function<void(Restarts&)> before;  // once the server answered
    const char* logged;
    const char* boxStarts;  // none: no box
  };
  // The explicit length 23 keeps the bytes after the NUL: 16 for the header with its NUL and 7 for
  // "damaged". Without it the string would stop at 15.
  const Case cases[] = {
      {"books that fail the quick check",
       [](Restarts& t) { t.fake.files[kBooks] = std::string("SQLite format 3\0damaged", 23); },
       "server not restarted: the books are damaged",
       "Velmo Books stopped unexpectedly.\n\nError: disk I/O error\n    at run.js:42\n\nThe "
       "books in C:\\Program Files\\Velmo Books\\data\\app.db are damaged, and there is no good "
       "backup"},
      {"a restore under way",
       [](Restarts&) {
         std::lock_guard lock(serverMu);
         restoring = true;
       },
       "server not restarted: the books are being replaced", nullptr},
      {"an update's setup running", [](Restarts&) { updating = true; },
       "server not restarted: the books are being replaced", nullptr},
      {"stopped on purpose", [](Restarts&) { stopServer(); }, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Restarts t;
    ASSERT_TRUE(ensureServer()) << c.name;
    c.before(t);
    t.crash();
    // Both conditions are needed: the log line shows that the end was noticed, and quiescence that
    // its handling is over, so a missing timer or box is a real result.
    ASSERT_TRUE(t.fake.waitUntil([&] {
      return t.fake.log().find("server ended") != std::string::npos && t.fake.quiescent();
    })) << c.name;
    if (c.logged) {
      EXPECT_NE(t.fake.log().find(c.logged), std::string::npos) << c.name;
    }
    EXPECT_FALSE(t.anyTimer()) << c.name;
    EXPECT_EQ(t.startedCount(), 1u) << c.name;
    if (c.boxStarts) {
      ASSERT_EQ(t.boxes().size(), 1u) << c.name;
      EXPECT_EQ(t.boxes()[0].text.rfind(c.boxStarts, 0), 0u) << t.boxes()[0].text;
    } else {
      EXPECT_TRUE(t.boxes().empty()) << c.name;
    }
  }
  // The quick check ran on the books, and only for the first case's end.
}

TEST_F(RestartsTest, TheWayBackHoldingTheBooksLeavesTheServerDown) {
  Restarts t;
  ASSERT_TRUE(ensureServer());
  // Holds the mutex without setting the restoring flag, so the lock alone has to keep the server
  // down.
  std::unique_lock held(restoreMu);
  t.crash();
  // Awaited while the lock is still held: the handling of the end must report and give up, not
  // block until the mutex is free. Releasing it afterwards brings no late restart.
  ASSERT_TRUE(t.fake.waitUntil(
      [&] { return t.fake.log().find("the books are being replaced") != std::string::npos; }));
  held.unlock();
  EXPECT_TRUE(t.settled());
  EXPECT_FALSE(t.anyTimer());
  EXPECT_EQ(t.startedCount(), 1u);
}

TEST_F(RestartsTest, TwoQuickEndsInARowGetTheCouldNotStartBox) {
  Restarts t;
  ASSERT_TRUE(ensureServer());
  t.crash(1000);  // answered, and ended a second after its start
  const Handle timer = t.restartTimer(2000);
  ASSERT_NE(timer, 0u) << "one quick end may be bad luck";
  t.fake.fireTimer(timer);
  ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.started.size() == 2; }));
  ASSERT_TRUE(t.settled());
  // One millisecond inside the limit. With one recent restart this end would otherwise be given
  // the 10 s delay; the second quick end in a row takes precedence.
  t.crash(kQuickEndMs - 1);
  ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.boxes.size() == 1; }));
  EXPECT_EQ(t.boxes()[0].text.rfind(
                "Velmo Books could not start.\n\nError: disk I/O error\n    at run.js:42\n\n"
                "Please run the latest setup again.",
                0),
            0u)
      << t.boxes()[0].text;
  EXPECT_TRUE(t.settled());
  EXPECT_FALSE(t.anyTimer());
  EXPECT_NE(t.fake.log().find("server not restarted: it ended within 5 s of its start twice"),
            std::string::npos);
}

TEST_F(RestartsTest, WhatHappensDuringTheDelayDecidesAgain) {
  struct Case {
    const char* name;
    std::function<void(Restarts&)> during;
    // Includes the first server. Where ensureServer() runs during the delay, the 2 are the crashed
    // one and the one it opened; a 3 would mean that the timer had started another.
    std::size_t servers;  // started in all
    const char* logged;
  };
  const Case cases[] = {
      {"a stop request", [](Restarts&) { beginExit(); }, 1, nullptr},
      {"a second start opened it meanwhile", [](Restarts&) { ASSERT_TRUE(ensureServer()); }, 2,
       "server not restarted: one was started meanwhile"},
      {"a restore began",
       [](Restarts&) {
         std::lock_guard lock(serverMu);
         restoring = true;
       },
       1, "server not restarted: the books are being replaced"},
  };
  for (const Case& c : cases) {
    Restarts t;
    ASSERT_TRUE(ensureServer()) << c.name;
    t.crash();
    const Handle timer = t.restartTimer(2000);
    ASSERT_NE(timer, 0u) << c.name;
    c.during(t);
    t.fake.fireTimer(timer);
    EXPECT_TRUE(t.settled()) << c.name;
    EXPECT_EQ(t.startedCount(), c.servers) << c.name;
    EXPECT_EQ(t.restartNotices(), 0u) << c.name;
    if (c.logged) {
      EXPECT_NE(t.fake.log().find(c.logged), std::string::npos) << c.name;
    }
  }
}

TEST_F(RestartsTest, ARestartThatCannotStartIsToldAndNotTriedAgain) {
  Restarts t;
  ASSERT_TRUE(ensureServer());
  t.crash();
  const Handle timer = t.restartTimer(2000);
  ASSERT_NE(timer, 0u);
  // Must be set before the timer fires, or the new server would count as answering and its end as
  // one more crash with a delay.
  t.fake.portAnswers = [] { return false; };
  t.fake.fireTimer(timer);
  ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.started.size() == 2; }));
  t.fake.endProcess(t.lastStarted().handle, 9);  // it ends before it answers
  ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.boxes.size() == 1; }));
  EXPECT_EQ(t.boxes()[0].text.rfind("Velmo Books could not start.", 0), 0u);
  EXPECT_TRUE(t.settled());
  EXPECT_FALSE(t.anyTimer());
  EXPECT_EQ(t.startedCount(), 2u);
  EXPECT_EQ(t.restartNotices(), 0u);
}

TEST_F(RestartsTest, OpenWhileTheLimitsBoxStandsAllowsRestartsAgain) {
  Restarts t;
  ASSERT_TRUE(ensureServer());
  for (int delay : {2000, 10'000, 30'000}) {
    t.crash();
    const Handle timer = t.restartTimer(delay);
    ASSERT_NE(timer, 0u);
    t.fake.fireTimer(timer);
    ASSERT_TRUE(t.settled());
    // Makes sure that the newest handle belongs to a living server, so the next crash() ends that
    // one and not the server that is already gone.
    ASSERT_TRUE(t.fake.waitUntil([&] { return !t.fake.exits.count(t.lastStarted().handle); }));
  }
  std::mutex standing;
  std::unique_lock box(standing);
  // Keeps whoever shows the box inside the call until box.unlock(), so all that follows happens
  // with the box still open.
  t.fake.onBox = [&] { std::lock_guard wait(standing); };  // the user has not answered yet
  t.crash();
  ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.boxes.size() == 1; }));
  allowRestarts();  // "Open", with the box still there
  ASSERT_TRUE(ensureServer());
  t.crash();
  // The timer has to appear while the first box still stands: an open box may neither hold up the
  // handling of a later end nor bring back the hold that allowRestarts() lifted.
  EXPECT_NE(t.restartTimer(2000), 0u);
  // Has to come before settled(), since the call showing the box cannot return until the mutex is
  // free.
  box.unlock();
  EXPECT_TRUE(t.settled());
}

}  // namespace
}  // namespace velmo::testing
