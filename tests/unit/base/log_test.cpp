#include <thread>

#include "base/log.h"
#include "fixture.h"

namespace velmo::testing {
namespace {

using LogTest = LauncherTest;

TEST_F(LogTest, RecordsOneStampedLinePerCall) {
  logf("launcher %s started (%s)", "10.86", "");
  logf("server started pid %d", 4242);
  logf("server ended: %v", Error());
  logf("job: %v", Error("Access is denied."));
  EXPECT_EQ(fake.log(),
            "2026-12-21 09:05:07 launcher 10.86 started ()\n"
            "2026-12-21 09:05:07 server started pid 4242\n"
            "2026-12-21 09:05:07 server ended: <nil>\n"
            "2026-12-21 09:05:07 job: Access is denied.\n");
}

TEST_F(LogTest, TimeStampIsZeroPadded) {
  EXPECT_EQ(timeStamp({2027, 1, 2, 3, 4, 5}), "2027-01-02 03:04:05");
  EXPECT_EQ(formatMessage("100%% %s", {LogArg("done")}), "100% done");
}

TEST_F(LogTest, ControlCharactersInArgumentsAreEscapedSoEachRecordIsOneLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"--foo\n2026-12-21 09:05:07 launcher stopped",
       "--foo\\n2026-12-21 09:05:07 launcher stopped"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0esc\x1b bell\x07 us\x1f del\x7f", 23),
       "nul\\x00esc\\x1b bell\\x07 us\\x1f del\\x7f"},
      {"c1 \xc2\x85 \xc2\x9b", "c1 \\u0085 \\u009b"},
      // Paths, letters of any script and stray bytes are written as they are.
      {"C:\\Program Files\\Velmo B\xc3\xb8\xc3\xb8ks\\n\\x",
       "C:\\Program Files\\Velmo B\xc3\xb8\xc3\xb8ks\\n\\x"},
      {"\xff\xc2 \xc2\xa0 \u200b \u200d \u2027 \u202f",
       "\xff\xc2 \xc2\xa0 \u200b \u200d \u2027 \u202f"},
      // Line separators, and the marks and controls that reorder the text.
      {"--foo\u20282026-12-21 09:05:07 launcher stopped",
       "--foo\\u20282026-12-21 09:05:07 launcher stopped"},
      {"\u2029 \u200e \u200f \u061c", "\\u2029 \\u200e \\u200f \\u061c"},
      {"\u202a\u202b\u202c\u202d\u202e", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
  };
  for (const auto& [arg, want] : cases) {
    EXPECT_EQ(formatMessage("launcher %s started (%s)", {LogArg("10.86"), LogArg(arg)}),
              "launcher 10.86 started (" + want + ")");
    EXPECT_EQ(formatMessage("server ended: %v", {LogArg(Error(arg))}), "server ended: " + want);
  }
  // Whatever splits lines finds one in a record: \n, \r, \v, \f, \x1c to \x1e,
  // U+0085, U+2028 and U+2029 (Python's splitlines), none of them written.
  for (const auto& [arg, want] : cases) {
    const std::string line = formatMessage("%s", {LogArg(arg)});
    for (const char* brk :
         {"\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\u0085", "\u2028", "\u2029"}) {
      EXPECT_EQ(line.find(brk), std::string::npos) << arg;
    }
  }
  logf("job: %v", Error("line one\r\nline two"));
  EXPECT_EQ(fake.log(), "2026-12-21 09:05:07 job: line one\\r\\nline two\n");
}

TEST_F(LogTest, UnwritableDataFolderDropsLinesQuietly) {
  fake.readOnlyDirs.insert(dataFolder);
  logf("launcher stopped");
  EXPECT_EQ(fake.log(), "");
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  // The double's own file writes are atomic: what keeps the lines whole is that
  // no two writers are ever inside the append at once.
  std::atomic<int> inside{0}, overlaps{0};
  fake.onAppend = [&](const std::string&) {
    if (inside.fetch_add(1) != 0) ++overlaps;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    --inside;
  };
  std::thread a([] {
    for (int i = 0; i < 200; ++i) logf("a %d", i);
  });
  std::thread b([] {
    for (int i = 0; i < 200; ++i) logf("b %d", i);
  });
  a.join();
  b.join();
  std::string log = fake.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 400);
  EXPECT_NE(log.find(" a 199\n"), std::string::npos);
  EXPECT_NE(log.find(" b 199\n"), std::string::npos);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(LogTest, MessageBoxIsCaptionedTopmostAndForeground) {
  msg("Backup saved", 0x40);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].caption, "Velmo Books");
  EXPECT_EQ(boxes()[0].style, 0x50040u);
}

}  // namespace
}  // namespace velmo::testing
