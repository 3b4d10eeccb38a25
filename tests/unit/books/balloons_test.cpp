// The balloons' queue through the double: one at a time with the shell, none
// lost to a newer one, and a click that means what the balloon shown last meant.

#include "books/balloons.h"

#include "fixture.h"

namespace velmo::testing {
namespace {

struct BalloonInstall : Install {
  std::vector<std::string> events;  // what the balloons' callbacks saw, in order
  Balloon balloon(const std::string& title, bool clickable = false) {
    Balloon b;
    b.title = title;
    b.text = title + " text";
    b.shown = [this, title] { note("shown " + title); };
    b.dropped = [this, title] { note("dropped " + title); };
    if (clickable) b.clicked = [this, title] { note("clicked " + title); };
    return b;
  }
  void note(const std::string& event) {
    std::lock_guard l(fake.mu);
    events.push_back(event);
  }
  std::vector<std::string> titles() {
    std::lock_guard l(fake.mu);
    std::vector<std::string> out;
    for (const auto& n : fake.notices) out.push_back(n.title);
    return out;
  }
  void settle() {
    fake.waitUntil([&] { return fake.quiescent(); });
  }
};

TEST(Balloons, OneAtATimeGoesToTheShellAndNoneIsLost) {
  BalloonInstall t;
  t.fake.holdBalloons = true;
  for (const char* title : {"a", "b", "c"}) EXPECT_TRUE(queueBalloon(t.balloon(title)));
  t.settle();
  EXPECT_EQ(t.titles(), std::vector<std::string>{"a"}) << "the others wait for the shell";
  ASSERT_TRUE(t.fake.handBalloon());
  ASSERT_TRUE(t.fake.waitUntil([&] { return t.titles().size() == 2; }));
  ASSERT_TRUE(t.fake.handBalloon(false));  // refused: its day stays untold
  ASSERT_TRUE(t.fake.waitUntil([&] { return t.titles().size() == 3; }));
  ASSERT_TRUE(t.fake.handBalloon());
  t.settle();
  EXPECT_EQ(t.titles(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(t.events, (std::vector<std::string>{"shown a", "dropped b", "shown c"}));
  EXPECT_NE(t.fake.log().find("balloon not shown: b"), std::string::npos);
  // Once the queue is empty, the next goes to the shell at once.
  t.fake.holdBalloons = false;
  EXPECT_TRUE(queueBalloon(t.balloon("d")));
  t.settle();
  EXPECT_EQ(t.events.back(), "shown d");
}

TEST(Balloons, AFullQueueRefusesTheNextOne) {
  BalloonInstall t;
  t.fake.holdBalloons = true;
  EXPECT_TRUE(queueBalloon(t.balloon("with the shell")));
  for (std::size_t i = 0; i < kBalloonsWaiting; ++i) {
    EXPECT_TRUE(queueBalloon(t.balloon("waiting " + std::to_string(i))));
  }
  EXPECT_FALSE(queueBalloon(t.balloon("one too many")));
  EXPECT_NE(t.fake.log().find("balloon dropped, too many waiting: one too many"),
            std::string::npos);
  for (std::size_t i = 0; i <= kBalloonsWaiting; ++i) {
    ASSERT_TRUE(t.fake.waitUntil([&] { return !t.fake.heldBalloons.empty(); })) << i;
    ASSERT_TRUE(t.fake.handBalloon());
  }
  t.settle();
  EXPECT_EQ(t.titles().size(), kBalloonsWaiting + 1);
  EXPECT_EQ(t.titles().back(), "waiting " + std::to_string(kBalloonsWaiting - 1));
}

TEST(Balloons, AClickMeansWhatTheBalloonShownLastMeant) {
  BalloonInstall t;
  EXPECT_FALSE(t.fake.clickBalloon()) << "no balloon yet: the shell reports no click";
  ASSERT_TRUE(queueBalloon(t.balloon("damaged", true)));
  t.settle();
  ASSERT_TRUE(t.fake.clickBalloon());
  t.settle();
  EXPECT_EQ(t.events, (std::vector<std::string>{"shown damaged", "clicked damaged"}));
  // Another part's balloon came after it: a click is on that one, which means nothing here.
  t.fake.trayNotify("Velmo Books 10.87 is ready to install", "x", false);
  ASSERT_TRUE(t.fake.clickBalloon());
  t.settle();
  EXPECT_EQ(t.events.size(), 2u);
  // Ours again, one without a meaning for a click.
  ASSERT_TRUE(queueBalloon(t.balloon("cleaned up")));
  t.settle();
  ASSERT_TRUE(t.fake.clickBalloon());
  t.settle();
  EXPECT_EQ(t.events,
            (std::vector<std::string>{"shown damaged", "clicked damaged", "shown cleaned up"}));
}

}  // namespace
}  // namespace velmo::testing
