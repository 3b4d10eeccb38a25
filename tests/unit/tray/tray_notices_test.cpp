// The tray's own balloons through the double: where the program runs, told
// once for each person and install, and what a click on a balloon does.

#include "tray/tray_notices.h"

#include "books/balloons.h"
#include "fixture.h"
#include "server/restarts.h"

namespace velmo::testing {
namespace {

std::size_t whereNotices(FakePlatform& f) {
  std::lock_guard l(f.mu);
  std::size_t n = 0;
  for (const auto& notice : f.notices) n += notice.text == kWhereText;
  return n;
}

std::optional<std::string> toldFor(FakePlatform& f) {
  return f.registryString(kNoticesKey, kToldWhereValue);
}

TEST(WhereItRuns, ToldOnceForEachPersonAndInstall) {
  Install t;
  tellWhereItRuns();
  ASSERT_TRUE(t.fake.waitUntil([&] { return toldFor(t.fake) == installDir; }));
  EXPECT_EQ(whereNotices(t.fake), 1u);
  EXPECT_NE(t.fake.log().find("told where Velmo Books runs (a balloon)"), std::string::npos);
  tellWhereItRuns();  // the second start
  EXPECT_TRUE(t.fake.waitUntil([&] { return t.fake.quiescent(); }));
  EXPECT_EQ(whereNotices(t.fake), 1u);
  // An install in another folder is new to this person.
  appDir = "D:\\Velmo Books";
  tellWhereItRuns();
  ASSERT_TRUE(t.fake.waitUntil([&] { return toldFor(t.fake) == "D:\\Velmo Books"; }));
  EXPECT_EQ(whereNotices(t.fake), 2u);
}

TEST(WhereItRuns, ABalloonTheShellRefusedIsToldAtTheNextStart) {
  Install t;
  t.fake.holdBalloons = true;
  tellWhereItRuns();
  ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.heldBalloons.size() == 1; }));
  ASSERT_TRUE(t.fake.handBalloon(false));
  EXPECT_TRUE(t.fake.waitUntil([&] { return t.fake.quiescent(); }));
  EXPECT_EQ(toldFor(t.fake), std::nullopt);
  t.fake.holdBalloons = false;
  tellWhereItRuns();
  EXPECT_TRUE(t.fake.waitUntil([&] { return toldFor(t.fake) == installDir; }));
  EXPECT_EQ(whereNotices(t.fake), 2u);
}

TEST(BalloonClicks, EachDoesWhatItsBalloonIsAbout) {
  struct Case {
    const char* name;
    std::function<void(Install&)> show;  // puts the balloon on the screen
    std::function<bool(Install&)> done;  // what the click did
  };
  auto menuOpened = [](Install& t) { return t.fake.menuOpenings.load() == 1; };
  const Case cases[] = {
      {"where it runs", [](Install&) { tellWhereItRuns(); }, menuOpened},
      {"a restart", [](Install&) { tellRestartInBalloon(kRestartedText); }, menuOpened},
      {"a balloon of the shell's alone (a restore's)",
       [](Install& t) { t.fake.trayNotify("Backup restored", "…", false); }, menuOpened},
  };
  for (const Case& c : cases) {
    Install t;
    answerBalloonClicks();
    c.show(t);
    ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.balloonsShown > 0 && t.fake.quiescent(); }))
        << c.name;
    ASSERT_TRUE(t.fake.clickBalloon()) << c.name;
    EXPECT_TRUE(t.fake.waitUntil([&] { return c.done(t) && t.fake.quiescent(); })) << c.name;
  }
}

}  // namespace
}  // namespace velmo::testing
