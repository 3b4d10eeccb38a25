/*
 * Follows a server to its end in three ways: by itself, through onExit, and through stopRequest,
 * which asks the user's primary launcher to quit. Time is read from the fake's clock, so waits of
 * 10 or 15 seconds can be measured closely. Hooks such as onProbe, onSleep and answersAt change
 * the port or the mutex as that clock moves on. A server has to be started while the port is
 * silent, since an answering port keeps startServer from starting one.
 */
#include "server/stopping.h"
#include "fixture.h"
#include "server/readiness.h"
#include "server/server.h"
#include "server/tooltip.h"

namespace velmo::testing {
namespace {

using StoppingTest = LauncherTest;

TEST_F(StoppingTest, UnexpectedEndPastTheRestartsShowsTheWarningWithTheTail) {
  // Three ends within minutes were mended by restarts.
  for (int delay : {2000, 10'000, 30'000}) {
    ASSERT_EQ(startServer(), std::nullopt);
    ASSERT_TRUE(showRunning(currentServer()));
    fake.clock += 60'000;
    fake.endProcess(lastStarted().handle, 3);
    // The wait grows with each end, 2, 10 and then 30 seconds; a result of 0 means that no such
    // timer was set.
    const Handle timer = restartTimer(delay);
    ASSERT_NE(timer, 0u);
    // The next round starts the server itself, so the timer is not left to do it.
    fake.closeHandle(timer);
    ASSERT_TRUE(fake.waitUntil([&] { return fake.quiescent(); }));
    ASSERT_FALSE(currentServer());
  }
  fake.tooltips.clear();
  ASSERT_EQ(startServer(), std::nullopt);
  ASSERT_TRUE(showRunning(currentServer()));  // it answered
  fake.clock += 60'000;
  // Written after the start, because starting empties this file. Its last newline does not reach
  // the box text below.
  fake.files[errorFile] = "Error: SQLITE_CORRUPT\n    at open (run.js:9)\n";
  fake.endProcess(lastStarted().handle, 3);
  ASSERT_TRUE(fake.waitUntil([&] { return !fake.boxes.empty(); }));
  EXPECT_EQ(boxes()[0].text,
            "Velmo Books stopped unexpectedly.\n\nError: SQLITE_CORRUPT\n    at open (run.js:9)"
            "\n\nUse \"Open Velmo Books\" in the tray menu (the Velmo Books icon in the "
            "notification area, near the clock) to start it again. Your books are not "
            "affected. If it keeps happening, use \"Save a problem report\" in the same menu and "
            "send the file it makes to support@velmobooks.com.");
  EXPECT_EQ(boxes()[0].style, 0x50030u);
  EXPECT_EQ(tooltips(), (std::vector<std::string>{"Velmo Books - running at http://localhost:3001",
                                                  "Velmo Books - not running"}));
  EXPECT_NE(fake.log().find("server ended: exit status 3\n"), std::string::npos);

  // The next start makes a fresh server with truncated output files.
  ASSERT_EQ(startServer(), std::nullopt);
  // Three mended rounds, the start that ended in the box, and this one: 3 + 1 + 1.
  EXPECT_EQ(startedCount(), 5u);
  EXPECT_EQ(fake.files[errorFile], "");
}

TEST_F(StoppingTest, ExitStopsTheServerSilentlyAndWaitsForThePort) {
  jobHandle = 5;
  bool listening = true;
  fake.portAnswers = [&] { return listening; };
  fake.onStart = [](const ProcessSpec&) { return Started{}; };
  serverCmd = nullptr;
  // Silent for the start, answering straight after it, as a server that has come up would.
  listening = false;
  ASSERT_EQ(startServer(), std::nullopt);
  listening = true;
  std::int64_t start = fake.clock;
  // The port closes at the first probe more than 600 ms after the exit began, and just if the job
  // was terminated: an onExit that waited without stopping the server would run into its deadline.
  fake.onProbe = [&] {
    if (!fake.terminatedJobs.empty() && fake.clock - start > 600) listening = false;
  };
  onExit();
  EXPECT_LT(fake.clock - start, 10'000);
  EXPECT_NE(fake.log().find("launcher stopped\n"), std::string::npos);
  ASSERT_TRUE(fake.waitUntil([&] { return fake.log().find("server ended") != std::string::npos; }));
  EXPECT_TRUE(boxes().empty());
}

TEST_F(StoppingTest, ExitWaitsTenSecondsAtMostForItsServersPort) {
  // A server of ours that will not let go of the port.
  fake.onStart = [](const ProcessSpec&) { return Started{}; };
  ASSERT_EQ(startServer(), std::nullopt);
  fake.portAnswers = [] { return true; };
  std::int64_t start = fake.clock;
  onExit();
  EXPECT_GE(fake.clock - start, 10'000);
  EXPECT_LE(fake.clock - start, 10'300) << "one poll at most after the deadline";
  EXPECT_NE(fake.log().find("launcher stopped"), std::string::npos);
}

TEST_F(StoppingTest, ExitWaitsForNoPortThatNoServerOfOursHolds) {
  // Another person's server, or any other program: nothing here can close it.
  fake.portAnswers = [] { return true; };
  std::int64_t start = fake.clock;
  onExit();
  // The clock has not moved and the port was not even probed: without a server of its own, onExit
  // has nothing to wait for.
  EXPECT_EQ(fake.clock - start, 0);
  EXPECT_TRUE(fake.ports.empty());
  EXPECT_TRUE(fake.terminatedProcesses.empty());
  EXPECT_NE(fake.log().find("launcher stopped"), std::string::npos);
}

TEST_F(StoppingTest, StopRequestReturnsOnceThePrimaryHasEndedOrAfter15Seconds) {
  // No primary launcher of this user: nothing to wait for, whatever holds the port.
  fake.portAnswers = [] { return true; };
  stopRequest();
  // The quit event is set even when no primary is found.
  EXPECT_EQ(fake.setEvents, std::vector<Handle>{quitEvent});
  EXPECT_TRUE(fake.ports.empty());
  EXPECT_EQ(fake.mutexOpens, std::vector<std::string>{"Local\\VelmoBooks-running-3001"});
  EXPECT_EQ(fake.log(), "") << "nothing to tell of";

  struct Case {
    const char* name;
    std::int64_t endsAfter;     // when the primary's mutex goes; -1: never
    std::int64_t addressUntil;  // until when its [::1] still answers, from the start
    bool portOpen;              // 127.0.0.1 answers throughout (another person's server)
    std::int64_t least, most;   // how long the request takes
    std::string logged;
  };
  const Case cases[] = {
      {"a primary that never ends", -1, 0, true, 15'000, 15'100,
       "stop request: the launcher had not ended after 15 s"},
      {"one that ends while another program holds the port", 2'000, 0, true, 2'000, 2'100,
       "stop request: the launcher has ended after 2000 ms"},
      // Its port closed long before: it still ran, and a start now would find it.
      {"one whose port closed before it ended", 3'000, 0, false, 3'000, 3'100,
       "stop request: the launcher has ended after 3000 ms"},
      {"one whose last moments still hold [::1]", 1'000, 1'600, false, 1'600, 1'700,
       "stop request: the launcher has ended after 1600 ms"},
      {"[::1] held by another program: a few seconds at most", 1'000, 60'000, false, 6'000, 6'100,
       "stop request: the launcher has ended after 6000 ms"},
  };
  for (const auto& c : cases) {
    Install t;
    const std::int64_t start = t.fake.clock;
    t.fake.mutexTaken = c.endsAfter != 0;
    // The mutex goes during a sleep, so the request has to look for it again while it waits.
    t.fake.onSleep = [&] {
      std::lock_guard l(t.fake.mu);
      if (c.endsAfter >= 0 && t.fake.clock - start >= c.endsAfter) t.fake.mutexTaken = false;
    };
    t.fake.answersAt = [&](const std::string& address) {
      return address == "::1" ? t.fake.clock - start < c.addressUntil : c.portOpen;
    };
    stopRequest();
    EXPECT_GE(t.fake.clock - start, c.least) << c.name;
    EXPECT_LE(t.fake.clock - start, c.most) << c.name;
    // The whole log is compared, so one line and no more is allowed.
    EXPECT_EQ(t.fake.log(), "2026-12-21 09:05:07 " + c.logged + "\n") << c.name;
    EXPECT_TRUE(t.boxes().empty()) << c.name;
  }
}

}  // namespace
}  // namespace velmo::testing
