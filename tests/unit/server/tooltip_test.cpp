/*
 * Checks how the server's state and two backup warnings become a tray image and a tooltip.
 * trayLook chooses both from its arguments, appIcon supplies the image bytes, and the show
 * functions bring the result to the tray, where the fake records it. Those functions remember the
 * state from call to call, so the order of calls in the last test matters.
 */
#include "server/tooltip.h"

#include <set>

#include "fixture.h"
#include "server/readiness.h"
#include "tray/app_icon.h"

namespace velmo::testing {
namespace {

TEST(TrayLook, OneLookAndOneSetOfWordsForEachState) {
  struct Case {
    ServerState server;
    bool backupFailing;
    bool secondStale;
    IconLook icon;
    const char* tooltip;
  };
  const char* stale =
      "Velmo Books - running at http://localhost:3001 - no new copy in the second backup place "
      "for a week";
  const char* failing =
      "Velmo Books - running at http://localhost:3001 - the last automatic backup failed";
  // The server's state decides first: the backup flags count just while it is running, and then a
  // failed backup hides a stale second copy.
  const Case cases[] = {
      {ServerState::starting, false, false, IconLook::starting, "Velmo Books - starting..."},
      {ServerState::starting, true, true, IconLook::starting, "Velmo Books - starting..."},
      {ServerState::running, false, false, IconLook::running,
       "Velmo Books - running at http://localhost:3001"},
      {ServerState::running, true, false, IconLook::trouble, failing},
      {ServerState::running, false, true, IconLook::trouble, stale},
      // A failed backup says more than an old second copy.
      {ServerState::running, true, true, IconLook::trouble, failing},
      {ServerState::notRunning, false, false, IconLook::trouble, "Velmo Books - not running"},
      {ServerState::notRunning, true, true, IconLook::trouble, "Velmo Books - not running"},
  };
  std::set<std::string> words;
  for (const Case& c : cases) {
    const TrayLook look = trayLook(c.server, c.backupFailing, c.secondStale);
    EXPECT_EQ(look.icon, c.icon) << c.tooltip;
    EXPECT_EQ(look.tooltip, c.tooltip);
    EXPECT_LE(look.tooltip.size(), 127u) << "the shell shows 127 characters";
    words.insert(look.tooltip);
  }
  // Eight cases, five texts: the flags change nothing while starting or not running, and the two
  // running cases with a failed backup share one text.
  EXPECT_EQ(words.size(), 5u);
}

TEST(TrayLook, EachLookHasAnImageOfItsOwnWithTheTraysSizes) {
  const IconLook looks[] = {IconLook::running, IconLook::starting, IconLook::trouble};
  std::set<std::vector<unsigned char>> images;
  for (IconLook look : looks) {
    const auto& ico = appIcon(look);
    ASSERT_GT(ico.size(), 6u);
    EXPECT_EQ(ico[2], 1) << "an ICO file";
    std::set<int> sizes;
    // After the 6-byte ICO header come entries of 16 bytes that begin with the width, so entry 1
    // is read at 22. A width byte of 0 means 256.
    for (int i = 0; i < ico[4]; ++i) sizes.insert(ico[6 + 16 * i] == 0 ? 256 : ico[6 + 16 * i]);
    for (int size : {16, 20, 24, 32, 40, 48, 64}) {
      EXPECT_TRUE(sizes.count(size)) << int(look) << " lacks " << size << " px";
    }
    images.insert(ico);
  }
  EXPECT_EQ(images.size(), 3u);
}

using TooltipTest = LauncherTest;

TEST_F(TooltipTest, TheImageFollowsTheStateAndChangesOnlyWithTheLook) {
  std::vector<std::vector<unsigned char>> shown;
  auto icon = [&] {
    std::lock_guard l(fake.mu);
    return fake.icon;
  };
  showStarting(nullptr);
  EXPECT_EQ(icon(), appIcon(IconLook::starting));
  fake.portAnswers = [] { return true; };
  ASSERT_TRUE(showRunning(nullptr));
  EXPECT_EQ(icon(), appIcon(IconLook::running));
  // A failed automatic backup: still running, but in trouble, and the words say why.
  showBackupFailing(true);
  EXPECT_EQ(icon(), appIcon(IconLook::trouble));
  EXPECT_EQ(tooltips().back(),
            "Velmo Books - running at http://localhost:3001 - the last automatic backup failed");
  const std::size_t told = tooltips().size();
  showBackupFailing(true);
  EXPECT_EQ(tooltips().size(), told) << "nothing changed";
  showNotRunning(nullptr);
  EXPECT_EQ(icon(), appIcon(IconLook::trouble));
  // The words stay as they are, since "not running" outranks the backup warning. The cleared flag
  // shows its effect at the next showRunning, whose tooltip has no backup text.
  showBackupFailing(false);
  EXPECT_EQ(tooltips().back(), "Velmo Books - not running");
  ASSERT_TRUE(showRunning(nullptr));
  EXPECT_EQ(icon(), appIcon(IconLook::running));
  EXPECT_EQ(tooltips().back(), "Velmo Books - running at http://localhost:3001");
}

}  // namespace
}  // namespace velmo::testing
