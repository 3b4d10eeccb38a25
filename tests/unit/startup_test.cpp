/*
 * Runs the launcher's start-up on a fake platform and checks which course it takes: become the
 * primary, hand over to a running one, do a one-shot job, or refuse because another account made a
 * named object. A test sets the command line and the state of the fake, calls runLauncher, then
 * reads back the events, mutex names, boxes and log text that the fake recorded. The globals that
 * start-up fills outlive a test, so the fixture blanks them first. Loops take a fresh fake for
 * each case, so that nothing recorded in one pass counts in the next.
 */
#include "startup.h"
#include "fixture.h"

namespace velmo::testing {
namespace {

class StartupTest : public LauncherTest {
 protected:
  StartupTest() {
    // With these blank, a filled value after the run proves that start-up itself set it.
    appDir = dataDir = nodeExe = "";
    quitEvent = openEvent = 0;
    fake.events.clear();  // the start-up must make its own
    fake.files.erase(engine);
  }
  // args must bring its own leading space, because it is joined straight to the quoted program
  // path.
  void start(const std::string& args) {
    fake.line = "\"" + fake.exe + "\"" + args;
    // The primary's tray loop would run until quit; end it at once.
    fake.trayError = "stop here";
    runLauncher();
  }
  // 0 for an event that was never made.
  Handle event(const std::string& kind) {
    std::lock_guard l(fake.mu);
    auto it = fake.events.find("Local\\VelmoBooks-" + kind + "-3001");
    return it == fake.events.end() ? 0 : it->second;
  }
};

TEST(ObjName, NamesTheObjectsFromProductAndPort) {
  EXPECT_EQ(objName("quit"), "Local\\VelmoBooks-quit-3001");
  EXPECT_EQ(objName("open"), "Local\\VelmoBooks-open-3001");
  EXPECT_EQ(objName("running"), "Local\\VelmoBooks-running-3001");
}

TEST_F(StartupTest, PrimarySetsFoldersLogsTheStartLineAndMakesTheJob) {
  start(" --Foo extra");
  EXPECT_EQ(appDir, installDir);
  EXPECT_EQ(dataDir, dataFolder);
  // The path is set although the fixture erased the engine's file.
  EXPECT_EQ(nodeExe, engine);
  EXPECT_EQ(fake.madeDirs, std::vector<std::string>{dataFolder});
  EXPECT_NE(event("quit"), 0u);
  EXPECT_NE(event("open"), 0u);
  EXPECT_EQ(fake.mutexNames, std::vector<std::string>{"Local\\VelmoBooks-running-3001"});
  EXPECT_NE(jobHandle, 0u);
  // Of " --Foo extra" the start line keeps the first argument alone, in lower case.
  EXPECT_EQ(fake.log(),
            "2026-12-21 09:05:07 launcher 10.86 started (--foo)\n"
            "2026-12-21 09:05:07 tray: stop here\n");
  EXPECT_TRUE(fake.setEvents.empty());
}

TEST_F(StartupTest, SecondLauncherHandsOverQuietly) {
  struct Case {
    const char* args;
    bool signalsOpen;
  };
  // The first argument decides the mode: " --background --stop" is a background start and signals
  // nothing, while " --STOP --background" in the next test is a stop. The quoted case yields an
  // argument that begins with a space, so it is not the flag and counts as a plain start.
  const Case cases[] = {{"", true},
                        {" --BACKGROUND", false},
                        {" \" --background\"", true},
                        {" --background --stop", false}};
  for (const auto& c : cases) {
    FakePlatform& f = freshFake();
    // Makes the running mutex look held, so this start finds a primary.
    f.mutexTaken = true;
    // The primary's signal watcher, which takes the signal at once.
    f.whenSignalled({f.createEvent("Local\\VelmoBooks-open-3001").handle}, [](int) {});
    f.line = "\"" + f.exe + "\"" + c.args;
    runLauncher();
    EXPECT_EQ(f.setEvents.size(), c.signalsOpen ? 1u : 0u) << c.args;
    if (c.signalsOpen) {
      EXPECT_EQ(f.setEvents[0], f.events["Local\\VelmoBooks-open-3001"]) << c.args;
    }
    // The fresh fake holds no files, so even one log line would show here.
    EXPECT_TRUE(f.files.empty()) << "nothing logged: " << c.args;
    EXPECT_TRUE(f.boxes.empty()) << c.args;
    EXPECT_EQ(f.quits.load(), 0) << c.args;
  }
}

TEST_F(StartupTest, OneShotModesBypassTheInstanceDecision) {
  start(" --STOP --background");
  // A stop request does not claim the running mutex, or it could pass for a primary itself.
  EXPECT_TRUE(fake.mutexNames.empty());
  ASSERT_NE(event("quit"), 0u) << "the quit event a primary waits on was made";
  EXPECT_EQ(fake.setEvents, std::vector<Handle>{event("quit")});
  EXPECT_EQ(fake.log(), "");

  FakePlatform& f = freshFake();
  // A primary is running, yet the backup does its own work and neither claims the mutex nor hands
  // over.
  f.mutexTaken = true;
  f.line = "v.exe --Backup";
  runLauncher();
  EXPECT_TRUE(f.mutexNames.empty());
  EXPECT_TRUE(f.setEvents.empty()) << "the primary is not signalled";
  ASSERT_EQ(f.boxes.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a "starts with" check.
  EXPECT_EQ(f.boxes[0].text.rfind("No books found in ", 0), 0u);
}

TEST_F(StartupTest, PrimaryRunsTheTrayUntilQuitThenReleasesTheMutex) {
  fake.line = "v.exe";
  fake.onStart = [](const ProcessSpec&) { return Started{}; };
  // runLauncher blocks in the tray loop until quit, so it needs a thread of its own while the test
  // clicks.
  std::thread launcher([] { runLauncher(); });
  int quit = -1;
  // itemId gives -1 until the menu has the item, so this waits for the tray to be built.
  ASSERT_TRUE(fake.waitUntil([&] { return (quit = fake.itemId("Stop and exit")) != -1; }));
  ASSERT_TRUE(fake.click(quit));
  launcher.join();
  EXPECT_EQ(fake.exitRuns.load(), 1);
  std::lock_guard l(fake.mu);
  EXPECT_NE(fake.log().find("launcher stopped"), std::string::npos);
  EXPECT_FALSE(fake.closed.empty());
}

TEST_F(StartupTest, AnArgumentWithLineBreaksCannotForgeALogLine) {
  // The quotes keep the line break inside one argument. It must come out as the visible characters
  // \r\n, so the log still has two real lines, not three.
  start(" \"--foo\r\n2026-12-21 09:05:07 launcher stopped\"");
  EXPECT_EQ(fake.log(),
            "2026-12-21 09:05:07 launcher 10.86 started (--foo\\r\\n2026-12-21 09:05:07 launcher "
            "stopped)\n"
            "2026-12-21 09:05:07 tray: stop here\n");
}

TEST_F(StartupTest, ObjectsOfAnotherAccountAreNeverUsed) {
  struct Case {
    const char* kind;  // made first by another account
    const char* args;
  };
  // Stop and backup are refused here as well, so the ownership of these names matters before the
  // mode's own work begins.
  const Case cases[] = {{"quit", ""},        {"open", ""},
                        {"running", ""},     {"running", " --background"},
                        {"quit", " --stop"}, {"open", " --backup"}};
  for (const auto& c : cases) {
    FakePlatform& f = freshFake();
    const std::string name = std::string("Local\\VelmoBooks-") + c.kind + "-3001";
    f.foreignNames.insert(name);
    // For "running" the mutex is both taken and foreign. Start-up must refuse, not take its holder
    // for a primary and hand over in silence.
    f.mutexTaken = std::string(c.kind) == "running";  // it exists, under that name
    f.line = "v.exe" + std::string(c.args);
    // Had start-up gone on to the tray, this text would be in the log and break the exact
    // comparison below.
    f.trayError = "the tray loop ran";
    runLauncher();
    const std::string what = std::string(c.kind) + c.args;
    ASSERT_EQ(f.boxes.size(), 1u) << what;
    EXPECT_EQ(f.boxes[0].text,
              "Velmo Books did not start, for your safety.\n\nAnother account on this computer "
              "has made an object that Velmo Books uses to talk to itself (" +
                  name +
                  "). Through it, a program of that account could stop Velmo Books or keep it "
                  "from starting.\n\nSign out of Windows and in again, or restart the computer, "
                  "and then try again. If it keeps happening, ask your administrator to check "
                  "the programs that run on this computer. Your books are not affected.")
        << what;
    EXPECT_EQ(f.boxes[0].style, 0x50010u) << what;
    EXPECT_EQ(f.log(),
              "2026-12-21 09:05:07 not started: " + name + " was made by another account\n")
        << what << ": one line, and no start line";
    EXPECT_TRUE(f.setEvents.empty()) << what;
    EXPECT_TRUE(f.started.empty()) << what;
    EXPECT_EQ(f.quits.load(), 0) << what;
  }
}

TEST_F(StartupTest, TheSameUsersObjectsAreShared) {
  // A primary of this user made them: a stop request signals it and waits for it.
  fake.events["Local\\VelmoBooks-quit-3001"] = 77;
  fake.mutexTaken = true;
  const std::int64_t t0 = fake.clock;
  // The clock is the fake's own, in milliseconds. The port answers for the first 1,000 of them, so
  // the stop request has to wait that long without the test really sleeping.
  fake.portAnswers = [&] { return fake.clock - t0 < 1'000; };
  start(" --stop");
  // Handle 77 shows that the existing event was opened and signalled, not replaced by a new one.
  EXPECT_EQ(fake.setEvents, std::vector<Handle>{77});
  EXPECT_GE(fake.clock - t0, 1'000);
  EXPECT_TRUE(fake.boxes.empty());

  // A mutex of another account under the name is no primary to wait for.
  FakePlatform& f = freshFake();
  f.foreignNames.insert("Local\\VelmoBooks-running-3001");
  f.portAnswers = [] { return true; };
  f.line = "v.exe --stop";
  const std::int64_t before = f.clock;
  runLauncher();
  // The port still answers, but no time passes: without a primary of this user there is nothing to
  // wait for. Unlike a normal start, a stop is not refused over a foreign running mutex.
  EXPECT_EQ(f.clock - before, 0);
  EXPECT_EQ(f.setEvents.size(), 1u);
  EXPECT_TRUE(f.boxes.empty());
}

}  // namespace
}  // namespace velmo::testing
