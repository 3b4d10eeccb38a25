/*
 * Checks how the program window is opened: which browser is found, how it is started as an app
 * window, and what happens when that fails. The fake's environment and files decide what the
 * search can find, and the started processes and opened addresses show the outcome. The access key
 * is a global that becomes part of the address, so the tests that set it clear it at the end.
 */
#include "tray/program_window.h"
#include "fixture.h"

namespace velmo::testing {
namespace {

using ProgramWindowTest = LauncherTest;

const char* edgePath = "Microsoft\\Edge\\Application\\msedge.exe";
const char* chromePath = "Google\\Chrome\\Application\\chrome.exe";

TEST_F(ProgramWindowTest, FindsEdgeBeforeChromeInTheThreeFolders) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> installed;
    std::string want;
  };
  // The second case settles the search order: with Chrome in the x86 folder and Edge in the
  // per-user one, Edge wins, so the browser ranks above the folder.
  const Case cases[] = {
      {"edge in x86 beats chrome in ProgramFiles",
       {{"ProgramFiles(x86)", "C:\\PF86"}, {"ProgramFiles", "C:\\PF"}},
       {std::string("C:\\PF86\\") + edgePath, std::string("C:\\PF\\") + chromePath},
       std::string("C:\\PF86\\") + edgePath},
      {"edge anywhere beats chrome first",
       {{"ProgramFiles(x86)", "C:\\PF86"}, {"LOCALAPPDATA", "C:\\U\\L"}},
       {std::string("C:\\PF86\\") + chromePath, std::string("C:\\U\\L\\") + edgePath},
       std::string("C:\\U\\L\\") + edgePath},
      {"per-user chrome",
       {{"LOCALAPPDATA", "C:\\U\\L"}},
       {std::string("C:\\U\\L\\") + chromePath},
       std::string("C:\\U\\L\\") + chromePath},
      // The decoys sit where a search that joined an empty folder would look.
      {"empty x86 folder is not searched",
       {{"ProgramFiles(x86)", ""}, {"ProgramFiles", "C:\\PF"}},
       {edgePath, std::string("C:\\PF\\") + chromePath},
       std::string("C:\\PF\\") + chromePath},
      {"unset folders are not searched",
       {{"LOCALAPPDATA", "C:\\U\\L"}},
       {edgePath, std::string("C:\\U\\L\\") + chromePath},
       std::string("C:\\U\\L\\") + chromePath},
      {"none", {{"ProgramFiles", "C:\\PF"}}, {}, ""},
  };
  for (const auto& c : cases) {
    FakePlatform& f = freshFake();
    f.env = c.env;
    // The content does not matter; an entry in the map makes the file exist.
    for (const auto& p : c.installed) f.files[p] = "MZ";
    EXPECT_EQ(findAppBrowser(), c.want) << c.name;
  }
}

TEST_F(ProgramWindowTest, StartsTheBrowserAsAnAppWindowOutsideTheJob) {
  fake.env["ProgramFiles"] = "C:\\Program Files";
  const std::string chrome = std::string("C:\\Program Files\\") + chromePath;
  fake.files[chrome] = "MZ";
  accessKey = std::string(64, 'c');
  openWindow();
  // The command line was built during openWindow, so the key can go before the checks.
  accessKey.clear();
  StartedProcess s = lastStarted();
  EXPECT_EQ(s.request.program, chrome);
  EXPECT_EQ(s.request.commandLine, "\"" + chrome + "\" --app=http://localhost:3001/?key=" +
                                       std::string(64, 'c') + " --no-first-run");
  EXPECT_FALSE(s.request.hidden);
  EXPECT_FALSE(s.request.environment.has_value()) << "the launcher's own environment";
  EXPECT_EQ(s.request.stdOut, 0u);
  // The browser joins no job, so ending the server's job does not take the window with it.
  EXPECT_TRUE(fake.assigned.empty());
  EXPECT_TRUE(fake.opened.empty());

  // Its waiter releases the handle when the browser ends.
  fake.endProcess(s.handle, 0);
  // The handle is closed by a waiter in the background, so the test has to poll for it.
  ASSERT_TRUE(fake.waitUntil([&] {
    return std::find(fake.closed.begin(), fake.closed.end(), s.handle) != fake.closed.end();
  }));
}

TEST_F(ProgramWindowTest, FallsBackToTheDefaultBrowser) {
  accessKey = std::string(64, 'd');
  const std::string keyed = "http://localhost:3001/?key=" + accessKey;
  openWindow();
  EXPECT_EQ(fake.opened, std::vector<std::string>{keyed});

  FakePlatform& f = freshFake();
  f.env["ProgramFiles"] = "C:\\PF";
  f.files[std::string("C:\\PF\\") + edgePath] = "MZ";
  // Edge is found this time but its start fails, and the same keyed address must reach the default
  // browser.
  f.onStart = [](const ProcessSpec&) { return Started{"fork/exec x: Access is denied.", 0, 0}; };
  openWindow();
  EXPECT_EQ(f.opened, std::vector<std::string>{keyed});
  accessKey.clear();
}

}  // namespace
}  // namespace velmo::testing
