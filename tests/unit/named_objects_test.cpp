// The named objects' integrity labels: an object that a process below the
// launcher's own level could have made first is never used. Wine keeps the
// labels that programs give but runs every program at one level, so the rule
// is shown here with the values Windows returns.

#include "named_objects.h"

#include "books/restore_ui.h"
#include "fixture.h"
#include "startup.h"

namespace velmo::testing {
namespace {

constexpr std::uint32_t kUntrusted = 0, kSystem = 0x4000;

TEST(IntegrityLabel, BelowTheLaunchersOwnLevelIsRefused) {
  struct Case {
    const char* name;
    IntegrityLabel label;
    std::optional<std::uint32_t> own;
    bool below;
  };
  const Case cases[] = {
      // What Windows gives a plain user's launcher.
      {"made by the launcher", {true, kIntegrityMedium}, kIntegrityMedium, false},
      {"no label, which Windows reads as medium", {true, std::nullopt}, kIntegrityMedium, false},
      {"a browser's sandbox", {true, kIntegrityLow}, kIntegrityMedium, true},
      {"untrusted", {true, kUntrusted}, kIntegrityMedium, true},
      {"medium plus", {true, 0x2100}, kIntegrityMedium, false},
      {"an elevated launcher's", {true, kIntegrityHigh}, kIntegrityMedium, false},
      {"a service's", {true, kSystem}, kIntegrityMedium, false},
      // An elevated launcher (and every program under Wine) runs at high.
      {"high, at high", {true, kIntegrityHigh}, kIntegrityHigh, false},
      {"medium, at high", {true, kIntegrityMedium}, kIntegrityHigh, true},
      {"no label, at high", {true, std::nullopt}, kIntegrityHigh, true},
      // What cannot be told is refused.
      {"the label unreadable", {false, std::nullopt}, kIntegrityMedium, true},
      {"the launcher's own level unknown", {true, kIntegrityMedium}, std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(labelBelow(c.label, c.own), c.below) << c.name;
}

std::string lowLine(const std::string& name) {
  return "2026-12-21 09:05:07 not started: " + name +
         " was made at a lower integrity level (low, the launcher's medium)\n";
}

TEST(IntegrityLabel, ALowerObjectIsClosedAgainAndNothingStarts) {
  struct Case {
    const char* kind;  // made first, by this user at low integrity
    const char* args;
  };
  const Case cases[] = {{"quit", ""},        {"open", ""},
                        {"running", ""},     {"running", " --background"},
                        {"quit", " --stop"}, {"open", " --backup"}};
  for (const auto& c : cases) {
    Install install;
    FakePlatform& f = install.fake;
    f.events.clear();
    const std::string name = objName(c.kind);
    const std::string what = std::string(c.kind) + c.args;
    f.labels[name] = {true, kIntegrityLow};
    Handle squatted = 0;
    if (std::string(c.kind) == "running") {
      f.mutexTaken = true;
    } else {
      squatted = f.events[name] = 99;
    }
    f.line = "v.exe" + std::string(c.args);
    f.trayError = "the tray loop ran";
    runLauncher();
    ASSERT_EQ(f.boxes.size(), 1u) << what;
    EXPECT_EQ(f.boxes[0].text, foreignObjectText(name)) << what;
    EXPECT_EQ(f.boxes[0].style, 0x50010u) << what;
    EXPECT_EQ(f.log(), lowLine(name)) << what << ": one line, and no start line";
    EXPECT_TRUE(f.setEvents.empty()) << what;
    EXPECT_TRUE(f.started.empty()) << what;
    if (squatted != 0) {
      EXPECT_NE(std::find(f.closed.begin(), f.closed.end(), squatted), f.closed.end()) << what;
    }
  }
}

TEST(IntegrityLabel, TheLaunchersOwnObjectsAtItsLevelAreUsed) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> own;
    IntegrityLabel label;
  };
  const Case cases[] = {
      {"a user's launcher", kIntegrityMedium, {true, kIntegrityMedium}},
      {"a user's launcher, an unlabelled object", kIntegrityMedium, {true, std::nullopt}},
      {"an elevated launcher, an elevated one's", kIntegrityHigh, {true, kIntegrityHigh}},
  };
  for (const auto& c : cases) {
    // A primary runs: a second start signals it to open the window.
    Install install;
    FakePlatform& f = install.fake;
    f.ownLevel = c.own;
    for (const char* kind : {"quit", "open", "running"}) f.labels[objName(kind)] = c.label;
    f.mutexTaken = true;
    // The primary's signal watcher, which takes the signal at once.
    f.whenSignalled({openEvent}, [](int) {});
    f.line = "v.exe";
    runLauncher();
    EXPECT_TRUE(f.boxes.empty()) << c.name;
    EXPECT_EQ(f.setEvents, std::vector<Handle>{openEvent}) << c.name;
  }
}

TEST(IntegrityLabel, AStopRequestNeverWaitsForALowerMutex) {
  Install install;
  FakePlatform& f = install.fake;
  f.mutexTaken = true;
  f.labels[objName("running")] = {true, kIntegrityLow};
  f.portAnswers = [] { return true; };
  f.line = "v.exe --stop";
  const std::int64_t before = f.clock;
  runLauncher();
  EXPECT_EQ(f.clock - before, 0) << "no primary of ours to wait for";
  EXPECT_TRUE(f.boxes.empty());
}

TEST(IntegrityLabel, ARestoreIsNeverHandedToALowerEvent) {
  Install install;
  FakePlatform& f = install.fake;
  const std::string name = objName("restore");
  f.events[name] = 98;
  f.labels[name] = {true, kIntegrityLow};
  handOverRestore("v.exe --restore D:\\velmo-books-20261220-181500.db");
  EXPECT_TRUE(f.setEvents.empty());
  ASSERT_EQ(f.boxes.size(), 1u);
  EXPECT_EQ(f.boxes[0].text, "The restore could not be handed to the running Velmo Books: " + name +
                                 " cannot be used.");
  EXPECT_EQ(f.files.count(std::string(dataFolder) + "\\restore-request.txt"), 0u);
}

}  // namespace
}  // namespace velmo::testing
