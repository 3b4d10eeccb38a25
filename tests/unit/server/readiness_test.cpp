#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "fixture.h"
#include "server/error_tail.h"
#include "server/readiness.h"
#include "server/server.h"
#include "server/tooltip.h"

namespace velmo::testing {
namespace {

using ReadinessTest = LauncherTest;

const char* couldNotStartTail =
    "\n\nPlease run the latest setup again. Your books are not affected. If it still does not "
    "start, use \"Save a problem report\" in the tray menu (the Velmo Books icon in the "
    "notification area, near the clock) and send the file it makes to "
    "support@velmobooks.com.";

TEST_F(ReadinessTest, WaitPortPollsEvery300msOnTheSteadyClock) {
  std::int64_t start = fake.clock;
  EXPECT_FALSE(waitPort(true, 10'000));
  EXPECT_EQ(fake.clock - start, 10'200);  // 34 sleeps of 300 ms, then the last probe
  EXPECT_EQ(fake.ports.size(), 35u);

  std::int64_t opensAt = fake.clock + 1'000;
  fake.portAnswers = [&] { return fake.clock >= opensAt; };
  EXPECT_TRUE(waitPort(true, 90'000));
  EXPECT_TRUE(waitPort(false, 0) == false);
}

TEST(LastErrorLines, KeepsTheLastEightMeaningfulLines) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(lastErrorLines(twenty),
            "line 13\nline 14\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20");
  EXPECT_EQ(lastErrorLines("\n   \n\t\r\n(node:1) ExperimentalWarning: SQLite\n"
                           "(Use `node --trace-warnings ...`)\n"),
            "");
  EXPECT_EQ(lastErrorLines("Error: boom\n    at run.js:3:9\n"), "Error: boom\n    at run.js:3:9");
  // The noise filters are case-sensitive and look at the untrimmed line.
  EXPECT_EQ(lastErrorLines("experimentalwarning\n  trace-warnings  \n"), "experimentalwarning");
  EXPECT_EQ(lastErrorLines(std::string("a\xff\x00"
                                       "b\rc",
                                       6)),
            "a\xff\uFFFD"
            "bc");
}

TEST(LastErrorLines, OddBytesAndLineEnds) {
  // CR-only line ends are removed, not split: the whole file is one line.
  EXPECT_EQ(lastErrorLines("one\rtwo\rthree\r"), "onetwothree");
  // Invalid UTF-8 passes through untouched (Windows shows it as U+FFFD); a NUL
  // would blank the whole box and is replaced.
  const std::string odd("bad \xc3\x28 \xff\x00 end\n", 14);
  EXPECT_EQ(lastErrorLines(odd), "bad \xc3\x28 \xff\uFFFD end");
  std::string longLine(1 << 20, 'L');
  EXPECT_EQ(lastErrorLines("short\n" + longLine + "\n"),
            "short\n" + std::string(49, 'L') + "\u2026" + std::string(30, 'L'));
}

TEST(LastErrorLines, ReplacesWhatCouldBlankHideOrReorderTheBox) {
  const std::string fffd = "\uFFFD";
  const std::pair<std::string, std::string> cases[] = {
      {std::string("Error\0boom", 10), "Error" + fffd + "boom"},
      {"\x1b[31mred\x1b[0m \x07\x08\x0b\x0c\x7f",
       fffd + "[31mred" + fffd + "[0m " + fffd + fffd + fffd + fffd + fffd},
      {"\tat tab\t", "\tat tab\t"},  // a tab stays
      {"c1 \xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f|\xc2\xa0|",
       "c1 " + fffd + " " + fffd + " " + fffd + " " + fffd + "|\xc2\xa0|"},
      {"invoice\u202a\u202b\u202c\u202d\u202e.exe",
       "invoice" + fffd + fffd + fffd + fffd + fffd + ".exe"},
      {"\u2066x\u2067y\u2068z\u2069", fffd + "x" + fffd + "y" + fffd + "z" + fffd},
      {"kept: \u202f \u2065 \u206a \u200b \u200d \xc3\xbc \u0903",
       "kept: \u202f \u2065 \u206a \u200b \u200d \xc3\xbc \u0903"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lastErrorLines(in), want) << in;
  // The noise filters still look at the line as written.
  EXPECT_EQ(lastErrorLines("\x1b ExperimentalWarning\n\x1b"), fffd);
}

TEST(LastErrorLines, CutsEachLongLineAfterAWholeCharacter) {
  const std::string dots = "\u2026";
  const std::size_t n = tailLineChars;
  const std::string yen = "\xc2\xa5 ", kanji = "\xe6\x97\xa5 ", emoji = "\xf0\x9f\x93\x92 ";
  auto times = [](const std::string& s, std::size_t k) {
    std::string out;
    for (std::size_t i = 0; i < k; ++i) out += s;
    return out;
  };
  const std::pair<std::string, std::string> cases[] = {
      // Lines a box can wrap, at spaces: up to 200 characters.
      {times("ab ", n / 3) + "ab", times("ab ", n / 3) + "ab"},  // exactly 200: kept whole
      {times("ab ", n), times("ab ", n / 3) + "a" + dots},
      {times(yen, n), times(yen, n / 2 - 1) + "\xc2\xa5" + dots},
      {times(kanji, n), times(kanji, n / 2 - 1) + "\xe6\x97\xa5" + dots},
      {"x " + times(emoji, n), "x " + times(emoji, n / 2 - 2) + "\xf0\x9f\x93\x92" + dots},
      {times("\xff ", n), times("\xff ", n / 2 - 1) + "\xff" + dots},  // a stray byte is one
      {times("a ", n / 2 - 1) + std::string(1, '\0') + "tail",
       times("a ", n / 2 - 1) + "\uFFFD" + dots},
      {times("\x01 ", n / 2), times("\uFFFD ", n / 2)},
      // A stretch without a space: up to 80 columns, a tab counting 8; a wider
      // one keeps its start, "…" and its last 30 columns, 80 columns in all.
      {std::string(80, 'W'), std::string(80, 'W')},
      {std::string(81, 'W'), std::string(49, 'W') + dots + std::string(30, 'W')},
      {"at " + std::string(100'000, 'W') + " end",
       "at " + std::string(49, 'W') + dots + std::string(30, 'W') + " end"},
      {times(std::string(80, 'W') + " ", 3),
       times(std::string(80, 'W') + " ", 2) + std::string(37, 'W') + dots},
      {"x" + std::string(100, '\t') + "y",
       "x" + std::string(6, '\t') + dots + std::string(3, '\t') + "y"},
      {std::string(72, 'a') + "\t", std::string(72, 'a') + "\t"},  // 80 columns
      {std::string(72, 'a') + "\tb", std::string(49, 'a') + dots + std::string(21, 'a') + "\tb"},
      {std::string(73, 'a') + "\tb", std::string(49, 'a') + dots + std::string(21, 'a') + "\tb"},
      {times("\xe6\x97\xa5", 100), times("\xe6\x97\xa5", 49) + dots + times("\xe6\x97\xa5", 30)},
      // Its end is where a stack line says which file, line and column.
      {"    at r (C:\\app\\" + std::string(5000, 'q') + "server.bundle.min.js:1:1234)",
       "    at r (C:\\app\\" + std::string(41, 'q') + dots + "qqserver.bundle.min.js:1:1234)"},
      // Several long stretches in one line: each on its own, then the line's cut.
      {times(std::string(90, 'v') + " ", 3),
       times(std::string(49, 'v') + dots + std::string(30, 'v') + " ", 2) + std::string(37, 'v') +
           dots},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lastErrorLines(in), want) << in.size();
  // Eight lines stay eight, each cut on its own.
  std::string many;
  for (int i = 0; i < 10; ++i) many += std::to_string(i) + std::string(100'000, 'w') + "\n";
  std::string want;
  for (int i = 2; i < 10; ++i) {
    want += (want.empty() ? "" : "\n") + std::to_string(i) + std::string(48, 'w') + dots +
            std::string(30, 'w');
  }
  EXPECT_EQ(lastErrorLines(many), want);
}

TEST_F(ReadinessTest, TailReadsOnlyTheEndOfAHugeFile) {
  std::string big(tailWindowBytes * 3, 'x');
  big += "\npartial-first-line-cut\n";
  for (int i = 0; i < 9; ++i) big += "err " + std::to_string(i) + "\n";
  fake.files[errorFile] = big;
  EXPECT_EQ(tailErrors(), "err 1\nerr 2\nerr 3\nerr 4\nerr 5\nerr 6\nerr 7\nerr 8");

  // A window that starts inside one of the last eight lines looks further back.
  fake.files[errorFile] = std::string(tailWindowBytes * 2, 'y') + "\nlast\n";
  EXPECT_EQ(tailErrors(), std::string(49, 'y') + "\u2026" + std::string(30, 'y') + "\nlast");
  // A file exactly as large as the window is read whole.
  fake.files[errorFile] = "first\n" + std::string(tailWindowBytes - 6, 'z');
  EXPECT_EQ(tailErrors().substr(0, 7), "first\nz");
  fake.files.erase(errorFile);
  EXPECT_EQ(tailErrors(), "");
}

TEST_F(ReadinessTest, AnsweringPortReturnsAtOnceAndLeavesTheTooltip) {
  // A server of this install that some earlier launcher left running.
  fake.portAnswers = [] { return true; };
  fake.listener = [](const std::string&) { return ListenerOwner{4321, engine}; };
  EXPECT_TRUE(ensureServer());
  EXPECT_TRUE(boxes().empty());
  EXPECT_TRUE(fake.started.empty());
  EXPECT_TRUE(tooltips().empty());
}

TEST_F(ReadinessTest, StartedServerThatAnswersSetsTheRunningTooltip) {
  std::int64_t opensAt = 0;
  fake.onStart = [&](const ProcessSpec&) {
    opensAt = fake.clock + 30'000;  // answers after 30 s
    return Started{};
  };
  fake.portAnswers = [&] { return opensAt != 0 && fake.clock >= opensAt; };
  EXPECT_TRUE(ensureServer());
  EXPECT_EQ(tooltips(),
            (std::vector<std::string>{"Velmo Books - starting...",
                                      "Velmo Books - running at http://localhost:3001"}));
  EXPECT_TRUE(boxes().empty());
}

TEST_F(ReadinessTest, FailedStartShowsTheErrorBox) {
  fake.files.erase(engine);
  EXPECT_FALSE(ensureServer());
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text,
            "Velmo Books could not start:\n\nthe program engine is missing (C:\\Program "
            "Files\\Velmo Books\\runtime\\node.exe). Please run the setup again");
  EXPECT_EQ(boxes()[0].style, 0x50010u);
  EXPECT_EQ(tooltips(), std::vector<std::string>{"Velmo Books - not running"});
}

TEST_F(ReadinessTest, ServerThatNeverAnswersShowsTheTailAfter90Seconds) {
  std::int64_t start = fake.clock;
  fake.onStart = [&](const ProcessSpec&) {
    fake.files[errorFile] = "(node:7) ExperimentalWarning: x\nError: listen EACCES\n";
    return Started{};
  };
  EXPECT_FALSE(ensureServer());
  EXPECT_GE(fake.clock - start, 90'000);
  EXPECT_LE(fake.clock - start, 90'300) << "one poll at most after the deadline";
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, std::string("Velmo Books could not start.\n\nError: listen EACCES") +
                                 couldNotStartTail);
  EXPECT_EQ(tooltips(),
            (std::vector<std::string>{"Velmo Books - starting...", "Velmo Books - not running"}));
  std::lock_guard l(serverMu);
  EXPECT_NE(serverCmd, nullptr) << "the server is left running";
}

// A server that ends during the wait: one could-not-start box, at once, and
// no box from its waiter; whatever the order of the wait and the end.
TEST_F(ReadinessTest, ServerThatEndsDuringTheWaitGetsOneCouldNotStartBoxAtOnce) {
  std::int64_t start = 0;
  fake.onStart = [&](const ProcessSpec&) {
    fake.files[errorFile] = "cannot open the books: database is locked\n";
    return Started{};
  };
  int probes = 0;
  fake.onProbe = [&] {
    // The third probe of the wait finds it ended.
    if (++probes == 3) fake.endProcess(lastStarted().handle, 1);
    if (probes == 3)
      fake.waitUntil([&] { return fake.log().find("server ended") != std::string::npos; });
  };
  start = fake.clock;
  EXPECT_FALSE(ensureServer());
  EXPECT_LT(fake.clock - start, 1'500) << "the wait ends with the server";
  fake.waitUntil([&] { return fake.quiescent(); });
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(
      boxes()[0].text,
      std::string("Velmo Books could not start.\n\ncannot open the books: database is locked") +
          couldNotStartTail);
  EXPECT_EQ(boxes()[0].style, 0x50010u);
  EXPECT_EQ(tooltips(),
            (std::vector<std::string>{"Velmo Books - starting...", "Velmo Books - not running"}));
}

TEST_F(ReadinessTest, ServerThatAnswersAndEndsBeforeRunningIsShownNeverShowsRunning) {
  // The port answers, and the server ends before the wait has told the tray.
  fake.portAnswers = [&] { return startedCount() > 0; };
  fake.listener = [&](const std::string&) {
    {
      std::lock_guard l(fake.mu);
      fake.portAnswers = [] { return false; };
    }
    fake.endProcess(lastStarted().handle, 1);
    fake.waitUntil([&] { return fake.log().find("server ended") != std::string::npos; });
    return std::optional<ListenerOwner>(ListenerOwner{lastStarted().pid, engine});
  };
  EXPECT_FALSE(ensureServer());
  fake.waitUntil([&] { return fake.quiescent(); });
  ASSERT_EQ(boxes().size(), 1u) << "one box, and no unexpected-exit box besides";
  EXPECT_EQ(boxes()[0].text.rfind("Velmo Books could not start.\n\n", 0), 0u);
  EXPECT_EQ(tooltips(),
            (std::vector<std::string>{"Velmo Books - starting...", "Velmo Books - not running"}));
}

TEST_F(ReadinessTest, TwoWaitsForOneServerGiveOneBox) {
  // Time stands still meanwhile: neither wait runs out.
  const std::int64_t now = fake.clock;
  std::mutex pollersMu;
  std::set<std::thread::id> pollers;
  fake.onProbe = [&] {
    {
      std::lock_guard l(pollersMu);
      pollers.insert(std::this_thread::get_id());
    }
    fake.clock = now;
  };
  std::thread first([] { EXPECT_FALSE(ensureServer()); });
  ASSERT_TRUE(fake.waitUntil([&] { return fake.started.size() == 1; }));
  std::thread second([] { EXPECT_FALSE(ensureServer()); });
  // Both poll the one server before it ends: a second that came later would
  // rightly start a server of its own.
  ASSERT_TRUE(fake.waitUntil([&] {
    std::lock_guard l(pollersMu);
    return pollers.size() == 2;
  }));
  fake.endProcess(lastStarted().handle, 1);
  first.join();
  second.join();
  fake.waitUntil([&] { return fake.quiescent(); });
  EXPECT_EQ(startedCount(), 1u);
  EXPECT_EQ(boxes().size(), 1u);
}

TEST_F(ReadinessTest, EachWaitThatRunsOutTellsOfItAndALateAnswerIsShownAsRunning) {
  bool answers = false;
  fake.portAnswers = [&] {
    std::lock_guard l(fake.mu);
    return answers;
  };
  EXPECT_FALSE(ensureServer());
  EXPECT_FALSE(ensureServer()) << "the same server, still alive, waited for again";
  EXPECT_EQ(startedCount(), 1u);
  EXPECT_EQ(boxes().size(), 2u) << "each click that waited in vain is told";
  {
    std::lock_guard l(fake.mu);
    answers = true;
  }
  EXPECT_TRUE(ensureServer());
  EXPECT_EQ(tooltips(),
            (std::vector<std::string>{"Velmo Books - starting...", "Velmo Books - not running",
                                      "Velmo Books - starting...", "Velmo Books - not running",
                                      "Velmo Books - running at http://localhost:3001"}));
  // From now on its end is an unexpected exit.
  {
    std::lock_guard l(fake.mu);
    answers = false;
  }
  fake.endProcess(lastStarted().handle, 1);
  ASSERT_NE(restartTimer(), 0u) << "started again after a while";
  EXPECT_NE(fake.log().find("server restarts in 2 s after an unexpected end: exit status 1"),
            std::string::npos);
  EXPECT_EQ(boxes().size(), 2u);
  EXPECT_EQ(tooltips().back(), "Velmo Books - not running");
}

TEST_F(ReadinessTest, AnErrorFileThatCouldNotBeMadeAnewIsNeverQuoted) {
  fake.files[errorFile] = "Error: from an earlier server\n";
  fake.heldAlone.insert(errorFile);
  int probes = 0;
  fake.onProbe = [&] {
    if (++probes != 3) return;
    fake.endProcess(lastStarted().handle, 1);
    fake.waitUntil([&] { return fake.log().find("server ended") != std::string::npos; });
  };
  EXPECT_FALSE(ensureServer());
  fake.waitUntil([&] { return fake.quiescent(); });
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text,
            "Velmo Books could not start.\n\n(The server's messages could not be written to "
            "C:\\Program Files\\Velmo Books\\data\\server-errors.log for this start.)" +
                std::string(couldNotStartTail));
  // Nor after a server that had answered.
  fake.onProbe = nullptr;
  ASSERT_EQ(startServer(), std::nullopt);
  ASSERT_TRUE(showRunning(currentServer()));
  fake.endProcess(lastStarted().handle, 1);
  ASSERT_TRUE(fake.waitUntil([&] { return fake.boxes.size() == 2; }));
  EXPECT_EQ(boxes()[1].text.find("from an earlier server"), std::string::npos);
  EXPECT_NE(boxes()[1].text.find("could not be written"), std::string::npos);
}

TEST_F(ReadinessTest, StartServerHandsBackTheServerItStarted) {
  StartedServer first;
  ASSERT_EQ(startServer(&first), std::nullopt);
  ASSERT_TRUE(first.server);
  EXPECT_EQ(first.server->pid, lastStarted().pid);
  EXPECT_FALSE(first.engineFailed);
  StartedServer again;
  ASSERT_EQ(startServer(&again), std::nullopt);
  EXPECT_EQ(again.server, first.server) << "the one that runs already";
  EXPECT_EQ(startedCount(), 1u);
  // Once it has ended, the one handed back still tells so.
  fake.endProcess(lastStarted().handle, 1);
  ASSERT_TRUE(fake.waitUntil([&] { return fake.log().find("server ended") != std::string::npos; }));
  EXPECT_EQ(currentServer(), nullptr);
  {
    std::lock_guard l(serverMu);
    EXPECT_TRUE(first.server->ended);
  }
  // Something else answers: no server of ours.
  fake.portAnswers = [] { return true; };
  StartedServer other;
  ASSERT_EQ(startServer(&other), std::nullopt);
  EXPECT_FALSE(other.server);
  // The engine would not run.
  fake.portAnswers = [] { return false; };
  fake.onStart = [](const ProcessSpec&) { return Started{"fork/exec x: Bad EXE format for x."}; };
  StartedServer failed;
  EXPECT_EQ(startServer(&failed), std::string("fork/exec x: Bad EXE format for x."));
  EXPECT_TRUE(failed.engineFailed);
  EXPECT_FALSE(failed.server);
}

TEST_F(ReadinessTest, AServerThatEndsAsItStartsIsToldAtOnceNotAfterTheWait) {
  // It ends as it is started, and its waiter is done with it before the wait
  // for it begins: the current server is none again by then.
  fake.onAppend = [&](const std::string& line) {
    if (line.find("server started pid") != std::string::npos) {
      fake.endProcess(lastStarted().handle, 1);
    }
  };
  int probes = 0;
  fake.onProbe = [&] {
    if (++probes == 3) {
      fake.waitUntil([&] { return fake.log().find("server ended") != std::string::npos; });
    }
  };
  const std::int64_t start = fake.clock;
  EXPECT_FALSE(ensureServer());
  fake.onAppend = nullptr;
  EXPECT_EQ(probes, 3) << "one look at the port, and then its end";
  EXPECT_LT(fake.clock - start, 1'000) << "the wait watched the port alone";
  fake.waitUntil([&] { return fake.quiescent(); });
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text.rfind("Velmo Books could not start.\n\n", 0), 0u);
  EXPECT_NE(fake.log().find("could not start: the server ended before it answered\n"),
            std::string::npos)
      << fake.log();
}

TEST_F(ReadinessTest, AServerStoppedOnPurposeDuringTheWaitIsNoFailedStart) {
  int probes = 0;
  fake.onProbe = [&] {
    // "Stop and exit" while the start-up still waits.
    if (++probes == 3) stopServer();
  };
  EXPECT_FALSE(ensureServer());
  fake.waitUntil([&] { return fake.quiescent(); });
  EXPECT_TRUE(boxes().empty());
  EXPECT_EQ(tooltips(), std::vector<std::string>{"Velmo Books - starting..."});
}

}  // namespace
}  // namespace velmo::testing
