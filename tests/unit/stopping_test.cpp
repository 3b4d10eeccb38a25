#include "stopping.h"
#include "fixture.h"
#include "readiness.h"
#include "server.h"

namespace velmo::testing {
namespace {

using StoppingTest = LauncherTest;

TEST_F(StoppingTest, UnexpectedEndShowsTheWarningWithTheTail) {
  ASSERT_EQ(startServer(), std::nullopt);
  ASSERT_TRUE(showRunning(currentServer()));  // it answered
  fake.files[errorFile] = "Error: SQLITE_CORRUPT\n    at open (run.js:9)\n";
  fake.endProcess(lastStarted().handle, 3);
  ASSERT_TRUE(fake.waitUntil([&] { return !fake.boxes.empty(); }));
  EXPECT_EQ(boxes()[0].text,
            "Velmo Books stopped unexpectedly.\n\nError: SQLITE_CORRUPT\n    at open (run.js:9)"
            "\n\nUse \"Open Velmo Books\" in the tray menu to start it again. Your books are not "
            "affected. If it keeps happening, send the file C:\\Program Files\\Velmo "
            "Books\\data\\server-errors.log to support@velmobooks.com.");
  EXPECT_EQ(boxes()[0].style, 0x50030u);
  EXPECT_EQ(tooltips(), (std::vector<std::string>{"Velmo Books - running at http://localhost:3001",
                                                  "Velmo Books - stopped"}));
  EXPECT_NE(fake.log().find("server ended: exit status 3\n"), std::string::npos);

  // The next start makes a fresh server with truncated output files.
  ASSERT_EQ(startServer(), std::nullopt);
  EXPECT_EQ(startedCount(), 2u);
  EXPECT_EQ(fake.files[errorFile], "");
}

TEST_F(StoppingTest, ExitStopsTheServerSilentlyAndWaitsForThePort) {
  jobHandle = 5;
  bool listening = true;
  fake.portAnswers = [&] { return listening; };
  fake.onStart = [](const ProcessSpec&) { return Started{}; };
  serverCmd = nullptr;
  listening = false;
  ASSERT_EQ(startServer(), std::nullopt);
  listening = true;
  std::int64_t start = fake.clock;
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
  EXPECT_EQ(fake.clock - start, 0);
  EXPECT_TRUE(fake.ports.empty());
  EXPECT_TRUE(fake.terminatedProcesses.empty());
  EXPECT_NE(fake.log().find("launcher stopped"), std::string::npos);
}

TEST_F(StoppingTest, StopRequestWaitsForThePortOrThePrimarysEndUpTo15Seconds) {
  // No primary launcher of this user: nothing to wait for, whatever holds the port.
  fake.portAnswers = [] { return true; };
  stopRequest();
  EXPECT_EQ(fake.setEvents, std::vector<Handle>{quitEvent});
  EXPECT_TRUE(fake.ports.empty());
  EXPECT_EQ(fake.mutexOpens, std::vector<std::string>{"Local\\VelmoBooks-running-3001"});

  // A primary whose port stays open.
  fake.mutexTaken = true;
  std::int64_t start = fake.clock;
  stopRequest();
  EXPECT_GE(fake.clock - start, 15'000);
  EXPECT_LE(fake.clock - start, 15'300) << "one poll at most after the deadline";

  // A primary that ends while the port stays open (another person's server holds it).
  start = fake.clock;
  fake.onProbe = [&] {
    std::lock_guard l(fake.mu);
    if (fake.clock - start >= 2'000) fake.mutexTaken = false;
  };
  stopRequest();
  EXPECT_GE(fake.clock - start, 2'000);
  EXPECT_LE(fake.clock - start, 2'400);

  // A primary whose port closes: the first probe that sees it ends the wait.
  fake.mutexTaken = true;
  fake.onProbe = nullptr;
  fake.portAnswers = [] { return false; };
  start = fake.clock;
  stopRequest();
  EXPECT_EQ(fake.clock - start, 0);
  EXPECT_EQ(fake.log(), "") << "the requesting process logs nothing";
  EXPECT_TRUE(boxes().empty());
}

}  // namespace
}  // namespace velmo::testing
