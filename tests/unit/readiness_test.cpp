#include "readiness.h"
#include "fixture.h"
#include "server.h"

namespace velmo::testing {
namespace {

using ReadinessTest = LauncherTest;

const char* couldNotStartTail =
    "\n\nPlease run the latest setup again. Your books are not affected. If it still does not "
    "start, send the file C:\\Program Files\\Velmo Books\\data\\server-errors.log to "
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
            std::string("a\xff\x00"
                        "bc",
                        5));
}

TEST(LastErrorLines, OddBytesAndLineEnds) {
  // CR-only line ends are removed, not split: the whole file is one line.
  EXPECT_EQ(lastErrorLines("one\rtwo\rthree\r"), "onetwothree");
  // NUL bytes and invalid UTF-8 pass through untouched.
  const std::string odd("bad \xc3\x28 \xff\x00 end\n", 14);
  EXPECT_EQ(lastErrorLines(odd), odd.substr(0, 13));
  std::string longLine(1 << 20, 'L');
  EXPECT_EQ(lastErrorLines("short\n" + longLine + "\n"), "short\n" + longLine);
}

TEST_F(ReadinessTest, TailReadsOnlyTheEndOfAHugeFile) {
  std::string big(tailWindowBytes * 3, 'x');
  big += "\npartial-first-line-cut\n";
  for (int i = 0; i < 9; ++i) big += "err " + std::to_string(i) + "\n";
  fake.files[errorFile] = big;
  EXPECT_EQ(tailErrors(), "err 1\nerr 2\nerr 3\nerr 4\nerr 5\nerr 6\nerr 7\nerr 8");

  // A window that starts inside a line never shows the cut line.
  fake.files[errorFile] = std::string(tailWindowBytes * 2, 'y') + "\nlast\n";
  EXPECT_EQ(tailErrors(), "last");
  // A file exactly as large as the window is read whole.
  fake.files[errorFile] = "first\n" + std::string(tailWindowBytes - 6, 'z');
  EXPECT_EQ(tailErrors().substr(0, 7), "first\nz");
  fake.files.erase(errorFile);
  EXPECT_EQ(tailErrors(), "");
}

TEST_F(ReadinessTest, AnsweringPortReturnsAtOnceAndLeavesTheTooltip) {
  fake.portAnswers = [] { return true; };
  EXPECT_TRUE(ensureServer());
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
  EXPECT_TRUE(tooltips().empty());
}

TEST_F(ReadinessTest, ServerThatNeverAnswersShowsTheTailAfter90Seconds) {
  stopping = true;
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
  EXPECT_EQ(tooltips(), std::vector<std::string>{"Velmo Books - starting..."});
  std::lock_guard l(serverMu);
  EXPECT_NE(serverCmd, nullptr) << "the server is left running";
}

}  // namespace
}  // namespace velmo::testing
