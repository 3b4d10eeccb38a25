/*
 * Checks that a listener on [::1]:3001 keeps the program window from opening, whichever route
 * openWindow would take. The double's ipv6Answers plays the other program, and its records of
 * started processes, shell opens, message boxes and log lines show what happened. The last test
 * calls safeToOpen directly to pin down which address is probed.
 */
#include "impostor_check.h"
#include "fixture.h"
#include "program_window.h"

namespace velmo::testing {
namespace {

using ImpostorCheckTest = LauncherTest;

const char* refusal =
    "Velmo Books did not open the program window, for your safety.\n\nAnother program is using "
    "port 3001 on this computer. It could see everything the window shows and everything you "
    "type into it.\n\nClose that program, or ask your administrator to, and then try again. Your "
    "books are not affected.";

// Each route appears with and without the impostor, so a row that opens nothing can be told from a
// route that never works.
TEST_F(ImpostorCheckTest, AListenerOnIpv6LoopbackStopsEveryWayTheWindowOpens) {
  const std::string edge = "C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe";
  struct Case {
    const char* name;
    bool edgeInstalled, edgeStarts, impostor;
    std::size_t browsers, shellOpens;
  };
  const Case cases[] = {
      {"app window", true, true, true, 0, 0},
      {"default browser", false, false, true, 0, 0},
      {"fallback after a failed browser start", true, false, true, 0, 0},
      {"app window, nothing on ::1", true, true, false, 1, 0},
      {"default browser, nothing on ::1", false, false, false, 0, 1},
      {"fallback, nothing on ::1", true, false, false, 0, 1},
  };
  for (const auto& c : cases) {
    Install install;
    FakePlatform& f = install.fake;
    f.env["ProgramFiles(x86)"] = "C:\\PF86";
    if (c.edgeInstalled) f.files[edge] = "MZ";
    if (!c.edgeStarts) {
      // A start that fails is not counted in f.started, so the fallback row expects 0 browsers and
      // 1 shell open.
      f.onStart = [](const ProcessSpec&) { return Started{"fork/exec x: denied", 0, 0}; };
    }
    const bool impostor = c.impostor;
    f.ipv6Answers = [impostor] { return impostor; };
    openWindow();
    EXPECT_EQ(f.started.size(), c.browsers) << c.name;
    EXPECT_EQ(f.opened.size(), c.shellOpens) << c.name;
    // Fatal on a mismatch, because the checks below index boxes[0].
    ASSERT_EQ(f.boxes.size(), c.impostor ? 1u : 0u) << c.name;
    EXPECT_EQ(f.log().empty(), !c.impostor) << c.name;
    if (!c.impostor) continue;
    EXPECT_EQ(f.boxes[0].text, refusal) << c.name;
    EXPECT_EQ(f.boxes[0].caption, "Velmo Books") << c.name;
    EXPECT_EQ(f.boxes[0].style, 0x50010u) << c.name;
    EXPECT_EQ(f.log(),
              "2026-12-21 09:05:07 program window not opened: another program listens on "
              "[::1]:3001\n")
        << c.name;
  }
}

TEST_F(ImpostorCheckTest, ProbesIpv6LoopbackAtThePortAndNothingElse) {
  EXPECT_TRUE(safeToOpen());
  // Comparing the whole vector also proves that one call makes exactly one probe.
  EXPECT_EQ(fake.ports, std::vector<std::string>{"::1:3001/400"});
  fake.portAnswers = [] { return true; };  // our own server on 127.0.0.1 is no impostor
  EXPECT_TRUE(safeToOpen());
  EXPECT_TRUE(boxes().empty());
}

}  // namespace
}  // namespace velmo::testing
