// What is in the way of a server start is told before a server is started.

#include "fixture.h"
#include "server/readiness.h"
#include "server/server.h"

namespace velmo::testing {
namespace {

const std::string books = std::string(dataFolder) + "\\app.db";
const std::string probe = std::string(dataFolder) + "\\write-check.tmp";
const char* couldNotStart = "Velmo Books could not start:\n\n";

// Each case arranges a new Install and calls ensureServer: an obstacle gives false, one box and no
// process, and a free way gives true and no box.
TEST(StartChecks, EachObstacleGetsItsOwnBoxAndNoServer) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    std::string box;  // "" when the server starts
  };
  const Case cases[] = {
      {"nothing in the way", [](FakePlatform& f) { f.files[books] = "books"; }, ""},
      {"no books yet: the server makes them", [](FakePlatform&) {}, ""},
      {"books another program shares", [](FakePlatform& f) { f.heldOpen.insert(books); }, ""},
      {"books another program holds alone",
       [](FakePlatform& f) {
         // Held alone means that the other program shares the file with nobody. In the case above,
         // with heldOpen, it is shared and does not stop the start.
         f.files[books] = "books";
         f.heldAlone.insert(books);
       },
       "Another program has your books open (C:\\Program Files\\Velmo Books\\data\\app.db). "
       "Close that program, and then use \"Open Velmo Books\" in the tray menu (the Velmo Books "
       "icon in the notification area, near the clock)."},
      {"a data folder that cannot be written",
       [](FakePlatform& f) { f.readOnlyDirs.insert(dataFolder); },
       "The data folder C:\\Program Files\\Velmo Books\\data cannot be written: no file can be "
       "made in it. Make sure that the folder is not read-only and that you may change it, and "
       "then use \"Open Velmo Books\" in the tray menu (the Velmo Books icon in the notification "
       "area, near the clock)."},
      {"an engine the system will not open", [](FakePlatform& f) { f.denied.insert(engine); },
       "The program engine C:\\Program Files\\Velmo Books\\runtime\\node.exe cannot be run: "
       "Windows denied access to it. A security program may have blocked it. Allow it there, "
       "or run the setup again."},
      {"an engine that is a folder",
       [](FakePlatform& f) {
         // A folder at the engine's path is there but cannot be opened as a program, so it gets
         // the access text and not the one for a missing engine.
         f.files.erase(engine);
         f.dirs.insert(engine);
       },
       "The program engine C:\\Program Files\\Velmo Books\\runtime\\node.exe cannot be run: "
       "Windows denied access to it. A security program may have blocked it. Allow it there, "
       "or run the setup again."},
      {"a missing engine keeps its own words", [](FakePlatform& f) { f.files.erase(engine); },
       "the program engine is missing (C:\\Program Files\\Velmo Books\\runtime\\node.exe). "
       "Please run the setup again"},
      {"the engine first, then the folder, then the books",
       [](FakePlatform& f) {
         // All three obstacles at once: the checks stop at the first, so just the engine's text
         // appears.
         f.denied.insert(engine);
         f.readOnlyDirs.insert(dataFolder);
         f.heldAlone.insert(books);
       },
       "The program engine C:\\Program Files\\Velmo Books\\runtime\\node.exe cannot be run: "
       "Windows denied access to it. A security program may have blocked it. Allow it there, "
       "or run the setup again."},
      {"a check file left by an earlier launcher is made anew",
       [](FakePlatform& f) { f.files[probe] = ""; }, ""},
  };
  for (const auto& c : cases) {
    Install t;
    c.arrange(t.fake);
    // The server answers once it was started.
    t.fake.portAnswers = [&t] {
      std::lock_guard l(t.fake.mu);
      return !t.fake.started.empty();
    };
    EXPECT_EQ(ensureServer(), c.box.empty()) << c.name;
    EXPECT_EQ(t.startedCount(), c.box.empty() ? 1u : 0u) << c.name;
    if (c.box.empty()) {
      EXPECT_TRUE(t.boxes().empty()) << c.name;
    } else {
      ASSERT_EQ(t.boxes().size(), 1u) << c.name;
      EXPECT_EQ(t.boxes()[0].text, couldNotStart + c.box) << c.name;
      EXPECT_EQ(t.boxes()[0].style, 0x50010u) << c.name;
      // The sole tooltip: a start stopped by the checks does not show "starting..." on its way.
      EXPECT_EQ(t.tooltips(), std::vector<std::string>{"Velmo Books - not running"}) << c.name;
    }
    std::lock_guard l(t.fake.mu);
    // This holds in the refused cases too, and for the file left from before: whatever the check
    // writes, it removes.
    EXPECT_EQ(t.fake.files.count(probe), 0u) << c.name << ": the check leaves no file";
  }
}

TEST(StartChecks, TheProgramsThatHoldTheBooksAreNamedWhereWindowsNamesThem) {
  // What the Restart Manager gives for app.db; Wine names none.
  struct Case {
    std::vector<std::string> holders;
    std::string named;  // the words after the path
  };
  const Case cases[] = {
      {{}, ". Close that program"},
      {{"OneDrive"}, ": OneDrive. Close it"},
      {{"OneDrive", "Microsoft Excel"}, ": OneDrive and Microsoft Excel. Close them"},
      {{"A", "B", "C"}, ": A, B and C. Close them"},
      // A name that would reorder the box's own words shows as it is spelled.
      {{"Sync\u202eexe.gpj"}, ": Sync\uFFFDexe.gpj. Close it"},
  };
  for (const auto& c : cases) {
    Install t;
    t.fake.files[books] = "books";
    t.fake.heldAlone.insert(books);
    // What the fake returns when asked who holds the file. The list may be empty, and then the box
    // speaks of a program without a name.
    t.fake.holders[books] = c.holders;
    EXPECT_FALSE(ensureServer());
    EXPECT_EQ(t.fake.holderLookups, std::vector<std::string>{books});
    ASSERT_EQ(t.boxes().size(), 1u) << c.named;
    const std::string opening = "Another program has your books open (" + books + ")";
    EXPECT_EQ(t.boxes()[0].text, couldNotStart + opening + c.named +
                                     ", and then use \"Open Velmo Books\" in the tray menu (the "
                                     "Velmo Books icon in the notification area, near the clock).");
    // The log repeats the names, cut out of c.named: for ": OneDrive. Close it" find gives 10, so
    // substr(2, 8) drops the colon and space and yields "OneDrive". With no holders find would
    // give 0 and 0 - 2 would wrap, hence the fixed text.
    EXPECT_NE(t.fake.log().find("the books are held open by another program (" +
                                (c.holders.empty() ? std::string("Windows does not say which")
                                                   : c.named.substr(2, c.named.find(". ") - 2)) +
                                "): " + FakePlatform::kInUse + "\n"),
              std::string::npos)
        << t.fake.log();
    EXPECT_NE(t.fake.log().find("could not start: Another program has your books open"),
              std::string::npos)
        << "each failed start is logged with its reason: " << t.fake.log();
  }
  // The Restart Manager is asked only when the books are held.
  Install free;
  // A holder is on offer although the books are not held, so a lookup recorded here would show
  // that the question is asked too early.
  free.fake.holders[books] = {"OneDrive"};
  free.fake.files[books] = "books";
  free.fake.portAnswers = [&free] {
    std::lock_guard l(free.fake.mu);
    return !free.fake.started.empty();
  };
  EXPECT_TRUE(ensureServer());
  EXPECT_TRUE(free.boxes().empty());
  EXPECT_TRUE(free.fake.holderLookups.empty());
}

TEST(StartChecks, TheBooksAreOpenedAsTheServerOpensThem) {
  Install t;
  t.fake.files[books] = "books";
  ASSERT_EQ(startServer(), std::nullopt);
  std::lock_guard l(t.fake.mu);
  // The list follows the order of the checks, engine before books. The data folder does not
  // appear, because it is checked by making a file in it and not by opening one.
  EXPECT_EQ(t.fake.openChecks, (std::vector<std::pair<std::string, OpenAs>>{
                                   {engine, OpenAs::program}, {books, OpenAs::sharedReadWrite}}));
}

TEST(StartChecks, NoChecksWhileAServerRuns) {
  Install t;
  ASSERT_EQ(startServer(), std::nullopt);
  // Put in place after the start: books held like this would stop a new one, so success shows that
  // the running server is noticed before anything is checked.
  t.fake.heldAlone.insert(books);
  t.fake.files[books] = "books";
  // Taken after the first start, whose own checks are already in the list.
  std::size_t checks = t.fake.openChecks.size();
  EXPECT_EQ(startServer(), std::nullopt);
  EXPECT_EQ(t.fake.openChecks.size(), checks);
}

}  // namespace
}  // namespace velmo::testing
