// The way back after an update: offered only with a whole kept set, a swap
// whose every step is undone when one fails, the books never touched, and the
// kept files removed after the first good start.

#include "updates/way_back.h"

#include "updates/go_back.h"
#include "updates/kept_set.h"

#include "base/reparse_tags.h"
#include "books/backup.h"
#include "fixture.h"
#include "server/readiness.h"
#include "server/server.h"
#include "startup.h"

namespace velmo::testing {
namespace {

// The other paths derive from this one. The folder for replaced files lies inside the kept folder,
// so removing the kept folder must take it along, and a swap's leftovers are found in the same
// place as the set.
const std::string app = installDir;
const std::string kept = app + "\\previous";
const std::string aside = kept + "\\replaced";
const std::string record = kept + "\\kept.txt";
const std::string booksFile = std::string(dataFolder) + "\\app.db";
const std::string launcherLog = std::string(dataFolder) + "\\launcher.log";
// The fake registry keys a value by this path plus a backslash and the value's name, as in
// entryKey + "\\DisplayVersion".
const std::string entryKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmo Books";
// Same names and order as in wholeRecord. The swap follows that order, so the launcher is the
// first file moved aside and the first put in place; the test of a failed undo counts on it.
const std::vector<std::string> program = {"Velmo Books.exe", "run.js", "backup.js",
                                          "runtime\\node.exe", "Uninstall Velmo Books.exe"};
const std::string wholeRecord =
    "version=10.86\r\nfile=Velmo Books.exe\r\nfile=run.js\r\nfile=backup.js\r\n"
    "file=runtime\\node.exe\r\nfile=Uninstall Velmo Books.exe\r\n";
// Has no full stop at its end, so the expected box text adds one.
const std::string engineError = "create process: Bad EXE format";

// An install just updated from 10.86 to 10.87 by the setup, which kept the
// files it replaced; the new engine cannot be started.
struct UpdatedInstall : Install {
  // forgetWayBack clears state that lasts as long as the process. Without it, the look for kept
  // files, done once per process, would happen in the first case of a loop and in none after it.
  explicit UpdatedInstall(bool keptSet = true) {
    forgetWayBack();
    fake.dirs.insert(app + "\\runtime");
    // The contents carry the version, so "10.87 run.js" turning into "10.86 run.js" shows that a
    // file was really swapped, though its path stays the same.
    for (const auto& f : program) fake.files[app + "\\" + f] = "10.87 " + f;
    fake.files[booksFile] = "the books";
    if (keptSet) {
      fake.dirs.insert(kept);
      fake.dirs.insert(kept + "\\runtime");
      for (const auto& f : program) fake.files[kept + "\\" + f] = "10.86 " + f;
      fake.files[record] = wholeRecord;
    }
    fake.registry[entryKey + "\\InstallLocation"] = {1, app};
    fake.registry[entryKey + "\\DisplayVersion"] = {1, "10.87"};
    // By default a start fails at once with engineError. Tests that set onStart to nullptr get a
    // start that succeeds but no answer from the server.
    fake.onStart = [](const ProcessSpec&) { return Started{engineError}; };
  }
  // Background work must settle before the fake goes away. A way back that succeeds leaves
  // restoring true, which would keep the next case from starting a server, so it is cleared here
  // under its mutex.
  ~UpdatedInstall() {
    fake.waitUntil([&] { return fake.quiescent(); });
    std::lock_guard lock(serverMu);
    restoring = false;
  }
  // Every file of the install but the books and the log, with its contents.
  std::map<std::string, std::string> programState() {
    std::lock_guard l(fake.mu);
    std::map<std::string, std::string> found;
    for (const auto& [path, contents] : fake.files) {
      // A path is left out when it begins with the data folder. The rest goes into a map, so one
      // comparison of two states catches a changed, missing or extra file.
      if (path.rfind(std::string(dataFolder), 0) != 0) found[path] = contents;
    }
    return found;
  }
  std::string log() {
    std::lock_guard l(fake.mu);
    // A log not yet written reads as an empty string. The lookup then adds an empty entry, which
    // programState leaves out because the log is in the data folder.
    return fake.files[launcherLog];
  }
  std::string displayVersion() {
    std::lock_guard l(fake.mu);
    // A missing value reads as "", which is what the case without an entry expects.
    return fake.registry[entryKey + "\\DisplayVersion"].second;
  }
};

std::string question(const std::string& opening) {
  return opening +
         "\n\nThis is its first start since an update. Go back to Velmo Books 10.86, the version "
         "that ran before it? Your books stay as they are.\n\nIf it does not start either, use "
         "\"Save a problem report\" in the tray menu (the Velmo Books icon in the notification "
         "area, near the clock) and send the file it makes to "
         "support@velmobooks.com.";
}

// The swap moves the files the record lists, so a record naming the books or a path outside the
// folder would move those too. One bad line therefore refuses the whole record, and the reason
// quotes it.
TEST(WayBack, TheRecordNamesAVersionAndOnlyTheProgramsFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::string version;  // "" when refused
    std::size_t files;
    std::string why;
  };
  // Unknown keys and blank lines are skipped, and of the program's files only the launcher is
  // required: run.js alone is refused, while the launcher with run.js passes as two files. With
  // versions 10.86 and then 10.85, the reason quotes the second line, since the first was good.
  const Case cases[] = {
      {"the setup's record", wholeRecord, "10.86", 5, ""},
      {"line feeds, other keys, an install without backup.js",
       "for=10.87\nversion=10.86.1\n\nfile=Velmo Books.exe\nfile=run.js\n", "10.86.1", 2, ""},
      {"no version", "file=Velmo Books.exe\r\n", "", 0, "the record names no version"},
      {"empty", "", "", 0, "the record names no version"},
      {"two versions", "version=10.86\nversion=10.85\nfile=Velmo Books.exe\n", "", 0,
       "the record's version is not one version: version=10.85"},
      {"not a version", "version=10..86\nfile=Velmo Books.exe\n", "", 0,
       "the record's version is not one version: version=10..86"},
      {"letters", "version=10.86 beta\nfile=Velmo Books.exe\n", "", 0,
       "the record's version is not one version: version=10.86 beta"},
      {"the books", "version=10.86\nfile=Velmo Books.exe\nfile=data\\app.db\n", "", 0,
       "the record lists a file that is not the program's: data\\app.db"},
      {"out of the folder", "version=10.86\nfile=..\\Velmo Books.exe\n", "", 0,
       "the record lists a file that is not the program's: ..\\Velmo Books.exe"},
      {"twice", "version=10.86\nfile=Velmo Books.exe\nfile=Velmo Books.exe\n", "", 0,
       "the record lists Velmo Books.exe twice"},
      {"no launcher", "version=10.86\nfile=run.js\n", "", 0, "the record lists no launcher"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a reason left from the case before cannot match.
    std::string why;
    const auto set = parseKeptRecord(c.text, why);
    // An empty expected version marks a refusal. A failed ASSERT ends the whole test, so later
    // cases do not run.
    ASSERT_EQ(set.has_value(), !c.version.empty()) << c.name << ": " << why;
    if (set) {
      EXPECT_EQ(set->version, c.version) << c.name;
      EXPECT_EQ(set->files.size(), c.files) << c.name;
      EXPECT_EQ(set->files.front(), "Velmo Books.exe") << c.name;
    } else {
      EXPECT_EQ(why, c.why) << c.name;
    }
  }
}

// A set is offered when its record parses, its listed files exist and its folder is not a link. A
// missing record is silent, as after an ordinary install; a record that cannot be used leaves its
// reason in the log.
TEST(WayBack, TheCouldNotStartBoxOffersItOnlyWithAWholeKeptSet) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> change;
    bool neverAnswers;  // the server starts but does not answer, instead of not starting
    bool asked;
    std::string logged;  // a part of the log, "" for nothing about it
  };
  // The path is captured by value, because the argument may be a temporary such as kept +
  // "\\runtime\\node.exe" that is gone when the change runs in the loop below.
  const auto drop = [](const std::string& path) {
    return [path](FakePlatform& f) { f.files.erase(path); };
  };
  // For a folder with a reparse tag, the tag decides: a cloud tag still gets the question, while a
  // junction, or a tag that cannot be read, counts as a link and is refused.
  const Case cases[] = {
      {"a whole set, the engine does not start", nullptr, false, true,
       "going back to 10.86: not chosen"},
      {"a whole set, the server does not answer", nullptr, true, true, "not chosen"},
      {"a whole set in a folder OneDrive keeps",
       [](FakePlatform& f) { f.reparseTags[kept] = kTagCloud; }, false, true,
       "going back to 10.86: not chosen"},
      {"no kept set",
       [](FakePlatform& f) {
         // erase returns the next valid iterator, so the loop must not advance past it as well.
         // The prefix also covers the record. Folders are held apart from files in the fake and
         // are erased separately.
         for (auto it = f.files.begin(); it != f.files.end();) {
           it = it->first.rfind(kept, 0) == 0 ? f.files.erase(it) : std::next(it);
         }
         f.dirs.erase(kept);
         f.dirs.erase(kept + "\\runtime");
       },
       false, false, ""},
      {"what a way back left, without a record", drop(record), false, false, ""},
      {"a listed file missing", drop(kept + "\\runtime\\node.exe"), false, false,
       "no way back to the version before: runtime\\node.exe is missing from " + kept},
      {"a record that lists the books",
       [](FakePlatform& f) {
         f.files[record] = "version=10.86\nfile=Velmo Books.exe\nfile=data\\app.db\n";
       },
       false, false, "the record lists a file that is not the program's: data\\app.db"},
      {"the kept folder is a link", [](FakePlatform& f) { f.links.insert(kept); }, false, false,
       kept + " is a link, or cannot be looked at"},
      {"the kept folder is a junction",
       [](FakePlatform& f) { f.reparseTags[kept] = kTagMountPoint; }, false, false,
       kept + " is a link, or cannot be looked at"},
      {"the kept folder's tag cannot be read", [](FakePlatform& f) { f.unknownLinks.insert(kept); },
       false, false, kept + " is a link, or cannot be looked at"},
  };
  for (const auto& c : cases) {
    UpdatedInstall t;
    if (c.change) c.change(t.fake);
    if (c.neverAnswers) t.fake.onStart = nullptr;
    // Taken after the case's own change, so that a difference found later can come only from
    // ensureServer.
    const auto before = t.programState();
    // The answer is No, so even the cases that are asked must leave the files alone and must not
    // quit.
    t.fake.answers = {false};

    EXPECT_FALSE(ensureServer()) << c.name;
    const std::string opening = c.neverAnswers ? "Velmo Books could not start.\n\n"
                                               : "Velmo Books could not start:\n\n" + engineError +
                                                     ".";  // the system's text as a sentence
    // Either the question or the plain box appears, not both. ASSERT guards the indexing that
    // follows.
    ASSERT_EQ(t.fake.questions.size(), c.asked ? 1u : 0u) << c.name;
    if (c.asked) {
      EXPECT_EQ(t.fake.questions[0].text, question(opening)) << c.name;
      EXPECT_EQ(t.fake.questions[0].style, 0x50010u) << c.name;
      EXPECT_TRUE(t.boxes().empty()) << c.name << ": the question is the only box";
    } else {
      ASSERT_EQ(t.boxes().size(), 1u) << c.name;
      EXPECT_EQ(t.boxes()[0].text.rfind(opening, 0), 0u) << c.name;
    }
    if (c.logged.empty()) {
      EXPECT_EQ(t.log().find("way back"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(t.log().find(c.logged), std::string::npos) << c.name << "\n" << t.log();
    }
    EXPECT_EQ(t.programState(), before) << c.name << ": nothing changed";
    EXPECT_EQ(t.fake.files[booksFile], "the books") << c.name;
    EXPECT_EQ(t.fake.quits, 0) << c.name;
  }
}

// The kept set is whole here, so without the check of the books this start would bring up the
// question.
TEST(WayBack, DamagedBooksAreToldFirstForGoingBackWouldNotMendThem) {
  UpdatedInstall t;
  t.fake.onStart = nullptr;  // a server that never answers
  // The length is passed because the header contains a NUL, where a plain literal would be cut
  // off. Fifteen characters, that NUL, eight more characters and the literal's own ending NUL make
  // 25.
  t.fake.files[booksFile] = std::string("SQLite format 3\0 damaged", 25);
  EXPECT_FALSE(ensureServer());
  EXPECT_TRUE(t.fake.questions.empty()) << "no backup to offer, and no way back asked for";
  ASSERT_EQ(t.boxes().size(), 1u);
  EXPECT_NE(t.boxes()[0].text.find("are damaged, and there is no good backup of them"),
            std::string::npos);
  EXPECT_TRUE(t.fake.files.count(record));
}

TEST(WayBack, YesPutsTheKeptFilesInPlaceAndStartsThePreviousLauncherAfterTheExit) {
  struct Case {
    const char* name;
    std::optional<std::string> location;  // the entry's InstallLocation; none: no entry
    bool background;
    std::string version;  // DisplayVersion afterwards
  };
  // DisplayVersion is set back only when the entry's InstallLocation is this folder, compared
  // without regard to case or a trailing backslash. The entry of a copy in another folder keeps
  // 10.87, and a missing entry is not created.
  const Case cases[] = {
      {"this folder's entry", app, true, "10.86"},
      {"the entry in other words", "c:\\program files\\velmo books\\", false, "10.86"},
      {"another folder's entry", "D:\\Velmo Books", false, "10.87"},
      {"no entry", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    UpdatedInstall t;
    if (c.location) {
      t.fake.registry[entryKey + "\\InstallLocation"] = {1, *c.location};
    } else {
      t.fake.registry.clear();
    }
    t.fake.answers = {true};
    // False even though the swap succeeds: no server runs now, and the previous launcher is to
    // start its own.
    EXPECT_FALSE(ensureServer()) << c.name;
    ASSERT_EQ(t.fake.questions.size(), 1u) << c.name;
    EXPECT_TRUE(t.boxes().empty()) << c.name << ": " << t.log();

    // Five files and no more: the record, the kept copies and the replaced 10.87 files must all be
    // gone from the kept folder.
    std::map<std::string, std::string> expected;
    for (const auto& f : program) expected[app + "\\" + f] = "10.86 " + f;
    EXPECT_EQ(t.programState(), expected) << c.name << ": the kept files, and nothing else";
    EXPECT_EQ(t.fake.files[booksFile], "the books") << c.name;
    EXPECT_EQ(t.displayVersion(), c.version) << c.name;
    EXPECT_EQ(t.fake.quits, 1) << c.name;
    EXPECT_FALSE(offerWayBack("again")) << c.name << ": the set is spent";
    {
      // Locked in a block of its own, so the mutex is free again before the calls below and before
      // the fixture's destructor takes it.
      std::lock_guard l(serverMu);
      EXPECT_TRUE(restoring) << c.name << ": no server starts on the files of another version";
    }
    EXPECT_NE(t.log().find("going back to 10.86\n"), std::string::npos) << c.name;
    EXPECT_NE(t.log().find("went back to 10.86\n"), std::string::npos) << c.name;

    // The engine's failed start came earlier, so the check is for one start more than before, not
    // for a total.
    const std::size_t startsBefore = t.startedCount();
    // The fixture's hook refuses every start, so it has to go before the launcher can be started.
    t.fake.onStart = nullptr;
    startWentBackLauncher(c.background);
    ASSERT_EQ(t.startedCount(), startsBefore + 1) << c.name;
    const ProcessSpec again = t.lastStarted().request;
    EXPECT_EQ(again.program, t.fake.exe) << c.name;
    // The path is quoted because it may contain spaces, and --background is passed on only when
    // asked for.
    EXPECT_EQ(again.commandLine, "\"" + t.fake.exe + "\"" + (c.background ? " --background" : ""))
        << c.name;
    EXPECT_EQ(again.workDir, app) << c.name;
    EXPECT_FALSE(again.hidden) << c.name;
    EXPECT_EQ(again.job, 0u) << c.name << ": it outlives this launcher's job";
  }
}

TEST(WayBack, TheLauncherBeforeStartsOnlyOnceThisOneHasLetGoOfItsMutex) {
  // The whole life of the process: the start, the failed engine, Yes, the
  // exit, and the previous launcher's start, which must find no primary.
  UpdatedInstall t;
  FakePlatform& f = t.fake;
  f.answers = {true};
  f.line = "\"" + f.exe + "\" --background";
  // A copy of the closed handles as they were at the moment of the start. Looking at the list
  // after runLauncher would also accept handles closed too late.
  std::vector<Handle> closedAtStart;
  bool started = false;
  f.onStart = [&](const ProcessSpec& request) {
    // Any program but the launcher itself is taken for the engine and fails, which brings up the
    // question; the later start of the launcher succeeds.
    if (request.program != f.exe) return Started{engineError};
    std::lock_guard l(f.mu);
    closedAtStart = f.closed;
    started = true;
    return Started{};
  };
  runLauncher();
  ASSERT_TRUE(started) << t.log();
  // The order matters below: handle 0 belongs to the running mutex and handle 1 to the ending one.
  ASSERT_EQ(f.mutexNames, (std::vector<std::string>{"Local\\VelmoBooks-running-3001",
                                                    "Local\\VelmoBooks-ending-3001"}));
  const auto closedBefore = [&](Handle h) {
    return std::find(closedAtStart.begin(), closedAtStart.end(), h) != closedAtStart.end();
  };
  EXPECT_TRUE(closedBefore(f.mutexHandles[0])) << "the running mutex's own handle";
  EXPECT_TRUE(closedBefore(f.mutexHandles[1])) << "and the mark of its end";
  // Exactly once, because Windows may reuse a handle's value and a second close could then hit
  // something else.
  EXPECT_EQ(std::count(f.closed.begin(), f.closed.end(), f.mutexHandles[0]), 1);
}

TEST(WayBack, AStepThatFailsIsUndoneAndSaysSo) {
  // The renames of a swap: five aside, five into place, then the record.
  constexpr int kRenames = 11;
  // Passes 1 to 11 fail that rename. Pass 0 fails with no rename hook at all, by making a folder
  // read-only. The record moves last, so even a failure there, with all ten files already moved,
  // must be undone.
  for (int failing = 0; failing <= kRenames; ++failing) {
    UpdatedInstall t;
    const auto before = t.programState();
    int renames = 0;
    std::vector<std::string> done;
    if (failing == 0) {
      t.fake.readOnlyDirs.insert(aside + "\\runtime");  // the folder to step aside into
    } else {
      t.fake.onRename = [&](const std::string& from, const std::string& to) -> Error {
        std::lock_guard l(t.fake.mu);
        // Noted before the failure is decided, so the failed rename is in the list too.
        done.push_back(from + " > " + to);
        // The count equals failing just once; the undo's renames get higher numbers and go
        // through.
        if (++renames == failing) return std::string("rename: Access is denied.");
        return std::nullopt;
      };
    }
    t.fake.answers = {true};
    EXPECT_FALSE(ensureServer()) << failing;
    ASSERT_EQ(t.boxes().size(), 1u) << failing;
    const std::string text = t.boxes()[0].text;
    // The message may promise that nothing was changed only because the undo worked; the next test
    // covers the other wording.
    EXPECT_EQ(text.rfind("Velmo Books could not go back to 10.86: ", 0), 0u) << text;
    EXPECT_NE(text.find(". Nothing was changed, and your books stay as they are."),
              std::string::npos)
        << text;
    EXPECT_EQ(t.programState(), before) << failing << ": everything as it was";
    EXPECT_EQ(t.fake.files[booksFile], "the books") << failing;
    EXPECT_EQ(t.displayVersion(), "10.87") << failing;
    EXPECT_EQ(t.fake.quits, 0) << failing;
    if (failing > 0) {
      // Each move undone in reverse order, the failed one not at all.
      ASSERT_EQ(done.size(), std::size_t(2 * failing - 1)) << failing;
      // When rename 3 fails, the list has 2 moves, the failed one and 2 undos, so 2 * 3 - 1 = 5.
      // The first move, at index 0, is undone at index 4, and the second, at 1, by index 3. When
      // rename 1 fails there is nothing to undo and the loop does not run.
      for (int i = 0; i + 1 < failing; ++i) {
        const std::string& forth = done[std::size_t(i)];
        const std::string& back = done[std::size_t(2 * failing - 2 - i)];
        // Splits "from > to" at the three-character separator, so the halves can be swapped to
        // give the expected undo.
        const std::size_t cut = forth.find(" > ");
        EXPECT_EQ(back, forth.substr(cut + 3) + " > " + forth.substr(0, cut)) << failing;
      }
    }
    const std::size_t starts = t.startedCount();
    // Does nothing unless a swap has succeeded, so the exit path can call it after a failure too.
    startWentBackLauncher(false);
    EXPECT_EQ(t.startedCount(), starts) << failing << ": nothing went back";
    // Declared after the fixture and so destroyed before it, which frees the mutex for the
    // fixture's destructor.
    std::lock_guard l(serverMu);
    EXPECT_FALSE(restoring) << failing << ": servers may start again";
  }
}

TEST(WayBack, AnUndoThatFailsNamesWhatIsLeft) {
  UpdatedInstall t;
  int renames = 0;
  // Renames 1 to 5 put the new files aside and the sixth, the kept launcher going in place, fails.
  // The undo runs backwards, so four files return before the launcher's own move back is denied.
  // That leaves one file to name.
  t.fake.onRename = [&](const std::string& from, const std::string&) -> Error {
    ++renames;
    // The kept launcher cannot go in place, and the new one cannot come back.
    if (renames == 6 || from == aside + "\\Velmo Books.exe") return std::string("denied");
    return std::nullopt;
  };
  t.fake.answers = {true};
  EXPECT_FALSE(ensureServer());
  ASSERT_EQ(t.boxes().size(), 1u);
  EXPECT_EQ(t.boxes()[0].text,
            "Velmo Books could not go back to 10.86: the kept Velmo Books.exe could not be put "
            "in place (denied), and these files could not be put back: " +
                app +
                "\\Velmo Books.exe. Your books stay as they are. Please run the latest "
                "setup again.");
  EXPECT_EQ(t.fake.files[booksFile], "the books");
  // The record would have been the last to move, so it was not reached.
  EXPECT_TRUE(t.fake.files.count(record)) << "the set is still there to try again";
}

// The server's first answer sets off the cleanup, which removes what belongs to the set and leaves
// foreign files, files held open and anything behind a link.
TEST(WayBack, TheFirstGoodStartRemovesTheKeptFilesOnce) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> change;
    bool folderGone;
    std::string logged;
  };
  const Case cases[] = {
      {"a kept set", nullptr, true,
       "removed the kept program files of 10.86 from " + kept + ": this version answered"},
      {"what a way back left",
       [](FakePlatform& f) {
         // Clears the program and the books as well; the loop puts those back after the change.
         f.files.clear();
         f.dirs = {dataFolder, app + "\\runtime", kept, aside};
         f.files[aside + "\\Velmo Books.exe"] = "10.87";
       },
       true, "removed what was left in " + kept},
      {"something else inside",
       [](FakePlatform& f) {
         // Someone may have run the launcher inside the kept folder, so a data folder there can
         // hold real books and must survive.
         f.dirs.insert(kept + "\\data");
         f.files[kept + "\\data\\app.db"] = "books of a launcher started in there";
       },
       false, "could not remove all of " + kept + ": it holds other files"},
      {"a file held open", [](FakePlatform& f) { f.heldOpen.insert(kept + "\\run.js"); }, false,
       "could not remove all of " + kept + ": " + kept + "\\run.js stays"},
      {"a link", [](FakePlatform& f) { f.links.insert(kept); }, false,
       "left " + kept + ": it is a link, or cannot be looked at"},
      {"a link: an app execution alias",
       [](FakePlatform& f) { f.reparseTags[kept] = kTagAppExecLink; }, false,
       "left " + kept + ": it is a link, or cannot be looked at"},
      {"a kept set in a folder a sync client keeps",
       [](FakePlatform& f) { f.reparseTags[kept] = 0x9000301A; }, true,
       "removed the kept program files of 10.86 from " + kept + ": this version answered"},
  };
  for (const auto& c : cases) {
    UpdatedInstall t;
    if (c.change) c.change(t.fake);
    for (const auto& f : program) t.fake.files[app + "\\" + f] = "10.87 " + f;
    t.fake.files[booksFile] = "the books";
    // The port answers only after a start, so ensureServer cannot take a server for running before
    // it has started one.
    bool up = false;
    t.fake.onStart = [&](const ProcessSpec&) {
      up = true;
      return Started{};
    };
    t.fake.portAnswers = [&] { return up; };
    EXPECT_TRUE(ensureServer()) << c.name;
    // The cleanup runs in the background, so ensureServer can return before it has finished; the
    // log line shows its outcome.
    ASSERT_TRUE(t.fake.waitUntil([&] {
      return t.fake.files[launcherLog].find(c.logged) != std::string::npos;
    })) << c.name
        << "\n"
        << t.log();
    t.fake.waitUntil([&] { return t.fake.quiescent(); });
    EXPECT_EQ(t.fake.statFile(kept).ok, !c.folderGone) << c.name;
    for (const auto& f : program) {
      EXPECT_EQ(t.fake.files[app + "\\" + f], "10.87 " + f) << c.name;
    }
    EXPECT_EQ(t.fake.files[booksFile], "the books") << c.name;
    // Read from the case's name: those beginning with "a link" get the stricter check, so renaming
    // a case can change what is checked.
    const bool link = std::string(c.name).rfind("a link", 0) == 0;
    // If the removal stops halfway, a record still in place would describe files already gone.
    // Without a record the remains count as no set, and the next failed start does not offer them.
    if (!c.folderGone && !link) {
      EXPECT_FALSE(t.fake.files.count(record)) << c.name << ": the record goes first";
    }
    if (std::string(c.name) == "something else inside") {
      EXPECT_EQ(t.fake.files[kept + "\\data\\app.db"], "books of a launcher started in there");
    }
    if (link) {
      EXPECT_TRUE(t.fake.files.count(record)) << c.name << ": nothing behind a link is removed";
    }
    EXPECT_TRUE(t.fake.questions.empty()) << c.name;
  }

  // Once per process: a later answer does not look again.
  UpdatedInstall t;
  serverAnswered();
  t.fake.waitUntil([&] { return t.fake.quiescent(); });
  // Unless the first answer removed the folder, the second one would prove nothing.
  ASSERT_FALSE(t.fake.statFile(kept).ok);
  t.fake.dirs.insert(kept);
  // The record alone is enough, since a second cleanup would remove it first.
  t.fake.files[record] = wholeRecord;
  serverAnswered();
  // Gives a mistaken second cleanup time to show.
  t.fake.waitUntil([&] { return t.fake.quiescent(); });
  EXPECT_TRUE(t.fake.files.count(record));
}

TEST(WayBack, NoKeptFolderMeansNothingToDoAfterAnAnswer) {
  UpdatedInstall t(false);
  serverAnswered();
  t.fake.waitUntil([&] { return t.fake.quiescent(); });
  // The cleanup's messages contain the kept folder's path, so this one word is enough to find any
  // of them.
  EXPECT_EQ(t.log().find("previous"), std::string::npos) << t.log();
}

}  // namespace
}  // namespace velmo::testing
