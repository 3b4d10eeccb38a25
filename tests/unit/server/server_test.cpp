/*
 * Runs startServer, stopServer, makeJob and exitError against a fake platform that records what it
 * is asked to do, then checks those records, the log text and serverCmd. A start leaves a process
 * in the fake; endProcess or stopServer brings its end, which a waiter in the background logs, so
 * tests that need the end poll for its log line with waitUntil. Globals such as jobHandle,
 * serverCmd and stopping carry state between calls and must be set before the call they are meant
 * to affect.
 */
#include <thread>

#include "base/log.h"
#include "fixture.h"
#include "server/server.h"

namespace velmo::testing {
namespace {

class ServerTest : public LauncherTest {
 protected:
  ServerTest() {
    jobHandle = 77;
    // Mixed input for the environment merge: Port=1 gives way to PORT=3001 although the case
    // differs, node_options is dropped, and the =C: entry passes through.
    fake.envBlock = {"=C:=C:\\Users\\ana", "PATH=C:\\Windows", "Port=1", "node_options=--x"};
  }
};

TEST_F(ServerTest, StartsTheEngineHiddenInTheJobWithFreshOutputFiles) {
  fake.files[errorFile] = "old errors";
  ASSERT_EQ(startServer(), std::nullopt);

  StartedProcess s = lastStarted();
  EXPECT_EQ(s.request.program, engine);
  EXPECT_EQ(s.request.commandLine,
            "\"C:\\Program Files\\Velmo Books\\runtime\\node.exe\" "
            "\"C:\\Program Files\\Velmo Books\\run.js\"");
  EXPECT_EQ(s.request.workDir, installDir);
  EXPECT_TRUE(s.request.hidden);
  EXPECT_NE(s.request.stdOut, 0u);
  EXPECT_NE(s.request.stdErr, 0u);
  // The whole block is compared, so order and absence count too: the entries are sorted by name,
  // and one extra variable would fail the test.
  const std::vector<std::string> env = {
      "=C:=C:\\Users\\ana", "DATA_DIR=C:\\Program Files\\Velmo Books\\data",
      "HOST=127.0.0.1",     "PATH=C:\\Windows",
      "PORT=3001",          "SYSTEMROOT=C:\\Windows",
      "VELMO_ACCESS_KEY=",  "VELMO_LAUNCHER=10.86"};
  EXPECT_EQ(*s.request.environment, env);

  std::lock_guard l(fake.mu);
  EXPECT_EQ(fake.truncated, (std::vector<std::string>{
                                "C:\\Program Files\\Velmo Books\\data\\server.log", errorFile}));
  EXPECT_EQ(fake.files[errorFile], "");
  EXPECT_EQ(fake.assigned, (std::vector<std::pair<Handle, std::uint32_t>>{{77, s.pid}}));
  // A single probe: startServer asks once whether the port answers and does not wait for the new
  // server to come up.
  EXPECT_EQ(fake.ports, std::vector<std::string>{"127.0.0.1:3001/400"});
  EXPECT_EQ(serverCmd->pid, s.pid);
  EXPECT_NE(fake.log().find("server started pid 1000\n"), std::string::npos);
}

TEST_F(ServerTest, EachStartKeepsTheLastStartsErrorsAsThePreviousOnes) {
  const std::string previous = std::string(dataFolder) + "\\server-errors.previous.log";
  struct Case {
    const char* what;
    std::optional<std::string> errors, before;  // server-errors.log and the previous one
    bool held;                                  // the errors' file is open elsewhere
    std::optional<std::string> kept;            // the previous one after the start
  } cases[] = {
      {"the last start's lines are kept", "failed: EADDRINUSE\n", "older\n", false,
       "failed: EADDRINUSE\n"},
      {"a first start: nothing to keep", std::nullopt, std::nullopt, false, std::nullopt},
      {"nothing of this start, the older one stays", std::nullopt, "older\n", false, "older\n"},
      {"a file that cannot move is made anew as before", "still open\n", "older\n", true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An Install of its own keeps the files and the running server of one case out of the next,
    // where startServer would otherwise start nothing.
    Install t;
    if (c.errors) t.fake.files[errorFile] = *c.errors;
    if (c.before) t.fake.files[previous] = *c.before;
    if (c.held) t.fake.heldOpen.insert(errorFile);
    ASSERT_EQ(startServer(), std::nullopt);
    std::lock_guard l(t.fake.mu);
    // count comes before operator[], which would add an empty entry and make a missing file look
    // like an empty one. In the held case the result is nullopt although "older" was there: the
    // older file does not survive a failed move.
    EXPECT_EQ(t.fake.files.count(previous) ? std::optional(t.fake.files[previous]) : std::nullopt,
              c.kept);
    EXPECT_EQ(t.fake.files[errorFile], "") << "the new start's own";
    EXPECT_EQ(t.fake.log().find("could not be kept") != std::string::npos, c.held);
  }
}

TEST_F(ServerTest, JoinsTheJobAsItIsCreatedWhereTheSystemCan) {
  // With this set, the job travels in the creation request and the process is in it from the
  // first, so a later assignment is not needed.
  fake.jobAtCreation = true;
  ASSERT_EQ(startServer(), std::nullopt);
  StartedProcess s = lastStarted();
  EXPECT_EQ(s.request.job, 77u);
  std::lock_guard l(fake.mu);
  EXPECT_EQ(fake.createdInJob, (std::vector<std::pair<Handle, std::uint32_t>>{{77, s.pid}}));
  EXPECT_TRUE(fake.assigned.empty()) << "no second assignment";
}

TEST_F(ServerTest, StartsNothingWhenAServerRunsOrThePortAnswers) {
  ASSERT_EQ(startServer(), std::nullopt);
  ASSERT_EQ(startServer(), std::nullopt);
  EXPECT_EQ(startedCount(), 1u);

  // Until here serverCmd kept a second server from starting. With it dropped, the answering port
  // alone must prevent the start, and that still counts as success.
  serverCmd.reset();
  fake.portAnswers = [] { return true; };
  EXPECT_EQ(startServer(), std::nullopt);
  EXPECT_EQ(startedCount(), 1u);
}

TEST_F(ServerTest, FailuresLeaveNoServer) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    Error want;
    std::size_t started;
  };
  const Case cases[] = {
      {"engine missing", [](FakePlatform& f) { f.files.erase(engine); },
       "the program engine is missing (C:\\Program Files\\Velmo Books\\runtime\\node.exe). "
       "Please run the setup again",
       0},
      {"start fails",
       [](FakePlatform& f) {
         f.onStart = [](const ProcessSpec& s) {
           return Started{"fork/exec " + s.program + ": Access is denied.", 0, 0};
         };
       },
       "fork/exec C:\\Program Files\\Velmo Books\\runtime\\node.exe: Access is denied.", 0},
      {"output files held by another program",
       [](FakePlatform& f) {
         f.dirs.insert(dataFolder);
         // Held alone, the files cannot be opened at all. The start still goes through, with 0 as
         // the output handle, so a locked log does not keep the server down.
         f.heldAlone = {std::string(dataFolder) + "\\server.log", errorFile};
       },
       std::nullopt, 1},
  };
  for (const auto& c : cases) {
    FakePlatform& f = freshFake();
    f.files[engine] = "MZ";
    c.arrange(f);
    serverCmd.reset();
    EXPECT_EQ(startServer(), c.want) << c.name;
    EXPECT_EQ(f.started.size(), c.started) << c.name;
    EXPECT_EQ(serverCmd != nullptr, c.started == 1) << c.name;
    if (c.started == 1) {
      EXPECT_EQ(f.started[0].request.stdOut, 0u) << "null device in place of the file";
    }
    // A prefix test that picks the "start fails" case: there the output files were opened before
    // the process failed, so both handles must be given back.
    if (c.want && c.want->rfind("fork/exec", 0) == 0) {
      EXPECT_EQ(f.closed.size(), 2u) << "both output files closed";
    }
  }
}

TEST_F(ServerTest, JobFailuresAreLoggedAndServersRunWithoutIt) {
  jobHandle = 0;
  fake.jobError = "Access is denied.";
  makeJob();
  EXPECT_EQ(jobHandle, 0u);
  EXPECT_NE(fake.log().find("job: Access is denied.\n"), std::string::npos);
  // Without a job the server still starts, outside any job.
  ASSERT_EQ(startServer(), std::nullopt);
  EXPECT_EQ(lastStarted().request.job, 0u);
  EXPECT_TRUE(fake.assigned.empty());
  // With no job to terminate, stopServer must still end the process by its own handle.
  stopServer();
  EXPECT_TRUE(fake.terminatedJobs.empty());
  EXPECT_EQ(fake.terminatedProcesses.size(), 1u) << "the process is still stopped";
  // Its waiter is done before the next double takes over.
  ASSERT_TRUE(fake.waitUntil(
      [&] { return fake.quiescent() && fake.log().find("server ended") != std::string::npos; }));

  // A job whose limits could not be set is kept, and servers still join it.
  Install other;
  // Here the job is created and just its limits are refused, so unlike above a usable handle
  // remains.
  other.fake.killOnCloseError = "The parameter is incorrect.";
  makeJob();
  ASSERT_NE(jobHandle, 0u);
  EXPECT_NE(other.fake.log().find("job info: The parameter is incorrect.\n"), std::string::npos);
  ASSERT_EQ(startServer(), std::nullopt);
  EXPECT_EQ(other.fake.assigned,
            (std::vector<std::pair<Handle, std::uint32_t>>{{jobHandle, other.lastStarted().pid}}));
}

TEST(ExitError, MatchesTheLogTexts) {
  EXPECT_EQ(exitError({std::nullopt, 0}), std::nullopt);
  EXPECT_EQ(exitError({std::nullopt, 3}), "exit status 3");
  EXPECT_EQ(exitError({std::nullopt, 65535}), "exit status 65535");
  EXPECT_EQ(exitError({std::nullopt, 0xC0000005}), "exit status 0xc0000005");
  // An error text is returned as it stands, even with code 0, which alone would mean no error.
  EXPECT_EQ(exitError({"The handle is invalid.", 0}), "The handle is invalid.");
}

TEST_F(ServerTest, WaiterLogsTheEndAndClearsTheServer) {
  stopping = true;  // no report box in this test
  ASSERT_EQ(startServer(), std::nullopt);
  StartedProcess s = lastStarted();
  {
    // The server has its own: the launcher holds neither output file while it runs.
    std::lock_guard l(fake.mu);
    // One close for each handle by the time startServer has returned; a second could hit an
    // unrelated handle that reuses the number.
    for (Handle h : {s.request.stdOut, s.request.stdErr}) {
      EXPECT_EQ(std::count(fake.closed.begin(), fake.closed.end(), h), 1) << h;
    }
  }
  fake.endProcess(s.handle, 0xC0000005);
  ASSERT_TRUE(fake.waitUntil([&] { return fake.log().find("server ended") != std::string::npos; }));
  EXPECT_NE(fake.log().find("server ended: exit status 0xc0000005\n"), std::string::npos);
  {
    // The waiter clears serverCmd before it logs, so once the line is there the pointer can be
    // checked without another wait.
    std::lock_guard l(serverMu);
    EXPECT_EQ(serverCmd, nullptr);
  }
  // Both output files, and the process once nothing holds it any more.
  for (Handle h : {s.request.stdOut, s.request.stdErr, s.handle}) {
    // The process handle may be closed after the log line, so this polls instead of checking once.
    EXPECT_TRUE(fake.waitUntil([&] {
      return std::count(fake.closed.begin(), fake.closed.end(), h) == 1;
    })) << h;
  }
}

TEST_F(ServerTest, LogMuIsNeverHeldWhenServerMuIsTaken) {
  // Every probe runs under serverMu; logMu must be free then.
  fake.onProbe = [] {
    ASSERT_TRUE(logMu.try_lock());
    logMu.unlock();
  };
  // While a line is written, serverMu may be held only by the writer itself
  // ("server started"); the waiter's line must come after releasing it.
  std::atomic<int> endedWithServerMuHeld{0};
  fake.onAppend = [&](const std::string& line) {
    if (line.find("server ended") == std::string::npos) return;
    // The try comes from another thread because a thread that holds serverMu itself could not
    // reliably find that out with try_lock.
    std::thread probe([&] {
      if (!serverMu.try_lock()) {
        ++endedWithServerMuHeld;
      } else {
        serverMu.unlock();
      }
    });
    // Joining inside the callback ties the result to the moment the line is being written.
    probe.join();
  };
  stopping = true;
  ASSERT_EQ(startServer(), std::nullopt);
  fake.endProcess(lastStarted().handle, 1);
  ASSERT_TRUE(fake.waitUntil([&] { return fake.log().find("server ended") != std::string::npos; }));
  EXPECT_EQ(endedWithServerMuHeld.load(), 0);
}

TEST_F(ServerTest, ConcurrentCallersStartOneServer) {
  std::vector<std::thread> callers;
  // The callers race for the same start: one creates the process, and the other seven must find it
  // and still report success.
  for (int i = 0; i < 8; ++i) callers.emplace_back([] { EXPECT_EQ(startServer(), std::nullopt); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(startedCount(), 1u);
}

TEST_F(ServerTest, StopTerminatesTheJobThenTheProcess) {
  ASSERT_EQ(startServer(), std::nullopt);
  StartedProcess s = lastStarted();
  stopServer();
  {
    std::lock_guard l(fake.mu);
    // The order is part of the check: terminating the job takes whatever the server started inside
    // it as well, and the process is then ended by its own handle.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{std::string("start ") + engine, "terminate job",
                                                    "terminate process"}));
    EXPECT_EQ(fake.terminatedJobs, std::vector<Handle>{77});
    ASSERT_EQ(fake.terminatedProcesses.size(), 1u);
    EXPECT_EQ(fake.terminatedProcesses[0], (std::pair<Handle, unsigned>{s.handle, 1}));
  }
  ASSERT_TRUE(fake.waitUntil([&] { return fake.log().find("server ended") != std::string::npos; }));
  EXPECT_TRUE(boxes().empty()) << "a stopped server is not reported";
}

}  // namespace
}  // namespace velmo::testing
